// plakor-console --edit, with editors that are scripts: one that edits, one
// that breaks the text, one that changes the registry while it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "console/console_process.h"
#include "console/registry_files.h"
#include "test_util.h"

namespace {

using console_test::Environment;
using console_test::Outcome;
using console_test::RunConsole;
using console_test::Terminal;
using plakor_test::Exists;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using Bytes = std::vector<unsigned char>;

constexpr const char* kFile = "data/plakor.dat";
// What --export prints for the registry of WriteTwoRecords; a test that must change nothing
// compares against it.
const std::string kExport =
    "# plakor registry export 2\n6001\tvision\ta.so\n6002\tmotor\tb.so\n# end: 2 records\n";

// A registry of a.so and b.so, the plug-in files of every edit below, and
// a folder of its own for the editor's file.
void WriteTwoRecords() {
    // c.so and d.so are in no record yet. The edits below point records at them, and a record
    // whose plug-in file is missing would be refused.
    for (const char* path : {"a.so", "b.so", "c.so", "d.so"}) Touch(path);
    console_test::WriteRegistry({Record(0, "a.so", 6001), Record(1, "b.so", 6002)});
    ASSERT_EQ(mkdir("tmp", 0700), 0);
}

// Writes an editor: a shell script that gets the file as "$1" and notes
// where it was.
std::string Editor(const std::string& name, const std::string& body) {
    // The path is appended, so editor-saw gets one line for each run of the editor. The body comes
    // last, which makes its exit status the editor's own.
    const std::string script = "#!/bin/sh\necho \"$1\" >> editor-saw\n" + body + "\n";
    plakor_test::WriteBytes(name, Bytes(script.begin(), script.end()));
    // The script is started by its path, so it needs execute permission.
    chmod(name.c_str(), 0755);
    return "./" + name;
}

std::string Text(const std::string& path) {
    Bytes bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// TMPDIR is relative to the console's working directory. PLAKOR_TEST_CONSOLE lets a script start a
// second console while the first waits for it; PLAKOR_CONSOLE_PATH is a macro set outside this
// code.
Environment EditorSettings(const std::string& editor) {
    return {"EDITOR=" + editor, "TMPDIR=tmp",
            std::string("PLAKOR_TEST_CONSOLE=") + PLAKOR_CONSOLE_PATH};
}

// Runs through pipes, so there is no terminal to ask at: a failed edit ends the run. The tests of
// the question use Terminal instead.
Outcome Edit(const std::string& editor, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"--edit"};
    args.insert(args.end(), more.begin(), more.end());
    return RunConsole(args, "", ".", EditorSettings(editor));
}

TEST(ConsoleEdit, EditedTextIsInstalledFromAFileOutsideData) {
    ScratchDir dir;
    WriteTwoRecords();
    // The script changes the path of 6002 and the kind of 6001, then appends 6100: the two changed
    // and one added that are reported below.
    Outcome run = Edit(Editor("ed.sh",
                              "sed -i 's/b\\.so/c.so/; s/^6001\\tvision/6001\\trobot/' \"$1\" && "
                              "printf '6100\\tmotor\\td.so\\n' >> \"$1\""));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 3 records: 1 added, 2 changed, 0 removed\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(RunConsole({"--export"}, "").out,
              "# plakor registry export 2\n6001\trobot\ta.so\n6002\tmotor\tc.so\n"
              "6100\tmotor\td.so\n# end: 3 records\n");
    // The file was under TMPDIR, not in data/, and is gone.
    std::string saw = Text("editor-saw");
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(saw.rfind("tmp/plakor-edit-", 0), 0u) << saw;
    EXPECT_EQ(plakor_test::ListDir("tmp").size(), 0u);
    EXPECT_EQ(plakor_test::ListDir("data").size(), 1u);
}

TEST(ConsoleEdit, EditorSettingsAreTakenInTurn) {
    ScratchDir dir;
    WriteTwoRecords();
    // The two editors tell themselves apart: the one in VISUAL makes a valid edit, and the one in
    // EDITOR ends with status 9. Success therefore shows that VISUAL goes first.
    const std::string visual = Editor("visual.sh", "sed -i 's/b\\.so/c.so/' \"$1\"");
    const std::string editor = Editor("editor.sh", "exit 9");
    Outcome run = RunConsole({"--edit"}, "", ".", {"VISUAL=" + visual, "EDITOR=" + editor,
                                                    "TMPDIR=tmp"});
    EXPECT_EQ(run.status, 0) << run.err;
    Outcome second = Edit(editor);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "plakor-console: the editor (" + editor +
                              ") ended with status 9: nothing changed\n");
    // The text is removed after an editor that failed as well as after one that succeeded.
    EXPECT_EQ(plakor_test::ListDir("tmp").size(), 0u);
}

TEST(ConsoleEdit, UnchangedTextInstallsNothing) {
    ScratchDir dir;
    WriteTwoRecords();
    const Bytes before = ReadBytes(kFile);
    struct stat st_before, st_after;
    // A file replaced by one with the same bytes would pass the byte comparison at the end, but
    // would have another inode.
    ASSERT_EQ(stat(kFile, &st_before), 0);
    // A comment added changes no record.
    Outcome run = Edit(Editor("ed.sh", "echo '# looked at' >> \"$1\""));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "no change: nothing installed\n");
    ASSERT_EQ(stat(kFile, &st_after), 0);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "the file was replaced";
    EXPECT_EQ(ReadBytes(kFile), before);
}

// Without a terminal, a broken text fails, names its lines in the file,
// and changes nothing.
TEST(ConsoleEdit, BrokenTextChangesNothing) {
    ScratchDir dir;
    WriteTwoRecords();
    const Bytes before = ReadBytes(kFile);
    // Two faults in one edit: a kind that does not exist and an identifier used twice. Both have
    // to be reported, not just the first.
    Outcome run = Edit(Editor("ed.sh", "sed -i 's/^6002\\tmotor/6002\\tcamera/' \"$1\" && "
                                       "printf '6001\\trobot\\tc.so\\n' >> \"$1\""));
    EXPECT_EQ(run.status, 1);
    std::string file = Text("editor-saw");
    // Drops the newline that echo wrote. The editor ran once, so what is left is the bare path of
    // its file.
    file.pop_back();
    const std::string at = "plakor-console:" + file + ":";
    EXPECT_EQ(run.err, at + "7: kind 'camera' is not vision, motor or robot\n" + at +
                           "8: identifier 6001 is also on line 6\n" + "plakor-console: " + file +
                           ": 2 bad lines: nothing changed\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadBytes(kFile), before);
    EXPECT_FALSE(Exists(file));
}

TEST(ConsoleEdit, EmptyingTheRegistryIsAskedFor) {
    ScratchDir dir;
    WriteTwoRecords();
    // Deletes both record lines, as both identifiers begin with 60, and leaves the comments.
    const std::string editor = Editor("ed.sh", "sed -i '/^60/d' \"$1\"");
    Outcome refused = Edit(editor);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--allow-empty empties it"), std::string::npos) << refused.err;
    Outcome run = Edit(editor, {"--allow-empty"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "imported 0 records: 0 added, 0 changed, 2 removed\n");
}

// The editor holds no lock: another console changes the registry while
// it runs, and the edit, made on the registry as it was, is not installed.
TEST(ConsoleEdit, RegistryChangedMeanwhileIsNotOverwritten) {
    ScratchDir dir;
    WriteTwoRecords();
    // The second console adds d.so as 6003 while the first waits for this script. If the first
    // held a lock, the add could not go through.
    Outcome run = Edit(Editor("ed.sh", "\"$PLAKOR_TEST_CONSOLE\" -c 'add 2,d.so' > added && "
                                       "sed -i 's/b\\.so/c.so/' \"$1\""));
    EXPECT_EQ(Text("added"), "dll add success.\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "plakor-console: the registry changed while the editor ran: nothing "
                       "changed\n");
    // The record added meanwhile is there and 6002 still has b.so, so the edit was dropped whole
    // and not merged.
    EXPECT_EQ(RunConsole({"--export"}, "").out,
              "# plakor registry export 2\n6001\tvision\ta.so\n6002\tmotor\tb.so\n"
              "6003\trobot\td.so\n# end: 3 records\n");
}

// At a terminal, each failed round is offered again: a broken text is
// mended, then a registry changed meanwhile is edited anew, with the
// edit made before shown as comments.
TEST(ConsoleEdit, AtATerminalEachFailureIsEditedAgain) {
    ScratchDir dir;
    WriteTwoRecords();
    // The file rounds counts the runs, and n is the count before this one. Run 0 appends a line
    // with a bad kind. Run 1 mends it, but has another console add d.so. Any later run saves the
    // text it was offered, then takes the comment sign off the 6009 line to bring its edit back.
    const std::string editor = Editor(
        "ed.sh",
        "n=$(cat rounds 2>/dev/null || echo 0); echo $((n + 1)) > rounds\n"
        "case $n in\n"
        "0) printf '6009\\tcamera\\tc.so\\n' >> \"$1\" ;;\n"
        "1) sed -i 's/camera/robot/' \"$1\"; \"$PLAKOR_TEST_CONSOLE\" -c 'add 2,d.so' ;;\n"
        "*) cp \"$1\" second-text; sed -i 's/^# 6009/6009/' \"$1\" ;;\n"
        "esac");
    Terminal terminal({"--edit"}, dir.path(), EditorSettings(editor));
    ASSERT_TRUE(terminal.WaitFor("Edit again? [Y/n] ")) << terminal.Screen();
    EXPECT_NE(terminal.Screen().find("kind 'camera' is not vision, motor or robot"),
              std::string::npos) << terminal.Screen();
    // Return alone takes the default, the capital Y of the question.
    terminal.Type("\r");
    // Asks for a second appearance, as the first question is still in the text read so far and
    // would match at once.
    ASSERT_TRUE(terminal.WaitFor("Edit again? [Y/n] ", 2)) << terminal.Screen();
    EXPECT_NE(terminal.Screen().find("the registry changed while the editor ran"),
              std::string::npos) << terminal.Screen();
    terminal.Type("y\r");
    ASSERT_TRUE(terminal.WaitFor("imported")) << terminal.Screen();
    EXPECT_EQ(terminal.Finish(), 0) << terminal.Screen();
    // The text as the third round offered it, copied before the script changed it: the other
    // console's 6003 is a record, and the edit of round two a comment.
    std::string second = Text("second-text");
    EXPECT_NE(second.find("6003\trobot\td.so\n"), std::string::npos) << second;
    EXPECT_NE(second.find("# 6009\trobot\tc.so\n"), std::string::npos) << second;
    EXPECT_EQ(RunConsole({"--export"}, "").out,
              "# plakor registry export 2\n6001\tvision\ta.so\n6002\tmotor\tb.so\n"
              "6003\trobot\td.so\n6009\trobot\tc.so\n# end: 4 records\n");
    EXPECT_EQ(plakor_test::ListDir("tmp").size(), 0u);
}

// Answered no, the operator's text is kept, and named.
TEST(ConsoleEdit, AtATerminalAnsweredNoKeepsTheText) {
    ScratchDir dir;
    WriteTwoRecords();
    // A line that is not a record, so the text is refused and the question comes up.
    const std::string editor = Editor("ed.sh", "printf 'junk\\n' >> \"$1\"");
    Terminal terminal({"--edit"}, dir.path(), EditorSettings(editor));
    ASSERT_TRUE(terminal.WaitFor("Edit again? [Y/n] ")) << terminal.Screen();
    terminal.Type("n\r");
    ASSERT_TRUE(terminal.WaitFor("the text is kept in ")) << terminal.Screen();
    EXPECT_EQ(terminal.Finish(), 1);
    // One file in all: the text the operator was working on, with the faulty line still in it.
    std::vector<std::string> kept = plakor_test::ListDir("tmp");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(Text("tmp/" + kept[0]).find("junk\n"), std::string::npos);
    EXPECT_EQ(RunConsole({"--export"}, "").out, kExport);
}

}  // namespace
