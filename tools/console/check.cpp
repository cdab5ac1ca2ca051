#include "check.h"
#include "startup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "registry/file_io.h"
#include "registry/plugin_check.h"
#include "registry/registry_file.h"
#include "support/support.h"

namespace console {

namespace {

using plakor::HeaderVerdict;
using plakor::RecordVerdict;

std::int32_t LoadWord(const std::vector<unsigned char>& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    return static_cast<std::int32_t>(v);
}

// The numbers behind a failed header test, so that the operator sees
// what the file holds and what its size calls for.
std::string HeaderDetail(HeaderVerdict verdict, const std::vector<unsigned char>& bytes,
                         std::uint64_t file_size, const plakor::CipherKeys& keys) {
    if (bytes.size() < plakor::kHeaderSize) return "";
    std::int32_t length = decrypt_int(LoadWord(bytes, 4), keys.int_key);
    std::int32_t count = decrypt_int(LoadWord(bytes, 8), keys.count_key);
    std::int64_t count_size = static_cast<std::int64_t>(count) * plakor::kRecordSize +
                              static_cast<std::int64_t>(plakor::kHeaderSize);
    switch (verdict) {
        case HeaderVerdict::kBadMagic:
            return " (found " + std::to_string(LoadWord(bytes, 0)) + ")";
        case HeaderVerdict::kBadLengthField:
            return " (field " + std::to_string(length) + ", file " +
                   std::to_string(file_size) + " bytes)";
        case HeaderVerdict::kBadCount:
            return " (" + std::to_string(count) + " records need " +
                   std::to_string(count_size) + " bytes, file " +
                   std::to_string(file_size) + ")";
        default:
            return "";
    }
}

const char* KindName(int type) {
    static const char* const kNames[] = {"vision", "motor", "robot"};
    return type >= DLL_TYPE_VISION && type <= DLL_TYPE_ROBOT ? kNames[type] : nullptr;
}

// The path in quotes, with bytes that would disturb a terminal escaped.
std::string Quoted(const char* path) {
    std::string text = "\"";
    for (const char* p = path; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (std::isprint(c) && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text + "\"";
}

void PrintRecord(std::FILE* out, std::size_t number, const plakor::DecodedRecord& record,
                 RecordVerdict verdict) {
    const TDllInfo& info = record.info;
    std::string kind = std::to_string(info.type);
    if (const char* name = KindName(info.type)) kind += std::string(" (") + name + ")";
    std::string path = info.filepath[0] != '\0' ? Quoted(info.filepath)
                                                : std::string("(none)");
    std::fprintf(out, "record %zu: id %d, kind %s, path %s: %s\n", number, info.id,
                 kind.c_str(), path.c_str(), plakor::RecordVerdictText(verdict));
}

std::vector<std::string> KeptCopies() {
    std::vector<std::string> names;
    DIR* dir = opendir(plakor::kDataDir);
    if (dir == nullptr) return names;
    const std::string prefix = "plakor.dat.kept-";
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(std::string(plakor::kDataDir) + "/" + name);
    }
    closedir(dir);
    return names;
}

void PrintKeptCopies(std::FILE* out) {
    std::vector<std::string> names = KeptCopies();
    if (names.empty()) return;
    std::fprintf(out, "kept copies of earlier files:");
    for (const std::string& name : names) std::fprintf(out, " %s", name.c_str());
    std::fprintf(out, "\n");
}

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

// Reports on the records; returns how many the loader drops.
std::size_t ReportRecords(std::FILE* out, const plakor::DecodedImage& image) {
    std::size_t dropped = 0;
    std::vector<RecordVerdict> verdicts =
        plakor::LoadVerdicts(plakor::PosixSysCalls(), image.records);
    for (std::size_t i = 0; i < image.records.size(); ++i) {
        if (verdicts[i] != RecordVerdict::kOk) ++dropped;
        PrintRecord(out, i + 1, image.records[i], verdicts[i]);
    }
    return dropped;
}

// bytes are the whole file, or only its header when it is too large.
int ReportImage(std::FILE* out, const std::vector<unsigned char>& bytes,
                std::uint64_t file_size, const plakor::CipherKeys& keys) {
    std::fprintf(out, "%s: %llu bytes\n", plakor::kDataFile,
                 static_cast<unsigned long long>(file_size));
    plakor::DecodedImage image =
        plakor::DecodeImage(bytes.data(), bytes.size(), file_size, keys);
    HeaderVerdict verdict = image.header.verdict;
    if (verdict != HeaderVerdict::kOk) {
        std::fprintf(out, "header: invalid: %s%s\n", plakor::HeaderVerdictText(verdict),
                     HeaderDetail(verdict, bytes, file_size, keys).c_str());
        std::fprintf(out, "result: no record loads; the registry starts empty, and "
                          "the first change keeps this file aside\n");
        return 1;
    }
    std::fprintf(out, "header: valid, %d records\n", image.header.count);
    std::size_t dropped = ReportRecords(out, image);
    if (dropped == 0) {
        std::fprintf(out, "result: all %zu records load\n", image.records.size());
        return 0;
    }
    std::fprintf(out, "result: %zu of %zu records are dropped; the first change "
                      "keeps this file aside\n", dropped, image.records.size());
    return 1;
}

}  // namespace

int CheckRegistryFile(std::FILE* out, std::FILE* err) {
    plakor::CipherKeys keys;
    if (!plakor::CipherKeysFromEnvironment(&keys)) {
        ReportMalformedKeys(err);
        return 1;
    }
    std::vector<unsigned char> bytes;
    plakor::ReadFacts facts;
    plakor::ReadStatus status =
        plakor::ReadWholeFile(plakor::PosixSysCalls(), plakor::kDataFile, &bytes, &facts);
    int result = 1;
    if (status == plakor::ReadStatus::kAbsent)
        result = ReportAbsentFile(out);
    else if (status == plakor::ReadStatus::kUnreadable)
        std::fprintf(out, "%s: cannot be read (%s): the registry does not start (error %d)\n",
                     plakor::kDataFile, std::strerror(facts.error), ERR_LOAD_FAILED);
    else if (status == plakor::ReadStatus::kNotRegular)
        std::fprintf(out, "%s: not a regular file: no record loads\n", plakor::kDataFile);
    else
        result = ReportImage(out, bytes, facts.size, keys);
    PrintKeptCopies(out);
    return result;
}

}  // namespace console
