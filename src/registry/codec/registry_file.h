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
#include "support.h"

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

// Display names indexed by kind, all six characters wide.
constexpr const char* kTypeNames[] = {"vision", "motor ", "robot "};
// Shown for a kind outside 0 to 2, which the registry does not admit.
constexpr const char* kUnknownTypeName = "?     ";
// Whether type is one of the three kinds, 0 to 2.
inline bool ValidKind(int type) { return type >= DLL_TYPE_VISION && type <= DLL_TYPE_ROBOT; }
// kTypeNames[type], or kUnknownTypeName.
const char* TypeName(int type);

// The file's 32-bit words are little-endian.
std::int32_t LoadWord(const unsigned char* bytes);
void StoreWord(std::int32_t value, unsigned char* bytes);
// 16 + 80 * count: the size of a file of count records.
std::int64_t ImageSize(std::int64_t count);

// Builds keys from the three settings' texts (null means unset, so the
// default).  False when a text is malformed: an empty string key, or an
// integer key that is not a whole decimal 32-bit integer.
bool ParseCipherKeys(const char* string_key, const char* int_key,
                     const char* count_key, CipherKeys* keys);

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
    // Set by MarkDuplicates: an earlier record that loads has the same
    // identifier, or the same kind and path.
    kDuplicateId,
    kDuplicatePair,
};

struct Header {
    HeaderVerdict verdict = HeaderVerdict::kTooShort;
    std::int32_t count = 0;  // records that follow, when verdict is kOk
    // The deciphered fields, whatever the verdict (all 0 when too short).
    std::int32_t magic = 0;
    std::int32_t length_field = 0;
    std::int32_t count_field = 0;
    std::int32_t check_field = 0;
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
// Decodes 80-byte records, with the keys prepared once for many.
class RecordDecoder {
public:
    explicit RecordDecoder(const CipherKeys& keys);
    DecodedRecord Decode(const unsigned char* bytes) const;

private:
    IntKeyPrepared int_key_;
    StringKeyBytes string_key_;
    HalvesDecipher decipher_halves_ = halves_decipher();
    bool usable_;
};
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
// Turns into kDuplicateId or kDuplicatePair the kOk verdict of each
// record whose identifier, or kind and path, a record before it with a
// kOk verdict has: the list keeps its first record of each.  verdicts[i]
// is records[i]'s.
void MarkDuplicates(const std::vector<DecodedRecord>& records,
                    std::vector<RecordVerdict>* verdicts);

std::vector<unsigned char> EncodeImage(const TDllInfo* const* records,
                                       std::size_t count,
                                       const CipherKeys& keys);
std::vector<unsigned char> EncodeImage(const std::vector<TDllInfo>& records,
                                       const CipherKeys& keys);

}  // namespace plakor
