// Line editing and history with libedit's native interface.
#include <histedit.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <string>

#include "completion.h"
#include "history_file.h"
#include "interrupt.h"
#include "line_source.h"

namespace console {

namespace {

// history() takes its arguments as C varargs, so the size must be passed as an int.
constexpr int kHistorySize = static_cast<int>(kHistoryLines);

// libedit's character source: its own would block on through a Ctrl-C
// pressed while it is not inside read(), before the terminal is set up.
int ReadCharacter(EditLine* editor, wchar_t* out) {
    // Keeps the bytes of an unfinished character between rounds of the loop. A two-byte UTF-8
    // letter yields -2 for its first byte and is complete at the second.
    std::mbstate_t state{};
    for (;;) {
        Wait wait = WaitForInput(STDIN_FILENO);
        if (wait == Wait::kInterrupted) {
            // The -1 makes el_gets give up the line with a negative count, which Read checks for.
            errno = EINTR;
            return -1;
        }
        if (wait == Wait::kSignal) {
            // Back from Ctrl-Z and fg, or resized: draw the line afresh
            // from the start of the row.
            std::fputc('\r', stdout);
            el_set(editor, EL_REFRESH);
            continue;
        }
        char byte;
        ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        // A signal came between the wait and the read; waiting again finds out which kind it was.
        if (n < 0 && errno == EINTR) continue;
        // Passes on 0 for end of input and -1 for an error.
        if (n <= 0) return static_cast<int>(n);
        std::size_t length = std::mbrtowc(out, &byte, 1, &state);
        if (length == static_cast<std::size_t>(-2)) continue;  // more to come
        if (length == static_cast<std::size_t>(-1))
            *out = static_cast<wchar_t>(static_cast<unsigned char>(byte));
        return 1;
    }
}

// Joins libedit's editor, its in-memory history and the saved history file behind LineSource.
// libedit keeps a pointer to this object, so it must not be copied or moved. The prompt text is
// not copied either and must outlive the reader.
class EditReader : public LineSource {
public:
    EditReader(const char* program, const char* prompt, const std::string& history_file)
        : prompt_(prompt), saved_(history_file) {
        editor_ = el_init(program, stdin, stdout, stderr);
        history_ = history_init();
        // Leaves the object half built; Ready then returns false, and the destructor frees
        // whichever part exists.
        if (editor_ == nullptr || history_ == nullptr) return;
        HistEvent event;
        history(history_, &event, H_SETSIZE, kHistorySize);
        // A line equal to the one just before it is not entered again.
        history(history_, &event, H_SETUNIQUE, 1);
        // libedit hands its callbacks only the EditLine, so Prompt finds the object through this
        // pointer.
        el_set(editor_, EL_CLIENTDATA, this);
        el_set(editor_, EL_PROMPT, &EditReader::Prompt);
        // Choosing the editor loads its default keys, so it comes before the bindings below.
        el_set(editor_, EL_EDITOR, "emacs");
        el_set(editor_, EL_SIGNAL, 1);  // terminal modes kept across Ctrl-Z and fg
        el_set(editor_, EL_GETCFN, &ReadCharacter);
        el_set(editor_, EL_HIST, history, history_);
        // The wide call keeps these static names; the narrow one leaks copies.
        el_wset(editor_, EL_ADDFN, L"plakor-complete", L"complete a command line",
                &EditReader::CompleteLine);
        // The name must already be registered by EL_ADDFN for the binding to find it.
        el_set(editor_, EL_BIND, "^I", "plakor-complete", nullptr);
        el_set(editor_, EL_BIND, "^R", "em-inc-search-prev", nullptr);  // as in a shell
        // Read after the bindings above, so the user's own settings can override them.
        el_source(editor_, nullptr);  // the user's ~/.editrc, if any
        for (const std::string& line : saved_.Lines())
            history(history_, &event, H_ENTER, line.c_str());
    }

    ~EditReader() override {
        // The editor goes first because it still refers to the history.
        if (editor_ != nullptr) el_end(editor_);
        if (history_ != nullptr) history_end(history_);
    }

    EditReader(const EditReader&) = delete;
    EditReader& operator=(const EditReader&) = delete;

    bool Ready() const { return editor_ != nullptr && history_ != nullptr; }

    // A line comes back without its newline. Ctrl-C gives kInterrupted, so the caller can go on,
    // while end of input or any other failure gives kEnd.
    Status Read(std::string* line) override {
        int count = 0;
        const char* text = el_gets(editor_, &count);
        if (text == nullptr || count <= 0) {
            // A negative count alone may be a plain read error, so the interrupt flag must confirm
            // it.
            if (count < 0 && TakeInterrupt()) return Interrupted();
            std::fputc('\n', stdout);  // leave the shell's prompt a fresh line
            return Status::kEnd;
        }
        line->assign(text, static_cast<std::size_t>(count));
        // The last line before the end of input may lack a newline.
        if (!line->empty() && line->back() == '\n') line->pop_back();
        Remember(*line);
        return Status::kLine;
    }

private:
    static char* Prompt(EditLine* editor) {
        void* data = nullptr;
        el_get(editor, EL_CLIENTDATA, &data);
        // The cast only fits libedit's callback type.
        return const_cast<char*>(static_cast<EditReader*>(data)->prompt_);
    }

    void Remember(const std::string& line) {
        // Blank lines go into neither the history in memory nor the file.
        if (line.find_first_not_of(" \t") == std::string::npos) return;
        HistEvent event;
        history(history_, &event, H_ENTER, line.c_str());
        saved_.Append(line);
    }

    // Bound to Tab. It inserts whatever all choices agree on beyond the token, and lists the
    // choices only when there is nothing to insert.
    static unsigned char CompleteLine(EditLine* editor, int) {
        const LineInfo* info = el_line(editor);
        // The buffer is not NUL-terminated, so the length comes from the cursor; text after the
        // cursor is ignored.
        std::string typed(info->buffer, static_cast<std::size_t>(info->cursor - info->buffer));
        Completion completion = Complete(typed);
        if (completion.choices.empty()) return CC_ERROR;
        std::string common = CommonPrefix(completion.choices);
        if (common.size() > completion.token.size()) {
            // For "up" the only choice is "update ", so "date " is inserted. What was typed stays,
            // even in another case.
            std::string more = common.substr(completion.token.size());
            return el_insertstr(editor, more.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
        }
        // The token is already the full choice, such as "?".
        if (completion.choices.size() == 1) return CC_REFRESH;
        std::fputc('\n', stdout);
        for (std::size_t i = 0; i < completion.choices.size(); ++i) {
            const std::string& choice = completion.choices[i];
            // The blank that ends a command word is left out of the list.
            std::size_t shown = choice.size() - (choice.back() == ' ' ? 1 : 0);
            std::fprintf(stdout, "%s%.*s", i == 0 ? "" : "  ", static_cast<int>(shown),
                         choice.c_str());
        }
        std::fputc('\n', stdout);
        std::fflush(stdout);
        // The list has pushed the edited line up, so the prompt and line are drawn again below it.
        return CC_REDISPLAY;
    }

    Status Interrupted() {
        std::fputs("^C\n", stdout);
        std::fflush(stdout);
        return Status::kInterrupted;
    }

    const char* prompt_;
    EditLine* editor_ = nullptr;
    History* history_ = nullptr;
    HistoryFile saved_;
};

}  // namespace

std::unique_ptr<LineSource> MakeEditReader(const char* program, const char* prompt,
                                           const std::string& history_file) {
    // Must come before any input is read, since mbrtowc in ReadCharacter decodes by this locale.
    std::setlocale(LC_CTYPE, "");  // so that libedit edits multibyte text
    auto reader = std::make_unique<EditReader>(program, prompt, history_file);
    // The caller gets a null pointer when libedit could not be set up, and must test for it.
    if (!reader->Ready()) return nullptr;
    return reader;
}

bool HasLineEditing() { return true; }

}  // namespace console
