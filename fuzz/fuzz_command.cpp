// Operator command lines of arbitrary bytes, run with output buffers of
// several capacities against a registry with records of every kind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

using plakor_fuzz::Check;

// Durability is the crash test's business: here fsync only costs time.
extern "C" int fsync(int) { return 0; }

namespace {

constexpr unsigned char kCanary = 0xA5;

struct Outcome {
    int result = 0;
    size_t needed = 0;
    std::string text;  // what landed in the buffer, up to its NUL
};

bool HoldsStartingRecords() {
    std::vector<TDllInfo> starting = plakor_fuzz::StartingRecords();
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type)
        if (!plakor_fuzz::SameRecords(plakor_fuzz::ExportedRecords(type),
                                      plakor_fuzz::OfKind(starting, type)))
            return false;
    return true;
}

// The registry every run starts from, loaded from its file.  Only a
// command that changed the registry (and so its file) needs a new one.
void ResetRegistry() {
    static bool started = false;
    if (started && HoldsStartingRecords()) return;
    started = true;
    plakor_deinit();
    std::vector<unsigned char> image = plakor_fuzz::StartingImage();
    plakor_fuzz::WriteFile(plakor::kDataFile, image.data(), image.size());
    Check(plakor_init() == PLAKOR_OK, "plakor_init");
}

std::size_t RecordCount() {
    std::size_t n = 0;
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type)
        n += plakor_fuzz::ExportedRecords(type).size();
    return n;
}

// Runs the line into a buffer of exactly capacity bytes (null when
// with_buffer is false) and checks the bytes written against the bound.
Outcome RunBounded(const std::string& line, std::size_t capacity, bool with_buffer) {
    ResetRegistry();
    std::unique_ptr<unsigned char[]> buf;
    if (with_buffer && capacity > 0) {
        buf.reset(new unsigned char[capacity]);
        std::memset(buf.get(), kCanary, capacity);
    }
    char* out = with_buffer ? reinterpret_cast<char*>(buf.get()) : nullptr;
    char dummy = static_cast<char>(kCanary);
    if (with_buffer && capacity == 0) out = &dummy;
    Outcome o;
    o.needed = 12345;
    o.result = plakor_command_n(line.c_str(), out, capacity, &o.needed);
    Check(dummy == static_cast<char>(kCanary), "a zero-capacity buffer was written");
    if (buf == nullptr) return o;
    const char* text = reinterpret_cast<const char*>(buf.get());
    if (o.needed == 0) {
        for (std::size_t i = 1; i < capacity; ++i)
            Check(buf[i] == kCanary, "a command with no text wrote into the buffer");
        return o;
    }
    const void* nul = std::memchr(text, '\0', capacity);
    Check(nul != nullptr, "bounded text not NUL-terminated");
    o.text.assign(text, static_cast<const char*>(nul) - text);
    std::size_t expected = o.needed - 1 < capacity - 1 ? o.needed - 1 : capacity - 1;
    Check(o.text.size() == expected, "written length disagrees with needed");
    return o;
}

// Runs the line through plakor_command into a buffer of the documented size.
Outcome RunUnbounded(const std::string& line, std::size_t records_after) {
    ResetRegistry();
    std::size_t size = PLAKOR_LISTING_SIZE(records_after);
    if (size < PLAKOR_TEXT_MAX) size = PLAKOR_TEXT_MAX;
    std::unique_ptr<char[]> buf(new char[size]);
    buf[0] = '\0';
    Outcome o;
    o.result = plakor_command(line.c_str(), buf.get());
    Check(std::memchr(buf.get(), '\0', size) != nullptr, "unbounded text not terminated");
    o.text = buf.get();
    return o;
}

bool DocumentedResult(int result) {
    static const std::set<int> codes = {
        PLAKOR_OK,           ERR_INVALID_PARAM,    ERR_NOT_FOUND,
        ERR_FILE_NOT_EXIST,  ERR_ALREADY_EXISTS,   ERR_REGISTRY_FULL,
        ERR_OUT_OF_MEMORY,   ERR_INVALID_COMMAND};
    return codes.count(result) == 1;
}

// The registry's invariants, and the file saved (or left) agrees with it.
void CheckRegistry() {
    std::vector<unsigned char> bytes = plakor_fuzz::ReadFile(plakor::kDataFile);
    plakor::DecodedImage image =
        plakor::DecodeImage(bytes.data(), bytes.size(), plakor::CipherKeys());
    Check(image.header.verdict == plakor::HeaderVerdict::kOk, "saved file header");
    std::vector<TDllInfo> on_disk;
    for (const plakor::DecodedRecord& r : image.records) {
        Check(r.verdict == plakor::RecordVerdict::kOk, "saved record invalid");
        on_disk.push_back(r.info);
    }
    std::set<int> ids;
    std::set<std::pair<int, std::string>> pairs;
    for (int type = DLL_TYPE_VISION; type <= DLL_TYPE_ROBOT; ++type) {
        std::vector<TDllInfo> records = plakor_fuzz::ExportedRecords(type);
        Check(plakor_fuzz::SameRecords(records, plakor_fuzz::OfKind(on_disk, type)),
              "registry and file disagree");
        for (const TDllInfo& r : records) {
            plakor_fuzz::CheckRecord(r, type);
            Check(ids.insert(r.id).second, "identifier repeated");
            Check(pairs.emplace(r.type, r.filepath).second, "kind and path repeated");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    plakor_fuzz::MakePathArgumentsAbsolute(argc, argv);
    plakor_fuzz::EnterScratchDirectory(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::string line(bytes, strnlen(bytes, size));

    // The whole text, and the registry it leaves.
    // Far more than any text of this registry, so never the limit.
    Outcome full = RunBounded(line, 4096, true);
    if (!DocumentedResult(full.result))
        plakor_fuzz::Fail("undocumented result " + std::to_string(full.result));
    Check(full.needed == 0 || full.needed == full.text.size() + 1, "needed is not length + 1");
    std::size_t records = RecordCount();
    std::size_t bound = PLAKOR_LISTING_SIZE(records);
    Check(full.needed <= (bound > PLAKOR_TEXT_MAX ? bound : PLAKOR_TEXT_MAX),
          "text longer than documented");
    CheckRegistry();

    // Every other capacity gives the same result and a prefix of the text.
    const std::size_t capacities[] = {0, 1, 2, 17, PLAKOR_TEXT_MAX, full.needed};
    for (std::size_t capacity : capacities) {
        Outcome o = RunBounded(line, capacity, true);
        Check(o.result == full.result && o.needed == full.needed, "capacity changed the outcome");
        Check(full.text.compare(0, o.text.size(), o.text) == 0, "bounded text is no prefix");
    }
    Outcome null_out = RunBounded(line, 64, false);
    Check(null_out.result == full.result && null_out.needed == full.needed,
          "a null buffer changed the outcome");
    Check(RecordCount() == records, "a null buffer changed what the command did");

    Outcome unbounded = RunUnbounded(line, records);
    Check(unbounded.result == full.result, "plakor_command result differs");
    if (full.needed != 0) Check(unbounded.text == full.text, "plakor_command text differs");
    return 0;
}
