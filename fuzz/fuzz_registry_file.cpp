// Arbitrary bytes as data/plakor.dat, loaded by plakor_init.
//
// The first input byte picks the mode.  Even: the rest of the input is
// the whole file.  Odd: the rest is a list of (offset, offset, value)
// triples, each replacing one byte in the records of a valid file of six
// records; the records no triple touched must all load.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "loader.h"

using plakor_fuzz::Check;
using Bytes = std::vector<unsigned char>;

// Durability is the crash test's business: here fsync only costs time.
extern "C" int fsync(int) { return 0; }

namespace {

struct Input {
    Bytes file;
    std::vector<bool> touched;  // by record of the starting file; empty when raw
};

Input MakeInput(const std::uint8_t* data, std::size_t size) {
    Input in;
    if (size == 0 || data[0] % 2 == 0) {
        if (size > 0) in.file.assign(data + 1, data + size);
        return in;
    }
    in.file = plakor_fuzz::StartingImage();
    std::size_t records = (in.file.size() - plakor::kHeaderSize) / plakor::kRecordSize;
    in.touched.assign(records, false);
    for (std::size_t i = 1; i + 3 <= size; i += 3) {
        std::size_t offset = (data[i] | data[i + 1] << 8) % (records * plakor::kRecordSize);
        in.file[plakor::kHeaderSize + offset] = data[i + 2];
        in.touched[offset / plakor::kRecordSize] = true;
    }
    return in;
}

void ClearDataDir() {
    for (const std::string& name : {std::string("plakor.dat")})
        std::remove(("data/" + name).c_str());
    for (int n = 1; n < 4; ++n)
        std::remove(("data/plakor.dat.kept-" + std::to_string(n)).c_str());
}

std::vector<TDllInfo> AllExported() {
    std::vector<TDllInfo> all;
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type) {
        std::vector<TDllInfo> some = plakor_fuzz::ExportedRecords(type);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

bool Contains(const std::vector<TDllInfo>& records, const TDllInfo& wanted) {
    for (const TDllInfo& r : records)
        if (std::memcmp(&r, &wanted, sizeof r) == 0) return true;
    return false;
}

// Whether a record of records has the identifier or the kind and path of
// wanted.
bool Claimed(const std::vector<TDllInfo>& records, const TDllInfo& wanted) {
    for (const TDllInfo& r : records)
        if (r.id == wanted.id ||
            (r.type == wanted.type && std::strcmp(r.filepath, wanted.filepath) == 0))
            return true;
    return false;
}

// What loading must keep: the valid records whose plug-in files exist,
// in file order, less those whose identifier or kind and path an earlier
// kept record has.  Also tells whether the file loads whole.
std::vector<TDllInfo> ExpectedRecords(const Bytes& file, bool* whole) {
    plakor::DecodedImage image =
        plakor::DecodeImage(file.data(), file.size(), plakor::CipherKeys());
    *whole = image.header.verdict == plakor::HeaderVerdict::kOk;
    std::vector<TDllInfo> kept;
    for (const plakor::DecodedRecord& r : image.records) {
        if (r.verdict == plakor::RecordVerdict::kOk && is_file_exist(r.info.filepath) &&
            !Claimed(kept, r.info))
            kept.push_back(r.info);
        else
            *whole = false;
    }
    return kept;
}

// The verdicts plakor-console --check prints keep exactly what loading
// must keep, in the same order.
void CheckVerdicts(const Bytes& file, const std::vector<TDllInfo>& expected) {
    plakor::DecodedImage image =
        plakor::DecodeImage(file.data(), file.size(), plakor::CipherKeys());
    std::vector<plakor::RecordVerdict> verdicts =
        plakor::JudgeRecords(plakor::PosixSysCalls(), image.records);
    std::vector<TDllInfo> passed;
    for (std::size_t i = 0; i < verdicts.size(); ++i)
        if (verdicts[i] == plakor::RecordVerdict::kOk) passed.push_back(image.records[i].info);
    bool same = passed.size() == expected.size();
    for (std::size_t i = 0; same && i < passed.size(); ++i)
        same = std::memcmp(&passed[i], &expected[i], sizeof(TDllInfo)) == 0;
    Check(same, "the verdicts of --check differ from what loading keeps");
}

// Loaded records are valid, and exactly the file's valid records.
void CheckLoaded(const std::vector<TDllInfo>& expected) {
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type) {
        std::vector<TDllInfo> loaded = plakor_fuzz::ExportedRecords(type);
        for (const TDllInfo& r : loaded) plakor_fuzz::CheckRecord(r, type);
        Check(plakor_fuzz::SameRecords(loaded, plakor_fuzz::OfKind(expected, type)),
              "loaded records differ from the file's valid records");
    }
}

// A change after the load: saved whole, and a file that did not load
// whole is kept aside byte for byte.
void CheckFirstSave(const Bytes& file, bool whole) {
    std::vector<TDllInfo> before = AllExported();
    std::set<int> ids;
    for (const TDllInfo& r : before) ids.insert(r.id);
    TDllInfo info{};
    info.type = DLL_TYPE_MOTOR;
    std::strcpy(info.filepath, "free.so");
    int result = add_dll_info(&info);
    if (result == ERR_ALREADY_EXISTS || result == ERR_REGISTRY_FULL) return;
    if (result != PLAKOR_OK) plakor_fuzz::Fail("add after load: " + std::to_string(result));
    Check(ids.count(info.id) == 0, "add reused a loaded identifier");

    bool saved_whole = false;
    std::vector<TDllInfo> saved = ExpectedRecords(plakor_fuzz::ReadFile(plakor::kDataFile),
                                                  &saved_whole);
    Check(saved_whole, "saved file does not load whole");
    std::vector<TDllInfo> now = AllExported();
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type)
        Check(plakor_fuzz::SameRecords(plakor_fuzz::OfKind(now, type),
                                       plakor_fuzz::OfKind(saved, type)),
              "saved file differs from the registry");

    std::string kept = std::string(plakor::kDataFile) + ".kept-1";
    bool any_kept = is_file_exist(kept.c_str()) != 0;
    Check(any_kept != whole, whole ? "a whole file was kept aside" : "a damaged file was lost");
    if (any_kept) Check(plakor_fuzz::ReadFile(kept) == file, "kept copy differs");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    plakor_fuzz::MakePathArgumentsAbsolute(argc, argv);
    plakor_fuzz::EnterScratchDirectory(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in = MakeInput(data, size);
    ClearDataDir();
    plakor_fuzz::WriteFile(plakor::kDataFile, in.file.data(), in.file.size());
    bool whole = false;
    std::vector<TDllInfo> expected = ExpectedRecords(in.file, &whole);
    CheckVerdicts(in.file, expected);

    Check(plakor_init() == PLAKOR_OK, "plakor_init");
    CheckLoaded(expected);
    std::vector<TDllInfo> starting = plakor_fuzz::StartingRecords();
    std::vector<TDllInfo> loaded = AllExported();
    // An untouched record loads, unless a record changed into one with its
    // identifier or its kind and path comes first.
    for (std::size_t i = 0; i < in.touched.size(); ++i)
        if (!in.touched[i])
            Check(Contains(loaded, starting[i]) || Claimed(loaded, starting[i]),
                  "an untouched record was lost");
    CheckFirstSave(in.file, whole);
    plakor_deinit();
    return 0;
}
