// The registry file image: pure encoding and decoding over bytes.
//
// The file is a 16-byte header and one 80-byte record per entry; see
// docs/file-format.md.  Nothing here touches a file: the loader, the
// saver, the console's check, the tests and the fuzzers share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plakor.h"

namespace plakor {

constexpr std::int32_t kRegistryMagic = 1612;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kRecordSize = 80;
constexpr std::size_t kPartSize = 36;  // one enciphered half of a path
constexpr int kMinFileId = 6000;
constexpr int kMaxFileId = 60000;
// The most records a file can hold, one per identifier, and so the size
// of the largest valid file.  Anything larger is judged by its header
// alone.
constexpr std::size_t kMaxRecords = kMaxFileId - kMinFileId + 1;
constexpr std::uint64_t kMaxImageSize = kHeaderSize + kRecordSize * kMaxRecords;

// The built-in cipher keys.
constexpr const char* kDefaultStringKey = "quarbendifol";
constexpr std::int32_t kDefaultIntKey = 527304816;
constexpr std::int32_t kDefaultCountKey = 918273645;

struct CipherKeys {
    std::string string_key = kDefaultStringKey;
    std::int32_t int_key = kDefaultIntKey;
    std::int32_t count_key = kDefaultCountKey;
};

// False when path holds a control byte (below 0x20, or 0x7F), which could
// forge a listing line or drive the operator's terminal.  Add and update
// refuse such paths.
bool PathIsPrintable(const char* path);

// Builds keys from the three settings' texts (null means unset, so the
// default).  False when a text is malformed: an empty string key, or an
// integer key that is not a whole decimal 32-bit integer.
bool ParseCipherKeys(const char* string_key, const char* int_key,
                     const char* count_key, CipherKeys* keys);

// Reads PLAKOR_STRING_KEY, PLAKOR_INT_KEY and PLAKOR_COUNT_KEY.
bool CipherKeysFromEnvironment(CipherKeys* keys);

enum class HeaderVerdict {
    kOk,
    kTooShort,       // fewer than 16 bytes
    kBadMagic,       // first word is not 1612
    kTooLarge,       // larger than any registry (kMaxImageSize)
    kBadLengthField, // length field differs from the file's size
    kBadCount,       // 16 + 80 * count differs from the file's size
    kBadCheck,       // check value is not count XOR length
};

enum class RecordVerdict {
    kOk,
    kBadKind,      // kind outside 0 to 2
    kBadId,        // identifier outside 6000 to 60000
    kBadPath,      // a part does not decipher or fit, or path too long
    kFileMissing,  // set by the loader: no regular file at the path
};

struct Header {
    HeaderVerdict verdict = HeaderVerdict::kTooShort;
    std::int32_t count = 0;  // records that follow, when verdict is kOk
};

struct DecodedRecord {
    TDllInfo info{};  // path is "" when it does not decipher
    RecordVerdict verdict = RecordVerdict::kOk;
};

struct DecodedImage {
    Header header;
    std::vector<DecodedRecord> records;
};

const char* HeaderVerdictText(HeaderVerdict verdict);
const char* RecordVerdictText(RecordVerdict verdict);

// Decodes the first 16 bytes of a file whose whole size is file_size.
Header DecodeHeader(const unsigned char* bytes, std::uint64_t file_size,
                    const CipherKeys& keys);
DecodedRecord DecodeRecord(const unsigned char* bytes, const CipherKeys& keys);
// Decodes a whole image; records are decoded only under a valid header.
DecodedImage DecodeImage(const unsigned char* bytes, std::size_t size,
                         const CipherKeys& keys);
// The same for bytes that may be only the start of a file of file_size
// bytes: a valid header implies that they are the whole file.
DecodedImage DecodeImage(const unsigned char* bytes, std::size_t size,
                         std::uint64_t file_size, const CipherKeys& keys);

void EncodeHeader(std::int32_t count, const CipherKeys& keys,
                  unsigned char* out);
// Encodes any record; a path must be NUL-terminated within its 32 bytes.
void EncodeRecord(const TDllInfo& info, const CipherKeys& keys,
                  unsigned char* out);
std::vector<unsigned char> EncodeImage(const TDllInfo* const* records,
                                       std::size_t count,
                                       const CipherKeys& keys);
std::vector<unsigned char> EncodeImage(const std::vector<TDllInfo>& records,
                                       const CipherKeys& keys);

}  // namespace plakor
