// plakor-console --check on good, damaged and stale registry files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console/console_process.h"
#include "console/registry_files.h"
#include "registry_file.h"
#include "support.h"
#include "test_util.h"

namespace {

using console_test::Outcome;
using console_test::RunConsole;
using plakor::HeaderVerdict;
using plakor::RecordVerdict;
using plakor_test::ReadBytes;
using plakor_test::Record;
using plakor_test::ScratchDir;
using plakor_test::Touch;
using Bytes = std::vector<unsigned char>;

// Relative, like the other paths in these tests, so it names the registry in the working directory
// of the ScratchDir that the running test holds.
constexpr const char* kFile = "data/plakor.dat";

// Damaged fields are enciphered with the library's own keys, so they decipher to exactly the wrong
// value a case wants and fail the one test it names.
plakor::CipherKeys Keys() { return console_test::LibraryKeys(); }

// Writes value at offset at, low byte first: 336 is 0x150 and becomes 50 01 00 00. The cast to
// unsigned keeps the shift well defined for a negative enciphered value. There is no bounds check,
// so at + 4 must not pass the end of bytes.
void StoreWord(Bytes& bytes, std::size_t at, int value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<unsigned char>(static_cast<unsigned>(value) >> (8 * i));
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Builds a whole expected line: number 1, rest "id 42" and kOk give "record 1: id 42: loads" and a
// newline. The verdict wording comes from the library, so rewording a verdict there does not break
// these tests.
std::string RecordLine(int number, const std::string& rest, RecordVerdict verdict) {
    return "record " + std::to_string(number) + ": " + rest + ": " +
           plakor::RecordVerdictText(verdict) + "\n";
}

// What the file check says under a kept record of a plug-in file Touch
// made (one byte), of one the loader does not find, and of a path
// without a slash.
const std::string kTouchedFile =
    "  file: will not open: not an ELF file (the loader says \"file too short\")\n";
// A prefix: the list of places that follows "in " is left unchecked.
const std::string kNotFound = "  file: will not open: not found in ";
const std::string kNoSlash = "  file: warning: the path has no slash: dlopen searches";

// text without its "  file: " lines.
std::string WithoutFileLines(const std::string& text) {
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without a newline ends at the end of the text. Without this case end would
        // be npos, and npos + 1 wraps to 0, so the loop would start over for ever.
        end = end == std::string::npos ? text.size() : end + 1;
        // The 8 is the length of "  file: ", two leading spaces and one trailing space included.
        if (text.compare(at, 8, "  file: ") != 0) kept += text.substr(at, end - at);
        at = end;
    }
    return kept;
}

// A registry of three present plug-ins.
void WriteGoodRegistry() {
    // The plug-in files have to be there, or the records would be judged kFileMissing and dropped.
    for (const char* path : {"v.so", "m.so", "r.so"}) Touch(path);
    console_test::WriteRegistry({Record(0, "v.so", 6001), Record(1, "m.so", 6002),
                                 Record(2, "r.so", 6007)});
}

TEST(ConsoleCheck, GoodFileLoadsWholeAndStaysUntouched) {
    ScratchDir dir;
    WriteGoodRegistry();
    Bytes before = ReadBytes(kFile);
    mkdir("elsewhere", 0755);
    // The console starts in elsewhere, which has no data/ of its own, so the report can come out
    // right just when -C decides where the registry is looked for.
    Outcome run = RunConsole({"-C", dir.path(), "--check"}, "", "elsewhere");
    EXPECT_EQ(WithoutFileLines(run.out),
              "data/plakor.dat: 256 bytes\n"
              "header: valid, 3 records\n" +
                  RecordLine(1, "id 6001, kind 0 (vision), path \"v.so\"", RecordVerdict::kOk) +
                  RecordLine(2, "id 6002, kind 1 (motor), path \"m.so\"", RecordVerdict::kOk) +
                  RecordLine(3, "id 6007, kind 2 (robot), path \"r.so\"", RecordVerdict::kOk) +
                  "result: all 3 records load\n"
                  "files: 0 of 3 kept records open\n");
    // Paths without a slash are looked for where the loader looks.
    for (const char* path : {"v.so", "m.so", "r.so"})
        EXPECT_TRUE(Contains(run.out, std::string(path) + "\": loads\n" + kNotFound)) << run.out;
    // One warning for each of the three records; WithoutFileLines hid them from the comparison
    // above.
    EXPECT_EQ(console_test::Occurrences(run.out, kNoSlash), 3) << run.out;
    // No plug-in opens, as each is a one-byte file, yet the status is 0: it follows from the
    // records loading, and the file lines are advice.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(ReadBytes(kFile), before);
    // One entry means the check left no temporary file or kept copy beside the registry.
    EXPECT_EQ(plakor_test::ListDir("data").size(), 1u);
}

TEST(ConsoleCheck, DamagedHeaderNamesTheFailingTest) {
    const plakor::CipherKeys keys = Keys();
    struct Case {
        const char* name;
        // Turns the bytes of a good three-record registry into the damaged ones, in place.
        std::function<void(Bytes&)> damage;
        HeaderVerdict verdict;
    };
    // Each case spoils one thing and leaves the rest valid, so that the verdict can be tied to it.
    // Numbers are enciphered before they are stored, the count with count_key and the others with
    // int_key. A wrong stored length and a file cut by 5 bytes give the same verdict, since either
    // way the field and the real size disagree. The lambdas hold keys by reference, so keys has to
    // outlive the list.
    const std::vector<Case> cases = {
        {"magic", [](Bytes& b) { b[0] ^= 0x40; }, HeaderVerdict::kBadMagic},
        {"length", [&](Bytes& b) { StoreWord(b, 4, encrypt_int(336, keys.int_key)); },
         HeaderVerdict::kBadLengthField},
        {"truncated", [](Bytes& b) { b.resize(b.size() - 5); }, HeaderVerdict::kBadLengthField},
        {"count", [&](Bytes& b) { StoreWord(b, 8, encrypt_int(4, keys.count_key)); },
         HeaderVerdict::kBadCount},
        {"check", [&](Bytes& b) { StoreWord(b, 12, encrypt_int(12345, keys.int_key)); },
         HeaderVerdict::kBadCheck},
        {"short", [](Bytes& b) { b.resize(10); }, HeaderVerdict::kTooShort},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // A fresh registry for each case, since the damage is written over the file.
        WriteGoodRegistry();
        Bytes bytes = ReadBytes(kFile);
        c.damage(bytes);
        plakor_test::WriteBytes(kFile, bytes);
        Outcome run = RunConsole({"--check"}, "");
        EXPECT_TRUE(Contains(run.out, std::string("header: invalid: ") +
                                          plakor::HeaderVerdictText(c.verdict)))
            << c.name << "\n" << run.out;
        // With the header invalid the records are not judged at all, so not even the first has a
        // line.
        EXPECT_FALSE(Contains(run.out, "record 1:")) << c.name;
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(ReadBytes(kFile), bytes) << c.name;
        // The library agrees: nothing of the file loads.
        EXPECT_EQ(console_test::LibraryText("dir"), "list size = 0, all list info:\n\n")
            << c.name;
    }
}

// Replaces both halves of record number index's path with texts that
// decipher but do not fit a path together.
void OverlongPath(Bytes& bytes, std::size_t index, const plakor::CipherKeys& keys) {
    // The index counts from 0 and must be below the number of records: index 4 is what --check
    // calls record 5.
    unsigned char* record = bytes.data() + plakor::kHeaderSize + plakor::kRecordSize * index;
    // Clears both halves first, so that no enciphered bytes of the old path are left behind the
    // new ones.
    std::memset(record, 0, 2 * plakor::kPartSize);
    const char* half = "abcdefghijklmnop";  // 16 characters, twice: 32
    // Each half is enciphered by itself and is well formed. The fault shows up when they are
    // joined: 32 characters, where a path may have 31.
    encrypt_str(reinterpret_cast<char*>(record), half, keys.string_key.c_str());
    encrypt_str(reinterpret_cast<char*>(record + plakor::kPartSize), half,
                keys.string_key.c_str());
}

TEST(ConsoleCheck, EachDroppedRecordSaysWhyAndTheLibraryAgrees) {
    ScratchDir dir;
    const plakor::CipherKeys keys = Keys();
    Touch("plugins/kept.so");
    Touch("plugins/odd.so");
    // Record 1 is good and each of the others breaks one rule: a missing file, kind 7, identifier
    // 42, and a path that is spoiled below. The last three name odd.so, which exists, so a missing
    // file cannot be the reason they are dropped.
    std::vector<TDllInfo> records = {
        Record(0, "plugins/kept.so", 6001), Record(1, "plugins/gone.so", 6002),
        Record(7, "plugins/odd.so", 6003),  Record(2, "plugins/odd.so", 42),
        Record(1, "plugins/odd.so", 6005),
    };
    // Encoded in memory rather than written by WriteRegistry, because one record is still to be
    // spoiled before the file is made.
    Bytes bytes = plakor::EncodeImage(records, keys);
    OverlongPath(bytes, 4, keys);
    plakor_test::WriteBytes(kFile, bytes);

    Outcome run = RunConsole({"--check"}, "");
    const std::vector<std::string> lines = {
        RecordLine(1, "id 6001, kind 0 (vision), path \"plugins/kept.so\"", RecordVerdict::kOk),
        RecordLine(2, "id 6002, kind 1 (motor), path \"plugins/gone.so\"",
                   RecordVerdict::kFileMissing),
        RecordLine(3, "id 6003, kind 7, path \"plugins/odd.so\"", RecordVerdict::kBadKind),
        RecordLine(4, "id 42, kind 2 (robot), path \"plugins/odd.so\"", RecordVerdict::kBadId),
        RecordLine(5, "id 6005, kind 1 (motor), path (none)", RecordVerdict::kBadPath),
    };
    // Looks for each line by itself; the order of the lines is left to the large registry test
    // below.
    for (const std::string& line : lines) EXPECT_TRUE(Contains(run.out, line)) << line << run.out;
    EXPECT_TRUE(Contains(run.out, "header: valid, 5 records\n"));
    EXPECT_TRUE(Contains(run.out, "result: 4 of 5 records are dropped"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadBytes(kFile), bytes);
    EXPECT_EQ(console_test::LibraryText("dir"),
              "list size = 1, all list info:\n6001    vision    plugins/kept.so\n\n");

    // The first change keeps the old file aside; the check names the copy.
    Touch("plugins/new.so");
    // The add loads what it can, here record 1, puts its own record with it and writes a new file.
    // That replaces a file with four dropped records, which is what makes it keep a copy.
    ASSERT_EQ(RunConsole({"-c", "add 0,plugins/new.so"}, "").status, 0);
    Outcome after = RunConsole({"--check"}, "");
    EXPECT_TRUE(Contains(after.out, "result: all 2 records load\n")) << after.out;
    EXPECT_TRUE(Contains(after.out, "data/plakor.dat.kept-1: an earlier registry file that did "
                                    "not load whole, kept when a change replaced it"))
        << after.out;
    // The kept copy is mentioned but does not count as a fault: the status speaks for the current
    // file.
    EXPECT_EQ(after.status, 0);
}

// Enough records for the tests to be spread over threads: every verdict
// still comes in file order, and the library loads what the check keeps.
TEST(ConsoleCheck, LargeRegistryGetsEveryVerdictInFileOrder) {
    ScratchDir dir;
    const char* const kinds[] = {"vision", "motor", "robot"};
    const int count = 3000;
    std::vector<TDllInfo> records;
    std::string expected;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        char path[32];
        // Gives paths such as plugins/p00037.so, 17 characters, within both the buffer and the 31
        // a path may have. The slash keeps the no-slash warning out of the expected text.
        std::snprintf(path, sizeof path, "plugins/p%05d.so", i);
        // Records of a bad kind, never tested, set the tested ones apart
        // from their places in the file.
        bool bad_kind = i % 11 == 4;
        // Besides every seventh plug-in file the last five are missing, so the file ends in a run
        // of dropped records.
        bool gone = i % 7 == 2 || i >= count - 5;
        records.push_back(Record(bad_kind ? 7 : i % 3, path, 6001 + i));
        if (!gone) Touch(path);
        // A bad kind goes before a missing file. Record index 37 is both, as 37 % 11 is 4 and 37 %
        // 7 is 2, and is reported as kBadKind.
        RecordVerdict verdict = bad_kind ? RecordVerdict::kBadKind
                                : gone   ? RecordVerdict::kFileMissing
                                         : RecordVerdict::kOk;
        // Ends at 2334: of the 3000 records, 273 have a bad kind and 393 others have no plug-in
        // file.
        kept += verdict == RecordVerdict::kOk ? 1 : 0;
        std::string kind = bad_kind ? std::string("7")
                                    : std::to_string(i % 3) + " (" + kinds[i % 3] + ")";
        expected += RecordLine(i + 1, "id " + std::to_string(6001 + i) + ", kind " + kind +
                                          ", path \"" + path + "\"",
                               verdict);
        // A file line follows kept records alone; a dropped one gets just its verdict.
        if (verdict == RecordVerdict::kOk) expected += kTouchedFile;
    }
    console_test::WriteRegistry(records);

    Outcome run = RunConsole({"--check"}, "");
    const std::string header = "header: valid, 3000 records\n";
    std::size_t first = run.out.find(header);
    ASSERT_NE(first, std::string::npos) << run.out.substr(0, 400);
    // Compares the whole stretch after the header line at once, so a verdict out of place, missing
    // or doubled fails the test.
    EXPECT_EQ(run.out.substr(first + header.size(), expected.size()), expected);
    EXPECT_TRUE(Contains(run.out, "result: " + std::to_string(count - kept) + " of 3000 "
                                  "records are dropped"));
    EXPECT_EQ(run.status, 1);
    // The listing holds thousands of lines, so its first line is compared, which carries the
    // count.
    std::string listing = console_test::LibraryText("dir");
    EXPECT_EQ(listing.compare(0, listing.find('\n'),
                              "list size = " + std::to_string(kept) + ", all list info:"),
              0) << listing.substr(0, 80);
}

TEST(ConsoleCheck, AbsentFileLoadsOnlyWhereChangesAreSaved) {
    {
        // data/ is there without a registry file, which is how a new installation looks: an empty
        // registry, and no failure.
        ScratchDir dir;
        Outcome run = RunConsole({"--check"}, "");
        EXPECT_TRUE(Contains(run.out, "data/plakor.dat: absent")) << run.out;
        EXPECT_EQ(run.status, 0);
    }
    {
        // Passing false leaves out data/. Changes would then be lost, which the check counts as a
        // failure, but it must not mend this by making the directory.
        ScratchDir dir(false);
        Outcome run = RunConsole({"--check"}, "");
        EXPECT_TRUE(Contains(run.out, "data/: absent: changes are not saved")) << run.out;
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(plakor_test::Exists("data"));
    }
    {
        ScratchDir dir(false);
        plakor_test::WriteBytes("data", {'x'});
        Outcome run = RunConsole({"--check"}, "");
        EXPECT_TRUE(Contains(run.out, "data: not a directory: changes are not saved")) << run.out;
        EXPECT_EQ(run.status, 1);
    }
}

TEST(ConsoleCheck, WhatIsNotARegularFileDoesNotLoad) {
    for (bool fifo : {false, true}) {
        // A new directory for each round: the entry made at kFile in the first would make mkfifo
        // fail in the second.
        ScratchDir dir;
        // A directory or a FIFO where the file belongs; the FIFO must not
        // block the check.
        ASSERT_EQ(fifo ? mkfifo(kFile, 0644) : mkdir(kFile, 0755), 0);
        Outcome run = RunConsole({"--check"}, "");
        EXPECT_TRUE(Contains(run.out, "not a regular file")) << run.out;
        EXPECT_EQ(run.status, 1);
    }
}

TEST(ConsoleCheck, HugeFileIsJudgedByItsHeader) {
    ScratchDir dir;
    WriteGoodRegistry();
    // truncate extends the file with a hole, so it takes hardly any disk space. The LL matters: 2
    // << 30 does not fit a 32-bit int.
    ASSERT_EQ(truncate(kFile, 2LL << 30), 0);  // 2 GB, sparse
    Outcome run = RunConsole({"--check"}, "");
    EXPECT_TRUE(Contains(run.out, "2147483648 bytes")) << run.out;
    EXPECT_TRUE(Contains(run.out, plakor::HeaderVerdictText(HeaderVerdict::kTooLarge)))
        << run.out;
    EXPECT_EQ(run.status, 1);
}

// Memory that runs out is reported and fails the run; the console is
// never ended by an exception.
TEST(ConsoleCheck, MemoryRunningOutIsReported) {
    console_test::Streams small;
    small.data_limit = 1 << 20;  // room to start, none for the largest file
    // A console that cannot even print its version under this limit would fail below for a reason
    // that has nothing to do with the registry, so the test is skipped.
    if (RunConsole({"--version"}, "", ".", {}, small).status != 0)
        GTEST_SKIP() << "the console cannot start under the limit (sanitizers)";
    ScratchDir dir;
    // As large as an image may be, so its size alone is no ground for refusing it.
    Bytes largest(plakor::kMaxImageSize, 0x5a);
    plakor_test::WriteBytes(kFile, largest);
    Outcome check = RunConsole({"--check"}, "", ".", {}, small);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "plakor-console: out of memory\n");
    // The same shortage met through the library: the command reports it as the error code
    // ERR_OUT_OF_MEMORY, while --check has a message of its own.
    Outcome run = RunConsole({"-c", "dir"}, "", ".", {}, small);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, std::string("error -982: ") +
                                      plakor_error_text(ERR_OUT_OF_MEMORY)))
        << run.err;
    EXPECT_EQ(ReadBytes(kFile), largest);
}

}  // namespace
