/*
 * Works out what the end of a typed command line may become. Complete looks for the first blank
 * after the command word: before it the word itself is completed, after it the arguments are, by
 * the rules of that command. The token must be set before a helper runs, because each helper keeps
 * only candidates that begin with it. Candidates are whole replacements for the token and carry
 * the separator that comes next, such as "add " or "0,", so a caller can insert just the part
 * beyond the token.
 */
#include "completion.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "plakor.h"

namespace console {

namespace {

bool StartsWith(const std::string& text, const std::string& prefix, bool any_case = false) {
    if (text.size() < prefix.size()) return false;
    if (any_case) return strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
    return text.compare(0, prefix.size(), prefix) == 0;
}

void CompleteWord(Completion* c) {
    // Listed in sorted order, since nothing sorts them later. Case is ignored here: "A" offers
    // "add ", and an empty token offers all six.
    static const char* const kWords[] = {"?", "add ", "del ", "dir ", "quit", "update "};
    for (const char* word : kWords)
        if (StartsWith(word, c->token, true)) c->choices.push_back(word);
}

void CompleteKind(Completion* c) {
    for (const char* kind : {"0,", "1,", "2,"})
        if (StartsWith(kind, c->token)) c->choices.push_back(kind);
}

std::vector<int> RegistryIds() {
    std::vector<int> ids;
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type) {
        // The first call, without a buffer, only asks for the count.
        int count = get_dll_list(type, nullptr, 0);
        if (count <= 0) continue;
        std::vector<TDllInfo> records(static_cast<std::size_t>(count));
        // The second call may report more records than the first. If it said 5 after a count of 3,
        // only the 3 that fit would be read.
        int copied = std::min(count, get_dll_list(type, records.data(), count));
        for (int i = 0; i < copied; ++i) ids.push_back(records[static_cast<std::size_t>(i)].id);
    }
    // Sorted as numbers, so 9 comes before 10.
    std::sort(ids.begin(), ids.end());
    return ids;
}

void CompleteId(Completion* c, const char* suffix) {
    for (int id : RegistryIds()) {
        std::string text = std::to_string(id);
        if (StartsWith(text, c->token)) c->choices.push_back(text + suffix);
    }
}

// Regular files and directories (ending in "/") that begin with the token.
void CompletePath(Completion* c) {
    // "plugins/ca" splits into "plugins/" and "ca". Without a slash dir is empty and the current
    // directory is listed.
    std::size_t slash = c->token.rfind('/');
    std::string dir = slash == std::string::npos ? "" : c->token.substr(0, slash + 1);
    std::string base = c->token.substr(dir.size());
    DIR* listing = opendir(dir.empty() ? "." : dir.c_str());
    if (listing == nullptr) return;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || !StartsWith(name, base)) continue;
        // Hidden names are offered only once a dot has been typed, as in a shell.
        if (name[0] == '.' && (base.empty() || base[0] != '.')) continue;
        struct stat st;
        // stat follows links, so a link to a directory gets its "/", and a broken link is skipped.
        if (stat((dir + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) c->choices.push_back(dir + name + "/");
        else if (S_ISREG(st.st_mode)) c->choices.push_back(dir + name);
    }
    closedir(listing);
    std::sort(c->choices.begin(), c->choices.end());
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, so bytes above 127 need the cast.
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// The argument fields of "add" (kind, path) and "update" (id, kind, path):
// the path is everything after the last field's comma.
void CompleteFields(const std::string& word, const std::string& args, Completion* c) {
    std::size_t fields_before_path = word == "update" ? 2 : 1;
    std::size_t field = 0;
    std::size_t start = 0;
    // For "update 3,1,plug/a" start moves to 2, then 4, and the token is "plug/a". The search
    // stops there, so later commas stay part of the path.
    while (field < fields_before_path) {
        std::size_t comma = args.find(',', start);
        if (comma == std::string::npos) break;
        start = comma + 1;
        ++field;
    }
    c->token = args.substr(start);
    if (field == fields_before_path) CompletePath(c);
    else if (word == "update" && field == 0) CompleteId(c, ",");
    else CompleteKind(c);
}

}  // namespace

Completion Complete(const std::string& typed) {
    Completion c;
    std::size_t begin = typed.find_first_not_of(" \t");
    // A blank line gives an empty token, so every command word is offered.
    if (begin == std::string::npos) begin = typed.size();
    std::size_t blank = typed.find(' ', begin);
    if (blank == std::string::npos) {
        c.token = typed.substr(begin);
        CompleteWord(&c);
        return c;
    }
    std::string word = Lower(typed.substr(begin, blank - begin));
    std::string args = typed.substr(blank + 1);
    if (word == "add" || word == "update") {
        CompleteFields(word, args, &c);
    } else if (word == "dir" || word == "del") {
        c.token = args;
        // These commands complete a single identifier; after a blank or comma there are no
        // choices.
        if (args.find_first_of(" ,") == std::string::npos) CompleteId(&c, "");
    }
    return c;
}

std::string CommonPrefix(const std::vector<std::string>& choices) {
    if (choices.empty()) return "";
    std::string prefix = choices.front();
    for (const std::string& choice : choices) {
        std::size_t n = 0;
        while (n < prefix.size() && n < choice.size() && prefix[n] == choice[n]) ++n;
        // The prefix can only shrink: "12," and "15," leave "1".
        prefix.resize(n);
    }
    return prefix;
}

}  // namespace console
