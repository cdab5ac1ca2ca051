#include "export_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "import_target.h"
#include "loader.h"
#include "lock_wait.h"
#include "paths.h"
#include "registry_file.h"
#include "settings.h"
#include "shown_path.h"
#include "startup.h"
#include "support.h"

namespace console {

namespace {

constexpr const char* kProgram = "plakor-console";

// Callers may drop the result for out: a failed write leaves the stream's error flag set, and
// Flushed tests that flag afterwards.
bool WriteText(std::FILE* out, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

bool Flushed(std::FILE* out, std::FILE* err) {
    // A flush can succeed after an earlier write failed, so the flag that the earlier failure left
    // is tested as well.
    if (std::fflush(out) == 0 && !std::ferror(out)) return true;
    std::fprintf(err, "%s: cannot write the output: %s\n", kProgram, std::strerror(errno));
    return false;
}

// Reads fd whole, refusing at once a text longer than any export.
bool ReadBounded(int fd, std::string* text, bool* too_large) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > kMaxTextSize) {
        *too_large = true;
        return false;
    }
    // A regular file is read into room for it, not into doubling room.
    if (S_ISREG(st.st_mode)) text->reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(buf, static_cast<std::size_t>(n));
        if (text->size() > kMaxTextSize) {
            *too_large = true;
            return false;
        }
    }
}

bool ReadSource(const std::string& path, std::string* text, std::FILE* err) {
    const std::string shown = path == "-" ? "standard input" : "'" + Shown(path) + "'";
    int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool too_large = false;
    bool read_whole = fd >= 0 && ReadBounded(fd, text, &too_large);
    int error = errno;
    if (fd > STDIN_FILENO) close(fd);
    if (too_large)
        std::fprintf(err, "%s: %s is larger than any registry export (%zu MiB at most): "
                          "nothing imported\n", kProgram, shown.c_str(), kMaxTextSize >> 20);
    else if (!read_whole)
        std::fprintf(err, "%s: cannot read %s: %s\n", kProgram, shown.c_str(),
                     std::strerror(error));
    return read_whole;
}

// The kind must be a valid one, since KindName returns null for others and a std::string cannot be
// made from null.
std::string KindAndPath(const TDllInfo& record) {
    return std::string(KindName(record.type)) + " " + EscapePath(record.filepath);
}

// Records by identifier: (identifier, position) pairs, sorted, so that
// the first record of an identifier comes first.  A sorted array holds a
// large registry in a fraction of a tree's memory.
class ById {
public:
    explicit ById(const std::vector<TDllInfo>& records) : records_(records) {
        index_.reserve(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) index_.emplace_back(records[i].id, i);
        std::sort(index_.begin(), index_.end());
    }
    // The first record with identifier id, or null.
    const TDllInfo* Find(int id) const {
        const auto at =
            std::lower_bound(index_.begin(), index_.end(), std::make_pair(id, std::size_t{0}));
        return at != index_.end() && at->first == id ? &records_[at->second] : nullptr;
    }

private:
    const std::vector<TDllInfo>& records_;
    std::vector<std::pair<int, std::size_t>> index_;
};

// The identifiers of records that are in the other list too, in order.
std::vector<int> KeptOrder(const std::vector<TDllInfo>& records, const ById& other) {
    std::vector<int> ids;
    for (const TDllInfo& record : records)
        if (other.Find(record.id) != nullptr) ids.push_back(record.id);
    return ids;
}

bool SameKindAndPath(const TDllInfo& a, const TDllInfo& b) {
    return a.type == b.type && std::strcmp(a.filepath, b.filepath) == 0;
}

std::string DifferenceLines(const Difference& diff) {
    std::string text;
    for (const TDllInfo& r : diff.added)
        text += "add " + std::to_string(r.id) + " " + KindAndPath(r) + "\n";
    for (const auto& c : diff.changed)
        text += "change " + std::to_string(c.second.id) + " " + KindAndPath(c.second) +
                " (was " + KindAndPath(c.first) + ")\n";
    for (const TDllInfo& r : diff.removed)
        text += "remove " + std::to_string(r.id) + " " + KindAndPath(r) + "\n";
    if (diff.reordered) text += "reorder the records\n";
    return text;
}

// "1 added, 0 changed, 2 removed", or with words "1 to add, ...".
std::string Counts(const Difference& diff, const char* add, const char* change,
                   const char* remove) {
    return std::to_string(diff.added.size()) + add + std::to_string(diff.changed.size()) +
           change + std::to_string(diff.removed.size()) + remove;
}

std::string DryRunText(const Difference& diff, bool makes_data_dir) {
    std::string text = makes_data_dir ? "make " + Shown("data/") + "\n" : "";
    return text + DifferenceLines(diff) + "dry run: " +
           Counts(diff, " to add, ", " to change, ", " to remove") + "; nothing changed\n";
}

std::string ImportedText(const Difference& diff, std::size_t count) {
    return "imported " + std::to_string(count) + (count == 1 ? " record: " : " records: ") +
           Counts(diff, " added, ", " changed, ", " removed") +
           (diff.reordered ? ", reordered\n" : "\n");
}

// Says on err why the import cannot be, and what follows.
void Refuse(const std::string& problem, bool dry_run, std::FILE* err) {
    std::fprintf(err, "%s: %s: %s\n", kProgram, problem.c_str(),
                 dry_run ? "the import would fail; nothing changed" : "nothing imported");
}

// The text checked line by line; false once its problems are reported.
// Without test_files its plug-in files are left to plakor_import, and
// tested here only when the text has other problems, so that the report
// names every bad line.
bool CheckedText(const std::string& text, const std::string& source, bool test_files,
                 ParsedText* parsed, std::FILE* err) {
    const auto exists = [](const char* path) { return is_file_exist(path) != 0; };
    *parsed = test_files ? ParseText(text, EndLine::kRequired, exists)
                         : ParseText(text, EndLine::kRequired, [](const char*) { return true; });
    if (!test_files && parsed->bad_lines > 0)
        *parsed = ParseText(text, EndLine::kRequired, exists);
    if (parsed->version == 1 && parsed->bad_lines == 0)
        std::fprintf(err,
                     "%s: %s: format version 1 has no end line: the text is taken as whole "
                     "(an export of this console ends with one)\n",
                     kProgram, source.c_str());
    if (parsed->bad_lines == 0) return true;
    ReportProblems(*parsed, source, err);
    std::fprintf(err, "%s: %s: %zu bad line%s: nothing imported\n", kProgram, source.c_str(),
                 parsed->bad_lines, parsed->bad_lines == 1 ? "" : "s");
    return false;
}

// unchecked: the text, when its plug-in files were left to plakor_import.
int ImportInto(const ParsedText& parsed, const ImportRequest& request, bool makes_data_dir,
               const std::string& source, const std::string* unchecked, std::FILE* out,
               std::FILE* err) {
    std::vector<TDllInfo> now;
    if (!ReadRegistry(&now, err)) return 1;
    const std::vector<TDllInfo> wanted = RecordsOf(parsed);
    std::string problem = EmptyingProblem(wanted, now, request.allow_empty);
    if (!problem.empty()) {
        Refuse(problem, request.dry_run, err);
        return 1;
    }
    Difference diff = Compare(now, wanted);
    if (request.dry_run) {
        WriteText(out, DryRunText(diff, makes_data_dir));
        if (!Flushed(out, err)) return 1;
        return diff.Any() || makes_data_dir ? kExitWouldChange : 0;
    }
    return Install(wanted, parsed.records, source, diff, out, err, unchecked) ? 0 : 1;
}

// The line --export --from writes for a record the load drops.
std::string DroppedLines(const plakor::DecodedRecord& record, plakor::RecordVerdict verdict) {
    return std::string("# ") + plakor::RecordVerdictText(verdict) + ":\n# " +
           FormatRecordLine(record.info);
}

}  // namespace

// Every record, in list order, from one committed state.
bool ReadRegistry(std::vector<TDllInfo>* records, std::FILE* err) {
    // The first pass offers an empty vector and so learns the count. With three records, it sees 3
    // against room for 0, resizes and goes round again; the second pass then fits. An empty
    // registry is done after one pass.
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
        // This also trims the vector when the registry shrank between two passes, so no stale
        // entries stay at its end.
        records->resize(count);
        if (fits) return true;
    }
}

std::string ExportText(const std::vector<TDllInfo>& records, bool with_end_line) {
    std::string text = std::string(kExportHeader) + "\n";
    for (const TDllInfo& record : records) text += FormatRecordLine(record);
    return with_end_line ? text + FormatEndLine(records.size()) : text;
}

std::vector<TDllInfo> RecordsOf(const ParsedText& parsed) {
    std::vector<TDllInfo> records;
    records.reserve(parsed.records.size());
    for (const TextRecord& r : parsed.records) records.push_back(r.record);
    return records;
}

void ReportProblems(const ParsedText& parsed, const std::string& source, std::FILE* err) {
    for (const TextProblem& problem : parsed.problems)
        std::fprintf(err, "%s:%s:%zu: %s\n", kProgram, source.c_str(), problem.line,
                     problem.text.c_str());
    if (parsed.bad_lines > parsed.problems.size())
        std::fprintf(err, "%s:%s: %zu more bad lines not shown\n", kProgram, source.c_str(),
                     parsed.bad_lines - parsed.problems.size());
}

std::string EmptyingProblem(const std::vector<TDllInfo>& wanted,
                            const std::vector<TDllInfo>& now, bool allow_empty) {
    if (!wanted.empty() || now.empty() || allow_empty) return "";
    return "the text holds no record, and importing it would remove all " +
           std::to_string(now.size()) + " records of the registry (--allow-empty empties it)";
}

Difference Compare(const std::vector<TDllInfo>& now, const std::vector<TDllInfo>& wanted) {
    const ById now_by_id(now), wanted_by_id(wanted);
    Difference diff;
    diff.added.reserve(wanted.size() > now.size() ? wanted.size() - now.size() : 0);
    for (const TDllInfo& record : wanted) {
        const TDllInfo* found = now_by_id.Find(record.id);
        if (found == nullptr)
            diff.added.push_back(record);
        else if (!SameKindAndPath(*found, record))
            diff.changed.emplace_back(*found, record);
    }
    for (const TDllInfo& record : now)
        if (wanted_by_id.Find(record.id) == nullptr) diff.removed.push_back(record);
    diff.reordered = KeptOrder(now, wanted_by_id) != KeptOrder(wanted, now_by_id);
    return diff;
}

bool Install(const std::vector<TDllInfo>& records, const std::vector<TextRecord>& text_records,
             const std::string& source, const Difference& diff, std::FILE* out, std::FILE* err,
             const std::string* unchecked) {
    std::size_t bad = records.size();
    int result;
    {
        LockWaitNotice notice(err);
        result = plakor_import(records.data(), records.size(), &bad);
    }
    if (result == PLAKOR_OK) {
        WriteText(out, ImportedText(diff, records.size()));
        return Flushed(out, err);
    }
    // A plug-in file the text's check left to the import is missing: the
    // check again, with the files, names every bad line.
    ParsedText parsed;
    if (result == ERR_FILE_NOT_EXIST && unchecked != nullptr &&
        !CheckedText(*unchecked, source, true, &parsed, err))
        return false;
    // The files or the registry changed since they were checked.
    if (bad < records.size())
        std::fprintf(err, "%s:%s:%zu: error %d: %s\n", kProgram, source.c_str(),
                     text_records[bad].line, result, plakor_error_text(result));
    else
        std::fprintf(err, "%s: cannot import %s: error %d: %s\n", kProgram, source.c_str(),
                     result, plakor_error_text(result));
    return false;
}

int RunExport(std::FILE* out, std::FILE* err) {
    if (!StartRegistry(err)) return 1;
    WarnPartialLoad(err);
    std::vector<TDllInfo> records;
    bool read = ReadRegistry(&records, err);
    plakor_deinit();
    if (!read) return 1;
    WriteText(out, ExportText(records, true));
    return Flushed(out, err) ? 0 : 1;
}

int RunExportFrom(const std::string& path, std::FILE* out, std::FILE* err) {
    plakor::CipherKeys keys;
    if (!KeysFromSettings(&keys, err)) return 1;
    std::vector<unsigned char> bytes;
    plakor::ReadFacts facts;
    plakor::ReadStatus status =
        plakor::ReadWholeFile(plakor::PosixSysCalls(), path.c_str(), &bytes, &facts);
    const std::string shown = "'" + Shown(path) + "'";
    if (status != plakor::ReadStatus::kRead) {
        std::fprintf(err, "%s: cannot read %s: %s\n", kProgram, shown.c_str(),
                     status == plakor::ReadStatus::kNotRegular ? "not a regular file"
                     : status == plakor::ReadStatus::kAbsent   ? std::strerror(ENOENT)
                                                               : std::strerror(facts.error));
        return 1;
    }
    plakor::DecodedImage image = plakor::DecodeImage(bytes.data(), bytes.size(), facts.size, keys);
    if (image.header.verdict != plakor::HeaderVerdict::kOk) {
        std::fprintf(err, "%s: %s is no registry file that loads: %s; see plakor-console --check\n",
                     kProgram, shown.c_str(), plakor::HeaderVerdictText(image.header.verdict));
        return 1;
    }
    std::vector<plakor::RecordVerdict> verdicts =
        plakor::JudgeRecords(plakor::PosixSysCalls(), image.records);
    std::string text = std::string(kExportHeader) + "\n";
    std::size_t kept = 0;
    for (std::size_t i = 0; i < image.records.size(); ++i) {
        if (verdicts[i] == plakor::RecordVerdict::kOk) {
            text += FormatRecordLine(image.records[i].info);
            ++kept;
        } else {
            text += DroppedLines(image.records[i], verdicts[i]);
        }
    }
    WriteText(out, text + FormatEndLine(kept));
    return Flushed(out, err) ? 0 : 1;
}

int RunImport(const ImportRequest& request, std::FILE* out, std::FILE* err) {
    const std::string source = request.path == "-" ? "<stdin>" : request.path;
    std::string text;
    if (!ReadSource(request.path, &text, err)) return 1;
    // plakor_import tests every plug-in file itself: the check of the text
    // tests them too only for a dry run, which imports nothing, and where
    // data/ is still to be made, which a text that fails must not leave.
    const bool test_files = request.dry_run || access(plakor::kDataDir, F_OK) != 0;
    ParsedText parsed;
    if (!CheckedText(text, source, test_files, &parsed, err)) return 1;
    ImportTarget target = ProbeImportTarget();
    if (!target.problem.empty()) {
        Refuse(target.problem, request.dry_run, err);
        return 1;
    }
    if (target.makes_data_dir && !request.dry_run) {
        if (mkdir(plakor::kDataDir, 0755) != 0 && errno != EEXIST) {
            Refuse("cannot make " + Shown("data/") + ": " + std::strerror(errno), false, err);
            return 1;
        }
        std::fprintf(out, "made %s\n", Shown("data/").c_str());
    }
    if (!StartRegistry(err)) return 1;
    WarnPartialLoad(err);
    int status = ImportInto(parsed, request, target.makes_data_dir, source,
                            test_files ? nullptr : &text, out, err);
    plakor_deinit();
    return status;
}

}  // namespace console
