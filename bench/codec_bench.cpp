// The processor's share of a save and of a load: the registry file image
// of n records encoded (cipher and layout) and decoded, with no file; and
// the two ways a save makes the records a change did not touch, piece by
// piece as it writes them: read from the file they were last written to
// (SaveCopyPieces, one pread a piece from the page cache) or encoded
// again (SaveEncodePieces).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "registry_file.h"
#include "sizes.h"
#include "workspace.h"

namespace {

using bench::RecordCount;

// Records and keys are made before the loop, so the time covers encoding plus allocating and
// freeing the image, which lives for one pass.
void BM_EncodeImage(benchmark::State& state) {
    const int count = RecordCount(state);
    const std::vector<TDllInfo> records = bench::Records(count);
    const plakor::CipherKeys keys;
    for (auto _ : state) {
        std::vector<unsigned char> image = plakor::EncodeImage(records, keys);
        benchmark::DoNotOptimize(image.data());
    }
    // Each image is gone when its pass ends, so the byte count comes from RegistryFileSize(count).
    state.SetBytesProcessed(state.iterations() *
                            static_cast<long>(bench::RegistryFileSize(count)));
    state.SetComplexityN(count);
}

void BM_DecodeImage(benchmark::State& state) {
    const int count = RecordCount(state);
    const plakor::CipherKeys keys;
    const std::vector<unsigned char> image =
        plakor::EncodeImage(bench::Records(count), keys);
    for (auto _ : state) {
        // The result is built and destroyed within each pass, so releasing the decoded records is
        // timed too.
        plakor::DecodedImage decoded = plakor::DecodeImage(image.data(), image.size(), keys);
        benchmark::DoNotOptimize(decoded.records.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(image.size()));
    state.SetComplexityN(count);
}

// The records of an image deciphered one by one into the same place, and
// the same bytes only copied: what decoding costs beside reading memory.
void BM_DecodeRecords(benchmark::State& state) {
    const int count = RecordCount(state);
    const plakor::CipherKeys keys;
    const std::vector<unsigned char> image = plakor::EncodeImage(bench::Records(count), keys);
    const plakor::RecordDecoder decoder(keys);
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            // Record i starts kRecordSize * i bytes after the header: record 0 at kHeaderSize,
            // record 2 at kHeaderSize + 2 * kRecordSize. The loop must stop at the count the image
            // was encoded from.
            plakor::DecodedRecord record =
                decoder.Decode(image.data() + plakor::kHeaderSize + plakor::kRecordSize * i);
            benchmark::DoNotOptimize(record);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetComplexityN(count);
}

// Keeps the loop, offsets and item count of BM_DecodeRecords but replaces the decoder with memcpy,
// so the gap between the two rates is the cost of decoding.
void BM_CopyRecords(benchmark::State& state) {
    const int count = RecordCount(state);
    const std::vector<unsigned char> image =
        plakor::EncodeImage(bench::Records(count), plakor::CipherKeys());
    unsigned char record[plakor::kRecordSize];
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            std::memcpy(record, image.data() + plakor::kHeaderSize + plakor::kRecordSize * i,
                        sizeof record);
            // Without this the compiler could drop copies that the next one overwrites unread.
            benchmark::DoNotOptimize(record);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetComplexityN(count);
}

// The pieces a save writes the image in: as the writer's, whole records,
// near 256 KiB.
constexpr std::size_t kSavePiece = 3276 * plakor::kRecordSize;

void BM_SaveCopyPieces(benchmark::State& state) {
    const int count = RecordCount(state);
    bench::CaseDirectory dir;
    const int fd = dir.ok() && bench::WriteRegistryFile(count)
                       ? ::open("data/plakor.dat", O_RDONLY | O_CLOEXEC)
                       : -1;
    if (fd < 0) {
        state.SkipWithError("no registry file");
        return;
    }
    const std::size_t records = plakor::kRecordSize * static_cast<std::size_t>(count);
    std::vector<unsigned char> piece(std::min(records, kSavePiece));
    for (auto _ : state) {
        for (std::size_t at = 0; at < records; at += piece.size()) {
            const std::size_t n = std::min(piece.size(), records - at);
            if (::pread(fd, piece.data(), n, static_cast<off_t>(plakor::kHeaderSize + at)) !=
                static_cast<ssize_t>(n)) {
                state.SkipWithError("short read");
                break;
            }
            benchmark::DoNotOptimize(piece.data());
        }
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * static_cast<long>(records));
    state.SetComplexityN(count);
}

void BM_SaveEncodePieces(benchmark::State& state) {
    const int count = RecordCount(state);
    const std::vector<TDllInfo> list = bench::Records(count);
    const plakor::CipherKeys keys;
    const std::size_t per_piece = kSavePiece / plakor::kRecordSize;
    std::vector<unsigned char> piece(std::min(list.size(), per_piece) * plakor::kRecordSize);
    for (auto _ : state) {
        for (std::size_t first = 0; first < list.size(); first += per_piece) {
            const std::size_t end = std::min(list.size(), first + per_piece);
            for (std::size_t i = first; i < end; ++i)
                plakor::EncodeRecord(list[i], keys,
                                     piece.data() + plakor::kRecordSize * (i - first));
            benchmark::DoNotOptimize(piece.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(piece.size()) *
                            static_cast<long>((list.size() + per_piece - 1) / per_piece));
    state.SetComplexityN(count);
}

}  // namespace

BENCHMARK(BM_SaveCopyPieces)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_SaveEncodePieces)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_DecodeRecords)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_CopyRecords)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_EncodeImage)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_DecodeImage)->Apply(bench::AtRegistrySizes);
