#include "registry_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "id_lookup.h"
#include "kind_path_index.h"
#include "support.h"

namespace plakor {

namespace {

bool ParseIntKey(const char* text, std::int32_t* key) {
    if (text == nullptr) return true;  // unset: keep the default
    if (get_str_type(text, 0) != 1) return false;
    *key = static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
    return true;
}

}  // namespace

const char* TypeName(int type) {
    return ValidKind(type) ? kTypeNames[type] : kUnknownTypeName;
}

std::int32_t LoadWord(const unsigned char* p) {
    std::uint32_t v = static_cast<std::uint32_t>(p[0]) |
                      static_cast<std::uint32_t>(p[1]) << 8 |
                      static_cast<std::uint32_t>(p[2]) << 16 |
                      static_cast<std::uint32_t>(p[3]) << 24;
    return static_cast<std::int32_t>(v);
}

void StoreWord(std::int32_t value, unsigned char* p) {
    std::uint32_t v = static_cast<std::uint32_t>(value);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

std::int64_t ImageSize(std::int64_t count) {
    return static_cast<std::int64_t>(kHeaderSize) +
           count * static_cast<std::int64_t>(kRecordSize);
}

bool ParseCipherKeys(const char* string_key, const char* int_key,
                     const char* count_key, CipherKeys* keys) {
    CipherKeys parsed;
    if (string_key != nullptr) {
        if (string_key[0] == '\0') return false;
        parsed.string_key = string_key;
    }
    if (!ParseIntKey(int_key, &parsed.int_key)) return false;
    if (!ParseIntKey(count_key, &parsed.count_key)) return false;
    *keys = parsed;
    return true;
}

const char* HeaderVerdictText(HeaderVerdict verdict) {
    switch (verdict) {
        case HeaderVerdict::kOk: return "valid";
        case HeaderVerdict::kTooShort: return "shorter than the 16-byte header";
        case HeaderVerdict::kBadMagic: return "magic number is not 1612";
        case HeaderVerdict::kTooLarge:
            static_assert(kMaxImageSize == 4320096, "the text below gives the bound");
            return "larger than the largest registry file (4320096 bytes)";
        case HeaderVerdict::kBadLengthField:
            return "length field differs from the file's size";
        case HeaderVerdict::kBadCount:
            return "record count does not match the file's size";
        case HeaderVerdict::kBadCheck: return "check value does not match";
    }
    return "unknown";
}

const char* RecordVerdictText(RecordVerdict verdict) {
    switch (verdict) {
        case RecordVerdict::kOk: return "loads";
        case RecordVerdict::kBadKind: return "dropped: kind out of range";
        case RecordVerdict::kBadId: return "dropped: identifier out of range";
        case RecordVerdict::kBadPath: return "dropped: path does not fit";
        case RecordVerdict::kFileMissing: return "dropped: plug-in file missing";
        case RecordVerdict::kDuplicateId:
            return "dropped: an earlier record has this identifier";
        case RecordVerdict::kDuplicatePair:
            return "dropped: an earlier record has this kind and path";
    }
    return "unknown";
}

Header DecodeHeader(const unsigned char* bytes, std::uint64_t file_size,
                    const CipherKeys& keys) {
    Header header;
    if (file_size < kHeaderSize) return header;
    header.magic = LoadWord(bytes);
    header.length_field = decrypt_int(LoadWord(bytes + 4), keys.int_key);
    header.count_field = decrypt_int(LoadWord(bytes + 8), keys.count_key);
    header.check_field = decrypt_int(LoadWord(bytes + 12), keys.int_key);
    const std::int32_t length = header.length_field;
    const std::int32_t count = header.count_field;
    const std::int64_t expected = ImageSize(count);
    if (header.magic != kRegistryMagic) {
        header.verdict = HeaderVerdict::kBadMagic;
    } else if (file_size > kMaxImageSize) {
        header.verdict = HeaderVerdict::kTooLarge;
    } else if (length < 0 || static_cast<std::uint64_t>(length) != file_size) {
        header.verdict = HeaderVerdict::kBadLengthField;
    } else if (count < 0 || static_cast<std::uint64_t>(expected) != file_size) {
        header.verdict = HeaderVerdict::kBadCount;
    } else if (header.check_field != (count ^ length)) {
        header.verdict = HeaderVerdict::kBadCheck;
    } else {
        header.verdict = HeaderVerdict::kOk;
        header.count = count;
    }
    return header;
}

RecordDecoder::RecordDecoder(const CipherKeys& keys) : int_key_(prepare_int_key(keys.int_key)) {
    // An empty key deciphers nothing: every path is then out of fit.
    usable_ = prepare_string_key(keys.string_key.c_str(), &string_key_);
}

DecodedRecord RecordDecoder::Decode(const unsigned char* bytes) const {
    DecodedRecord record;
    record.info.type = decrypt_int_prepared(LoadWord(bytes + 72), int_key_);
    record.info.id = decrypt_int_prepared(LoadWord(bytes + 76), int_key_);
    const bool path_fits =
        usable_ && decipher_halves_(record.info.filepath, sizeof record.info.filepath,
                                           reinterpret_cast<const char*>(bytes), kPartSize,
                                           string_key_);
    if (!ValidKind(record.info.type))
        record.verdict = RecordVerdict::kBadKind;
    else if (record.info.id < kMinFileId || record.info.id > kMaxFileId)
        record.verdict = RecordVerdict::kBadId;
    else if (!path_fits || record.info.filepath[0] == '\0')
        record.verdict = RecordVerdict::kBadPath;
    return record;
}

DecodedImage DecodeImage(const unsigned char* bytes, std::size_t size,
                         const CipherKeys& keys) {
    return DecodeImage(bytes, size, size, keys);
}

DecodedImage DecodeImage(const unsigned char* bytes, std::size_t size,
                         std::uint64_t file_size, const CipherKeys& keys) {
    DecodedImage image;
    if (size < kHeaderSize) file_size = size;  // nothing beyond what is there
    image.header = DecodeHeader(bytes, file_size, keys);
    if (image.header.verdict != HeaderVerdict::kOk) return image;
    // A valid header bounds the file by kMaxImageSize, and the reader reads
    // such a file whole; a partial one is never decoded.
    if (size != file_size) {
        image.header.verdict = HeaderVerdict::kBadLengthField;
        return image;
    }
    image.records.reserve(static_cast<std::size_t>(image.header.count));
    const RecordDecoder decoder(keys);
    for (std::int32_t i = 0; i < image.header.count; ++i)
        image.records.push_back(decoder.Decode(bytes + kHeaderSize + kRecordSize * i));
    return image;
}

void EncodeHeader(std::int32_t count, const CipherKeys& keys,
                  unsigned char* out) {
    std::int32_t length = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(ImageSize(count)));
    StoreWord(kRegistryMagic, out);
    StoreWord(encrypt_int(length, keys.int_key), out + 4);
    StoreWord(encrypt_int(count, keys.count_key), out + 8);
    StoreWord(encrypt_int(count ^ length, keys.int_key), out + 12);
}

void EncodeRecord(const TDllInfo& info, const CipherKeys& keys,
                  unsigned char* out) {
    std::memset(out, 0, kRecordSize);
    std::size_t n = strnlen(info.filepath, sizeof info.filepath - 1);
    std::size_t half = n / 2;
    char first[32] = {0};
    char second[32] = {0};
    std::memcpy(first, info.filepath, half);
    std::memcpy(second, info.filepath + half, n - half);
    encrypt_str(reinterpret_cast<char*>(out), first, keys.string_key.c_str());
    encrypt_str(reinterpret_cast<char*>(out + kPartSize), second,
                keys.string_key.c_str());
    StoreWord(encrypt_int(info.type, keys.int_key), out + 72);
    StoreWord(encrypt_int(info.id, keys.int_key), out + 76);
}

void MarkDuplicates(const std::vector<DecodedRecord>& records,
                    std::vector<RecordVerdict>* verdicts) {
    TakenIds ids;
    std::vector<TDllInfo> kept;
    kept.reserve(records.size());  // the index refers to kept's records
    KindPathIndex pairs;
    pairs.Rebuild(kept.data(), 0);
    for (std::size_t i = 0; i < records.size(); ++i) {
        RecordVerdict& verdict = (*verdicts)[i];
        if (verdict != RecordVerdict::kOk) continue;
        const TDllInfo& record = records[i].info;
        if (ids.Has(record.id)) {
            verdict = RecordVerdict::kDuplicateId;
        } else if (pairs.Find(kept.data(), record) != KindPathIndex::kNone) {
            verdict = RecordVerdict::kDuplicatePair;
        } else {
            ids.Take(record.id);
            kept.push_back(record);
            pairs.Replace(kept.data(), kept.size() - 1, kept.data(), kept.size() - 1, 0, 1);
        }
    }
}

std::vector<unsigned char> EncodeImage(const TDllInfo* const* records,
                                       std::size_t count,
                                       const CipherKeys& keys) {
    std::vector<unsigned char> image(kHeaderSize + kRecordSize * count);
    EncodeHeader(static_cast<std::int32_t>(count), keys, image.data());
    for (std::size_t i = 0; i < count; ++i)
        EncodeRecord(*records[i], keys,
                     image.data() + kHeaderSize + kRecordSize * i);
    return image;
}

std::vector<unsigned char> EncodeImage(const std::vector<TDllInfo>& records,
                                       const CipherKeys& keys) {
    std::vector<const TDllInfo*> pointers;
    pointers.reserve(records.size());
    for (const TDllInfo& info : records) pointers.push_back(&info);
    return EncodeImage(pointers.data(), pointers.size(), keys);
}

}  // namespace plakor
