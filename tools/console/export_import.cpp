#include "export_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "export_format.h"
#include "plakor.h"
#include "paths.h"
#include "startup.h"
#include "support.h"

namespace console {

namespace {

constexpr const char* kProgram = "plakor-console";

// A record of the text with the line it came from.
struct TextRecord {
    TDllInfo record;
    std::size_t line;
};

// What an import does to the registry.
struct Difference {
    std::vector<TDllInfo> added;
    std::vector<std::pair<TDllInfo, TDllInfo>> changed;  // (before, after)
    std::vector<TDllInfo> removed;
    bool reordered = false;
};

bool WriteText(std::FILE* out, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

bool Flushed(std::FILE* out, std::FILE* err) {
    if (std::fflush(out) == 0 && !std::ferror(out)) return true;
    std::fprintf(err, "%s: cannot write the output: %s\n", kProgram, std::strerror(errno));
    return false;
}

// Every record, in list order, from one committed state.
bool ReadRegistry(std::vector<TDllInfo>* records, std::FILE* err) {
    for (;;) {
        std::size_t count = 0;
        int result = plakor_export(records->data(), records->size(), &count);
        if (result != PLAKOR_OK) {
            std::fprintf(err, "%s: cannot read the registry: error %d: %s\n", kProgram, result,
                         plakor_error_text(result));
            return false;
        }
        // Another process may have added records between the two calls.
        bool fits = count <= records->size();
        records->resize(count);
        if (fits) return true;
    }
}

bool ReadAll(int fd, std::string* text) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(buf, static_cast<std::size_t>(n));
    }
}

bool ReadSource(const std::string& path, std::string* text, std::FILE* err) {
    int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool read_whole = fd >= 0 && ReadAll(fd, text);
    int error = errno;
    if (fd > STDIN_FILENO) close(fd);
    if (!read_whole)
        std::fprintf(err, "%s: %s: %s\n", kProgram, path.c_str(), std::strerror(error));
    return read_whole;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string KindAndPath(const TDllInfo& record) {
    return std::string(KindName(record.type)) + " " + EscapePath(record.filepath);
}

// The lines each identifier and each kind and path pair were first on.
struct SeenLines {
    std::map<int, std::size_t> of_id;
    std::map<std::pair<int, std::string>, std::size_t> of_pair;
};

// What is wrong with a well-formed record on line number, or "": an
// identifier or a kind and path of an earlier line, a missing plug-in.
std::string RecordProblem(const TDllInfo& record, std::size_t number, SeenLines* seen) {
    auto id = seen->of_id.emplace(record.id, number);
    auto pair =
        seen->of_pair.emplace(std::make_pair(record.type, std::string(record.filepath)), number);
    if (!id.second)
        return "identifier " + std::to_string(record.id) + " is also on line " +
               std::to_string(id.first->second);
    if (!pair.second)
        return KindAndPath(record) + " is also on line " + std::to_string(pair.first->second);
    if (!is_file_exist(record.filepath))
        return "plug-in file " + EscapePath(record.filepath) + " does not exist";
    return "";
}

// Parses the text and checks each record against those before it and
// the file system; each problem goes to *problems as a whole line.
std::vector<TextRecord> CheckText(const std::string& text, const std::string& source,
                                  std::vector<std::string>* problems) {
    auto report = [&](std::size_t line, const std::string& problem) {
        problems->push_back(std::string(kProgram) + ":" + source + ":" + std::to_string(line) +
                            ": " + problem + "\n");
    };
    std::vector<std::string> lines = SplitLines(text);
    std::string problem;
    if (lines.empty() || !ParseHeaderLine(lines[0], &problem)) {
        report(1, lines.empty() ? "the text is empty: the first line must be '" +
                                      std::string(kExportHeader) + "'"
                                : problem);
        return {};
    }
    std::vector<TextRecord> records;
    SeenLines seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t number = i + 1;
        TDllInfo record;
        LineKind kind = ParseRecordLine(lines[i], &record, &problem);
        if (kind == LineKind::kRecord) problem = RecordProblem(record, number, &seen);
        if (kind == LineKind::kSkipped) continue;
        if (problem.empty())
            records.push_back(TextRecord{record, number});
        else
            report(number, problem);
    }
    return records;
}

bool SameKindAndPath(const TDllInfo& a, const TDllInfo& b) {
    return a.type == b.type && std::strcmp(a.filepath, b.filepath) == 0;
}

// The identifiers of records that are in the other list too, in order.
std::vector<int> KeptOrder(const std::vector<TDllInfo>& records,
                           const std::map<int, TDllInfo>& other) {
    std::vector<int> ids;
    for (const TDllInfo& record : records)
        if (other.count(record.id) > 0) ids.push_back(record.id);
    return ids;
}

Difference Compare(const std::vector<TDllInfo>& now, const std::vector<TDllInfo>& wanted) {
    std::map<int, TDllInfo> now_by_id, wanted_by_id;
    for (const TDllInfo& record : now) now_by_id.emplace(record.id, record);
    for (const TDllInfo& record : wanted) wanted_by_id.emplace(record.id, record);
    Difference diff;
    for (const TDllInfo& record : wanted) {
        auto found = now_by_id.find(record.id);
        if (found == now_by_id.end())
            diff.added.push_back(record);
        else if (!SameKindAndPath(found->second, record))
            diff.changed.emplace_back(found->second, record);
    }
    for (const TDllInfo& record : now)
        if (wanted_by_id.count(record.id) == 0) diff.removed.push_back(record);
    diff.reordered = KeptOrder(now, wanted_by_id) != KeptOrder(wanted, now_by_id);
    return diff;
}

std::string DryRunText(const Difference& diff) {
    std::string text;
    for (const TDllInfo& r : diff.added)
        text += "add " + std::to_string(r.id) + " " + KindAndPath(r) + "\n";
    for (const auto& c : diff.changed)
        text += "change " + std::to_string(c.second.id) + " " + KindAndPath(c.second) +
                " (was " + KindAndPath(c.first) + ")\n";
    for (const TDllInfo& r : diff.removed)
        text += "remove " + std::to_string(r.id) + " " + KindAndPath(r) + "\n";
    if (diff.reordered) text += "reorder the records\n";
    return text + "dry run: " + std::to_string(diff.added.size()) + " to add, " +
           std::to_string(diff.changed.size()) + " to change, " +
           std::to_string(diff.removed.size()) + " to remove; nothing changed\n";
}

std::string ImportedText(const Difference& diff, std::size_t count) {
    return "imported " + std::to_string(count) + (count == 1 ? " record: " : " records: ") +
           std::to_string(diff.added.size()) + " added, " + std::to_string(diff.changed.size()) +
           " changed, " + std::to_string(diff.removed.size()) + " removed\n";
}

// A real import makes data/ when there is none, so that a registry can
// be restored into a new directory; anything else at data is refused.
bool DataDirReady(std::FILE* err) {
    struct stat st;
    if (stat(plakor::kDataDir, &st) != 0 && errno == ENOENT &&
        mkdir(plakor::kDataDir, 0755) != 0 && errno != EEXIST) {
        std::fprintf(err, "%s: cannot make %s/: %s\n", kProgram, plakor::kDataDir,
                     std::strerror(errno));
        return false;
    }
    if (stat(plakor::kDataDir, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    std::fprintf(err, "%s: %s is not a directory: nothing imported\n", kProgram,
                 plakor::kDataDir);
    return false;
}

// Imports records, the records of text_records, whose lines name a bad one.
int Import(const std::vector<TDllInfo>& records, const std::vector<TextRecord>& text_records,
           const std::string& source, const Difference& diff, std::FILE* out, std::FILE* err) {
    std::size_t bad = records.size();
    int result = plakor_import(records.data(), records.size(), &bad);
    if (result == PLAKOR_OK) {
        WriteText(out, ImportedText(diff, records.size()));
        return Flushed(out, err) ? 0 : 1;
    }
    // The files or the registry changed since they were checked.
    if (bad < records.size())
        std::fprintf(err, "%s:%s:%zu: error %d: %s\n", kProgram, source.c_str(),
                     text_records[bad].line, result, plakor_error_text(result));
    else
        std::fprintf(err, "%s: cannot import %s: error %d: %s\n", kProgram, source.c_str(),
                     result, plakor_error_text(result));
    return 1;
}

}  // namespace

int RunExport(std::FILE* out, std::FILE* err) {
    if (!StartRegistry(err)) return 1;
    WarnPartialLoad(err);
    std::vector<TDllInfo> records;
    bool read = ReadRegistry(&records, err);
    plakor_deinit();
    if (!read) return 1;
    std::string text = std::string(kExportHeader) + "\n";
    for (const TDllInfo& record : records) text += FormatRecordLine(record);
    WriteText(out, text);
    return Flushed(out, err) ? 0 : 1;
}

int RunImport(const std::string& path, bool dry_run, std::FILE* out, std::FILE* err) {
    const std::string source = path == "-" ? "<stdin>" : path;
    std::string text;
    if (!ReadSource(path, &text, err)) return 1;
    std::vector<std::string> problems;
    std::vector<TextRecord> records = CheckText(text, source, &problems);
    if (!problems.empty()) {
        for (const std::string& problem : problems) WriteText(err, problem);
        std::fprintf(err, "%s: %s: %zu bad line%s: nothing imported\n", kProgram,
                     source.c_str(), problems.size(), problems.size() == 1 ? "" : "s");
        return 1;
    }
    if (!dry_run && !DataDirReady(err)) return 1;
    if (!StartRegistry(err)) return 1;
    WarnPartialLoad(err);
    std::vector<TDllInfo> now, wanted;
    for (const TextRecord& r : records) wanted.push_back(r.record);
    int status = 1;
    if (ReadRegistry(&now, err)) {
        Difference diff = Compare(now, wanted);
        if (dry_run) {
            WriteText(out, DryRunText(diff));
            status = Flushed(out, err) ? 0 : 1;
        } else {
            status = Import(wanted, records, source, diff, out, err);
        }
    }
    plakor_deinit();
    return status;
}

}  // namespace console
