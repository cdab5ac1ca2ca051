// --export and --import: the registry as text, and back; and the parts of
// them that --edit shares.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "export_format.h"
#include "plakor.h"

namespace console {

// The exit status of a dry run whose import would succeed and change the
// registry (0: it would change nothing; 1: it would fail).
constexpr int kExitWouldChange = 3;

struct ImportRequest {
    std::string path;          // the text; "-" for standard input
    bool dry_run = false;      // say what the import would do, change nothing
    bool allow_empty = false;  // a text of no records may empty the registry
};

// Writes the registry of the current directory as text on out.  Returns
// the exit status: 0, or 1 when the registry could not be started or the
// text could not be written.
int RunExport(std::FILE* out, std::FILE* err);

// Writes the records of the registry file at path (a kept copy, say) as
// text on out: those that load as record lines, each dropped one as a
// comment that names why.  Changes nothing.  Returns 0, or 1.
int RunExportFrom(const std::string& path, std::FILE* out, std::FILE* err);

// Makes the registry exactly the records of the text, or with dry_run
// says what that would add, change and remove.  Every bad line is
// reported on err as "plakor-console:SOURCE:LINE: PROBLEM", and then
// nothing changes.  Returns the exit status: 0, 1, or kExitWouldChange.
int RunImport(const ImportRequest& request, std::FILE* out, std::FILE* err);

// What making the registry `wanted` does to `now`.
struct Difference {
    std::vector<TDllInfo> added;
    std::vector<std::pair<TDllInfo, TDllInfo>> changed;  // (before, after)
    std::vector<TDllInfo> removed;
    bool reordered = false;
    bool Any() const { return !added.empty() || !changed.empty() || !removed.empty() || reordered; }
};

Difference Compare(const std::vector<TDllInfo>& now, const std::vector<TDllInfo>& wanted);

// Every record, in list order, from one committed state; false, said on
// err, when the registry cannot be read.
bool ReadRegistry(std::vector<TDllInfo>* records, std::FILE* err);

// The text --export writes of records; with_end_line false leaves out the
// end line (a text the operator edits in place).
std::string ExportText(const std::vector<TDllInfo>& records, bool with_end_line);

// The records of a parsed text, in order.
std::vector<TDllInfo> RecordsOf(const ParsedText& parsed);

// Reports every problem of parsed as "plakor-console:SOURCE:LINE: PROBLEM"
// on err (the first few, then how many more).
void ReportProblems(const ParsedText& parsed, const std::string& source, std::FILE* err);

// Why importing records into a registry of now is refused before any
// try, or "": a text of no records empties a registry only when asked.
std::string EmptyingProblem(const std::vector<TDllInfo>& wanted,
                            const std::vector<TDllInfo>& now, bool allow_empty);

// Imports records, whose lines in source are those of text_records, with
// the lock-wait notice; says the outcome on out or err.  True on success.
// unchecked: the text, when its check left the plug-in files to the
// import; a missing one then has the text checked again with the files,
// so that every bad line is reported.
bool Install(const std::vector<TDllInfo>& records, const std::vector<TextRecord>& text_records,
             const std::string& source, const Difference& diff, std::FILE* out, std::FILE* err,
             const std::string* unchecked = nullptr);

}  // namespace console
