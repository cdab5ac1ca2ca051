/*
 * Tells an operator what the registry file holds and which of its records would load, without
 * starting the registry. The keys come from the settings, the file is read whole, its header is
 * judged, and only a valid header leads on to the records. Paths of accepted records are collected
 * in file order for the caller, who may also have a note printed under each. The result is 0 when
 * every record loads, or when the file is absent but its directory exists, and 1 otherwise.
 */
#include "check.h"

#include "export_format.h"
#include "startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "keep_aside.h"
#include "loader.h"
#include "paths.h"
#include "registry_file.h"
#include "escape.h"
#include "settings.h"
#include "shown_path.h"

namespace console {

namespace {

using plakor::HeaderVerdict;
using plakor::RecordVerdict;

// The numbers behind a failed header test, so that the operator sees
// what the file holds and what its size calls for.
std::string HeaderDetail(const plakor::Header& header, std::uint64_t file_size) {
    switch (header.verdict) {
        case HeaderVerdict::kBadMagic:
            return " (found " + std::to_string(header.magic) + ")";
        case HeaderVerdict::kBadLengthField:
            return " (field " + std::to_string(header.length_field) + ", file " +
                   std::to_string(file_size) + " bytes)";
        case HeaderVerdict::kBadCount:
            return " (" + std::to_string(header.count_field) + " records need " +
                   std::to_string(plakor::ImageSize(header.count_field)) + " bytes, file " +
                   std::to_string(file_size) + ")";
        default:
            return "";
    }
}

// The kind's number, and its name.
std::string KindText(int type) {
    // A kind for which KindName gives null prints as its number alone, so a record with an unknown
    // kind still gets its line.
    std::string text = std::to_string(type);
    if (const char* name = KindName(type)) text += std::string(" (") + name + ")";
    return text;
}

void PrintRecord(std::FILE* out, std::size_t number, const plakor::DecodedRecord& record,
                 RecordVerdict verdict) {
    const TDllInfo& info = record.info;
    std::string kind = KindText(info.type);
    // The quotes set a real path apart from the bare (none) that marks an empty one.
    std::string path = info.filepath[0] != '\0'
                           ? "\"" + plakor::Escaped(info.filepath) + "\""
                           : std::string("(none)");
    std::fprintf(out, "record %zu: id %d, kind %s, path %s: %s\n", number, info.id,
                 kind.c_str(), path.c_str(), plakor::RecordVerdictText(verdict));
}

void PrintKeptCopies(std::FILE* out) {
    // O_DIRECTORY makes the open fail when the name is not a directory; the list of copies is then
    // left out without a message.
    int data_dir = open(plakor::kDataDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (data_dir < 0) return;
    std::vector<std::string> names = plakor::KeptCopyNames(data_dir);
    close(data_dir);
    for (const std::string& name : names) {
        const std::string path = std::string(plakor::kDataDir) + "/" + name;
        std::fprintf(out, "%s: an earlier registry file that did not load whole, kept when a "
                          "change replaced it; %s --export --from %s shows its records\n",
                     path.c_str(), ConsoleInvocation().c_str(), ShellWord(path).c_str());
    }
}

// The length of the UTF-8 sequence at p, or 0 when it is none.
std::size_t Utf8Length(const unsigned char* p) {
    // Bytes 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only begin overlong
    // forms, so none of them may lead. For E2 82 AC the lead gives 3, and both 82 and AC pass the
    // mask test below.
    std::size_t length = p[0] < 0x80   ? 1
                         : p[0] >= 0xF8 ? 0
                         : p[0] >= 0xF0 ? 4
                         : p[0] >= 0xE0 ? 3
                         : p[0] >= 0xC2 ? 2
                                        : 0;
    // The string's NUL fails this test as well, so a sequence cut short at the end returns 0
    // before anything past the terminator is read.
    for (std::size_t i = 1; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return length;
}

// Whether a path reads as noise rather than a file name: empty, bytes
// that are not UTF-8, or a character that file names seldom hold.  A
// wrong PLAKOR_STRING_KEY deciphers every path into such noise, and the
// header's tests, which the other keys take part in, cannot tell.
bool LooksLikeNoise(const char* path) {
    if (path[0] == '\0') return true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
    while (*p != 0) {
        std::size_t length = Utf8Length(p);
        if (length == 0) return true;
        // Only single-byte characters are held against the list; longer sequences pass once they
        // are well formed. strchr would also match the list's own terminator, but the loop has
        // already ended at a NUL.
        if (length == 1 && std::isalnum(*p) == 0 && std::strchr("._-/+@ ~,", *p) == nullptr)
            return true;
        // Stepping over the whole sequence keeps its continuation bytes from being taken for lead
        // bytes.
        p += length;
    }
    return false;
}

// An absent file alone is no failure, as a new registry has none. The result is 1 only when the
// directory that would hold it is missing or is something else.
int ReportAbsentFile(std::FILE* out) {
    std::fprintf(out, "%s: absent: the registry starts empty\n", plakor::kDataFile);
    struct stat st;
    if (stat(plakor::kDataDir, &st) != 0)
        std::fprintf(out, "%s/: absent: changes are not saved and vanish at exit\n",
                     plakor::kDataDir);
    else if (!S_ISDIR(st.st_mode))
        std::fprintf(out, "%s: not a directory: changes are not saved and vanish at exit\n",
                     plakor::kDataDir);
    else
        return 0;
    return 1;
}

// Reports on the records, with the verdicts the loader gives them;
// returns how many it drops.
std::size_t ReportRecords(std::FILE* out, const plakor::DecodedImage& image,
                          std::vector<std::string>* loaded_paths, const KeptRecordNote& note,
                          std::size_t* noisy) {
    std::size_t dropped = 0;
    // The records are judged together in one call, and verdicts[i] belongs to records[i].
    std::vector<RecordVerdict> verdicts =
        plakor::JudgeRecords(plakor::PosixSysCalls(), image.records);
    // Counted ahead of the loop because note is given the total from its first call on.
    const std::size_t kept = static_cast<std::size_t>(
        std::count(verdicts.begin(), verdicts.end(), RecordVerdict::kOk));
    for (std::size_t i = 0; i < image.records.size(); ++i) {
        const char* path = image.records[i].info.filepath;
        if (verdicts[i] != RecordVerdict::kOk)
            ++dropped;
        else
            loaded_paths->push_back(path);
        // Noise counts only where the path itself may be at fault. A record that loads has named a
        // real file, and the other verdicts do not point to the path.
        bool unreadable = verdicts[i] == RecordVerdict::kFileMissing ||
                          verdicts[i] == RecordVerdict::kBadPath;
        if (unreadable && LooksLikeNoise(path)) ++*noisy;
        PrintRecord(out, i + 1, image.records[i], verdicts[i]);
        // The index passed is the place among the kept records, from 0, and holds only because
        // loaded_paths was empty at the start. With three records and the second dropped, the
        // third is noted as index 1 of 2.
        if (verdicts[i] == RecordVerdict::kOk && note)
            note(out, loaded_paths->back(), loaded_paths->size() - 1, kept);
    }
    return dropped;
}

// bytes are the whole file, or only its header when it is too large.
int ReportImage(std::FILE* out, const std::vector<unsigned char>& bytes,
                std::uint64_t file_size, const plakor::CipherKeys& keys,
                std::vector<std::string>* loaded_paths, const KeptRecordNote& note) {
    std::fprintf(out, "%s: %llu bytes\n", plakor::kDataFile,
                 static_cast<unsigned long long>(file_size));
    // The true file size goes in separately, because bytes may be shorter than the file.
    plakor::DecodedImage image =
        plakor::DecodeImage(bytes.data(), bytes.size(), file_size, keys);
    HeaderVerdict verdict = image.header.verdict;
    // Without a valid header no record is looked at, so loaded_paths stays empty.
    if (verdict != HeaderVerdict::kOk) {
        std::fprintf(out, "header: invalid: %s%s\n", plakor::HeaderVerdictText(verdict),
                     HeaderDetail(image.header, file_size).c_str());
        std::fprintf(out, "result: no record loads; the registry starts empty, and "
                          "the first change keeps this file aside\n");
        return 1;
    }
    std::fprintf(out, "header: valid, %d records\n", image.header.count);
    std::size_t noisy = 0;
    std::size_t dropped = ReportRecords(out, image, loaded_paths, note, &noisy);
    // Needs more than half of all records, not just of the dropped ones: 3 of 5 gives the hint (6
    // > 5), 2 of 4 does not, and a file with no records never does.
    if (noisy * 2 > image.records.size())
        std::fprintf(out, "hint: most paths read as noise, not as file names: is "
                          "PLAKOR_STRING_KEY right? (it deciphers the paths, and no test of "
                          "the header checks it)\n");
    // A valid file with no records also ends here and counts as success.
    if (dropped == 0) {
        std::fprintf(out, "result: all %zu records load\n", image.records.size());
        return 0;
    }
    std::fprintf(out, "result: %zu of %zu records are dropped; the first change "
                      "keeps this file aside\n", dropped, image.records.size());
    return 1;
}

}  // namespace

int CheckRegistryFile(std::FILE* out, std::FILE* err, std::vector<std::string>* loaded_paths,
                      const KeptRecordNote& note) {
    // Cleared before anything can fail, so an early return never leaves the caller with paths from
    // a former check.
    loaded_paths->clear();
    plakor::CipherKeys keys;
    // Without keys nothing could be deciphered, so the check stops before reading the file or
    // listing the kept copies.
    if (!KeysFromSettings(&keys, err)) return 1;
    std::vector<unsigned char> bytes;
    plakor::ReadFacts facts;
    plakor::ReadStatus status =
        plakor::ReadWholeFile(plakor::PosixSysCalls(), plakor::kDataFile, &bytes, &facts);
    // Stays 1 for a file that cannot be read or is not regular; only the two report functions can
    // turn it into 0.
    int result = 1;
    if (status == plakor::ReadStatus::kAbsent)
        result = ReportAbsentFile(out);
    else if (status == plakor::ReadStatus::kUnreadable)
        std::fprintf(out, "%s: cannot be read (%s): the registry does not start (error %d)\n",
                     plakor::kDataFile, std::strerror(facts.error), ERR_LOAD_FAILED);
    else if (status == plakor::ReadStatus::kNotRegular)
        std::fprintf(out, "%s: not a regular file: no record loads\n", plakor::kDataFile);
    else
        result = ReportImage(out, bytes, facts.size, keys, loaded_paths, note);
    // Kept copies are listed after each of these outcomes and do not change the result.
    PrintKeptCopies(out);
    return result;
}

}  // namespace console
