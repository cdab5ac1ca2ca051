#include "reload.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "id_lookup.h"
#include "plugin_check.h"

// Inlined whole, so that the library needs only the header to build and
// nothing of libxxhash to run.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace plakor {

namespace {

// How the new image lines up with the last: its first `prefix` and last
// `suffix` records are those of the last image, all kept, so they are the
// first and last records of the last list.
struct Alignment {
    std::size_t prefix = 0;
    std::size_t suffix = 0;
};

Alignment Align(const ImageMarks& before, const ImageMarks& after, std::size_t list_size) {
    Alignment a;
    const std::size_t common = std::min(before.size(), after.size());
    while (a.prefix < common && before[a.prefix] == (after[a.prefix] | kKeptMark)) ++a.prefix;
    while (a.suffix < common - a.prefix &&
           before[before.size() - 1 - a.suffix] == (after[after.size() - 1 - a.suffix] | kKeptMark))
        ++a.suffix;
    // Marks that do not describe the list: nothing is taken from it.
    std::size_t kept = 0;
    for (std::uint64_t mark : before) kept += mark & kKeptMark;
    if (kept != list_size) a = Alignment();
    return a;
}

// The last list's position of each kept record of the last image between
// the prefix and the suffix, by fingerprint.
std::unordered_map<std::uint64_t, std::size_t> KnownBetween(const ImageMarks& before,
                                                            const Alignment& a) {
    std::unordered_map<std::uint64_t, std::size_t> known;
    std::size_t position = a.prefix;
    for (std::size_t j = a.prefix; j < before.size() - a.suffix; ++j)
        if (before[j] & kKeptMark) known.emplace(before[j] & ~kKeptMark, position++);
    return known;
}

// The duplicate test of MarkDuplicates for the records between the
// prefix and the suffix, whose earlier records are the prefix's (the last
// list's first `prefix`) and those kept before them in the middle.
class MiddleDuplicates {
public:
    MiddleDuplicates(const PreviousLoad& previous, IdPositions* ids, std::size_t prefix,
                     std::size_t middle)
        : previous_(previous), ids_(ids), prefix_(prefix) {
        kept_.reserve(middle);  // the index refers to kept_'s records
        pairs_.Rebuild(kept_.data(), 0);
    }

    RecordVerdict Judge(const TDllInfo& record) {
        if (taken_.Has(record.id) || InPrefix(ids_->Find(record.id)))
            return RecordVerdict::kDuplicateId;
        if (pairs_.Find(kept_.data(), record) != KindPathIndex::kNone ||
            InPrefix(previous_.pairs->Find(previous_.list->data(), record)))
            return RecordVerdict::kDuplicatePair;
        taken_.Take(record.id);
        kept_.push_back(record);
        pairs_.Replace(kept_.data(), kept_.size() - 1, kept_.data(), kept_.size() - 1, 0, 1);
        return RecordVerdict::kOk;
    }
    const std::vector<TDllInfo>& kept() const { return kept_; }

private:
    bool InPrefix(std::size_t position) const {
        return position != KindPathIndex::kNone && position < prefix_;
    }

    const PreviousLoad& previous_;
    IdPositions* ids_;
    std::size_t prefix_;
    TakenIds taken_;
    std::vector<TDllInfo> kept_;
    KindPathIndex pairs_;
};

class BytesInMemory final : public RecordBytes {
public:
    explicit BytesInMemory(const unsigned char* records) : records_(records) {}
    const unsigned char* Record(std::size_t i) override { return records_ + kRecordSize * i; }

private:
    const unsigned char* records_;
};

// The records of an image read a block at a time that a reload may have
// to decode: those kept aside as they were read, any other read again.
class BlockRecords final : public RecordBytes {
public:
    BlockRecords(SysCalls& sys, int fd) : sys_(sys), fd_(fd) {}

    void Keep(std::size_t i, const unsigned char* record) {
        at_.push_back(i);
        bytes_.insert(bytes_.end(), record, record + kRecordSize);
    }
    std::size_t kept() const { return at_.size(); }

    const unsigned char* Record(std::size_t i) override {
        auto at = std::lower_bound(at_.begin(), at_.end(), i);
        if (at != at_.end() && *at == i)
            return bytes_.data() + kRecordSize * static_cast<std::size_t>(at - at_.begin());
        return ReadFullyAt(sys_, fd_, record_, kRecordSize, kHeaderSize + kRecordSize * i)
                   ? record_
                   : nullptr;
    }

private:
    SysCalls& sys_;
    int fd_;
    std::vector<std::size_t> at_;  // rising
    std::vector<unsigned char> bytes_;
    unsigned char record_[kRecordSize];
};

// Whether record i of count, whose fingerprint is fingerprint, stands where
// a record with that fingerprint stood in before, and was kept.
bool StandsAsBefore(const ImageMarks& before, std::size_t i, std::size_t count,
                    std::uint64_t fingerprint) {
    const std::uint64_t kept = fingerprint | kKeptMark;
    if (i < before.size() && before[i] == kept) return true;
    const std::size_t from_end = count - i;  // 1 for the last record
    return from_end <= before.size() && before[before.size() - from_end] == kept;
}

// Beyond this many records kept aside, reading the file whole costs less.
std::size_t MostKeptAside(std::size_t count) { return count / 8 + 64; }

}  // namespace

std::uint64_t RecordFingerprint(const unsigned char* record) {
    return XXH3_64bits(record, kRecordSize) & ~kKeptMark;
}

ImageMarks MarkImage(const unsigned char* records, std::size_t count,
                     const std::vector<RecordVerdict>& verdicts) {
    ImageMarks marks(count);
    for (std::size_t i = 0; i < count; ++i)
        marks[i] = RecordFingerprint(records + kRecordSize * i) |
                   (verdicts[i] == RecordVerdict::kOk ? kKeptMark : 0);
    return marks;
}

ReloadedImage ReloadImage(SysCalls& sys, const unsigned char* records, std::size_t count,
                          const CipherKeys& keys, const PreviousLoad& previous) {
    ImageMarks fingerprints;
    fingerprints.reserve(count);  // filled once, with no zeroing pass first
    for (std::size_t i = 0; i < count; ++i)
        fingerprints.push_back(RecordFingerprint(records + kRecordSize * i));
    BytesInMemory bytes(records);
    return *ReloadFingerprinted(sys, std::move(fingerprints), bytes, keys, previous);
}

std::optional<ReloadedImage> ReloadFingerprinted(SysCalls& sys, ImageMarks fingerprints,
                                                 RecordBytes& bytes, const CipherKeys& keys,
                                                 const PreviousLoad& previous) {
    const ImageMarks& before = *previous.marks;
    const std::vector<TDllInfo>& list = *previous.list;
    const std::size_t count = fingerprints.size();
    ReloadedImage out;
    out.marks = std::move(fingerprints);
    const Alignment a = Align(before, out.marks, list.size());
    const std::size_t middle_end = count - a.suffix;
    const std::size_t list_suffix = list.size() - a.suffix;  // first list record of the suffix

    // Between prefix and suffix: records the last load kept are taken from
    // its list; the rest are decoded and judged as a whole load would.
    const auto known = KnownBetween(before, a);
    std::vector<const TDllInfo*> taken(middle_end - a.prefix, nullptr);
    std::vector<DecodedRecord> fresh;
    std::vector<std::size_t> fresh_at;
    const RecordDecoder decoder(keys);
    for (std::size_t i = a.prefix; i < middle_end; ++i) {
        auto at = known.find(out.marks[i]);
        if (at != known.end()) {
            taken[i - a.prefix] = &list[at->second];
        } else {
            const unsigned char* record = bytes.Record(i);
            if (record == nullptr) return std::nullopt;
            fresh.push_back(decoder.Decode(record));
            fresh_at.push_back(i);
        }
    }
    out.decoded = fresh.size();
    out.verdicts.assign(count, RecordVerdict::kOk);
    std::vector<DecodedRecord> middle(middle_end - a.prefix);
    if (!fresh.empty()) {
        std::vector<RecordVerdict> verdicts =
            LoadVerdicts(sys, previous.plugin_dir, fresh, &list, 0, previous.ids_ascending);
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            middle[fresh_at[k] - a.prefix] = fresh[k];
            middle[fresh_at[k] - a.prefix].verdict = verdicts[k];
        }
    }
    for (std::size_t k = 0; k < taken.size(); ++k)
        if (taken[k] != nullptr) middle[k].info = *taken[k];

    IdPositions ids(list, previous.ids_ascending);
    MiddleDuplicates duplicates(previous, &ids, a.prefix, middle.size());
    for (std::size_t k = 0; k < middle.size(); ++k) {
        RecordVerdict& verdict = out.verdicts[a.prefix + k];
        verdict = middle[k].verdict;
        if (verdict == RecordVerdict::kOk) verdict = duplicates.Judge(middle[k].info);
    }
    // A suffix record was kept after the last middle, so only a record now
    // kept in the middle can repeat it: its identifier first, as
    // MarkDuplicates tests.
    const std::vector<TDllInfo>& kept = duplicates.kept();
    auto suffix_verdict = [&](std::size_t position) -> RecordVerdict* {
        if (position == KindPathIndex::kNone || position < list_suffix) return nullptr;
        return &out.verdicts[middle_end + (position - list_suffix)];
    };
    for (const TDllInfo& record : kept)
        if (RecordVerdict* v = suffix_verdict(ids.Find(record.id)))
            *v = RecordVerdict::kDuplicateId;
    for (const TDllInfo& record : kept)
        if (RecordVerdict* v = suffix_verdict(previous.pairs->Find(list.data(), record)))
            if (*v == RecordVerdict::kOk) *v = RecordVerdict::kDuplicatePair;

    out.records.reserve(a.prefix + kept.size() + a.suffix);
    out.records.insert(out.records.end(), list.begin(), list.begin() + a.prefix);
    out.records.insert(out.records.end(), kept.begin(), kept.end());
    // The suffix in runs of records still kept, each copied at once.
    for (std::size_t j = 0; j < a.suffix;) {
        std::size_t run = j;
        while (run < a.suffix && out.verdicts[middle_end + run] == RecordVerdict::kOk) ++run;
        out.records.insert(out.records.end(),
                           list.begin() + static_cast<std::ptrdiff_t>(list_suffix + j),
                           list.begin() + static_cast<std::ptrdiff_t>(list_suffix + run));
        if (run < a.suffix) out.splice.exact = false;
        j = run + 1;
    }
    // The records before and after the middle keep the last list's order,
    // so only where the middle joins them needs looking at.
    if (previous.ids_ascending == true) {
        const std::size_t from = a.prefix == 0 ? 0 : a.prefix - 1;
        const std::size_t to = std::min(out.records.size(), a.prefix + kept.size() + 1);
        const auto join_begin = out.records.begin() + static_cast<std::ptrdiff_t>(from);
        const auto join_end = out.records.begin() + static_cast<std::ptrdiff_t>(to);
        out.ids_ascending =
            std::adjacent_find(join_begin, join_end, [](const TDllInfo& a, const TDllInfo& b) {
                return b.id <= a.id;
            }) == join_end;
    }
    out.splice.first = a.prefix;
    out.splice.removed = list_suffix - a.prefix;
    out.splice.inserted = kept.size();
    for (std::size_t i = 0; i < count; ++i)
        if (out.verdicts[i] == RecordVerdict::kOk) out.marks[i] |= kKeptMark;
    return out;
}

std::optional<ReloadedImage> ReloadFileInBlocks(SysCalls& sys, int fd, std::uint64_t size,
                                                const CipherKeys& keys,
                                                const PreviousLoad& previous,
                                                std::size_t block_records) {
    unsigned char header[kHeaderSize];
    if (block_records == 0 || size > kMaxImageSize ||
        !ReadFullyAt(sys, fd, header, kHeaderSize, 0))
        return std::nullopt;
    const Header h = DecodeHeader(header, size, keys);
    if (h.verdict != HeaderVerdict::kOk) return std::nullopt;
    const std::size_t count = static_cast<std::size_t>(h.count);
    const ImageMarks& before = *previous.marks;
    ImageMarks fingerprints;
    fingerprints.reserve(count);
    BlockRecords changed(sys, fd);
    std::vector<unsigned char> block(kRecordSize *
                                     std::min(block_records, std::max<std::size_t>(count, 1)));
    for (std::size_t first = 0; first < count; first += block_records) {
        const std::size_t n = std::min(block_records, count - first);
        if (!ReadFullyAt(sys, fd, block.data(), kRecordSize * n,
                         kHeaderSize + kRecordSize * first))
            return std::nullopt;
        for (std::size_t k = 0; k < n; ++k) {
            const unsigned char* record = block.data() + kRecordSize * k;
            const std::uint64_t fingerprint = RecordFingerprint(record);
            fingerprints.push_back(fingerprint);
            if (StandsAsBefore(before, first + k, count, fingerprint)) continue;
            if (changed.kept() == MostKeptAside(count)) return std::nullopt;
            changed.Keep(first + k, record);
        }
    }
    return ReloadFingerprinted(sys, std::move(fingerprints), changed, keys, previous);
}

std::optional<ReloadedImage> ReloadSpliced(SysCalls& sys, int fd, std::uint64_t size,
                                           const CipherKeys& keys, const PreviousLoad& previous,
                                           const std::vector<Splice>& steps) {
    const ImageMarks& before = *previous.marks;
    constexpr std::size_t kSplicedIn = SIZE_MAX;
    // Where each record of the new image was in the last one, or kSplicedIn.
    std::vector<std::size_t> origin(before.size());
    for (std::size_t i = 0; i < origin.size(); ++i) origin[i] = i;
    std::size_t spliced_in = 0;
    for (const Splice& step : steps) {
        if (step.first + step.removed > origin.size()) return std::nullopt;
        const auto at = origin.begin() + static_cast<std::ptrdiff_t>(step.first);
        origin.insert(origin.erase(at, at + static_cast<std::ptrdiff_t>(step.removed)),
                      step.inserted, kSplicedIn);
        spliced_in += step.inserted;
    }
    const std::size_t count = origin.size();
    unsigned char header[kHeaderSize];
    if (size > kMaxImageSize || spliced_in > MostKeptAside(count) ||
        !ReadFullyAt(sys, fd, header, kHeaderSize, 0))
        return std::nullopt;
    const Header h = DecodeHeader(header, size, keys);
    if (h.verdict != HeaderVerdict::kOk || static_cast<std::size_t>(h.count) != count)
        return std::nullopt;
    ImageMarks fingerprints(count);
    BlockRecords changed(sys, fd);
    std::vector<unsigned char> run;
    for (std::size_t i = 0; i < count;) {
        if (origin[i] != kSplicedIn) {
            fingerprints[i] = before[origin[i]] & ~kKeptMark;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < count && origin[end] == kSplicedIn) ++end;
        run.resize(kRecordSize * (end - i));
        if (!ReadFullyAt(sys, fd, run.data(), run.size(), kHeaderSize + kRecordSize * i))
            return std::nullopt;
        for (std::size_t k = i; k < end; ++k) {
            const unsigned char* record = run.data() + kRecordSize * (k - i);
            fingerprints[k] = RecordFingerprint(record);
            changed.Keep(k, record);
        }
        i = end;
    }
    return ReloadFingerprinted(sys, std::move(fingerprints), changed, keys, previous);
}

}  // namespace plakor
