// The processor's share of a save and of a load: the registry file image
// of n records encoded (cipher and layout) and decoded, with no file.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "registry_file.h"
#include "sizes.h"
#include "workspace.h"

namespace {

using bench::RecordCount;

void BM_EncodeImage(benchmark::State& state) {
    const int count = RecordCount(state);
    const std::vector<TDllInfo> records = bench::Records(count);
    const plakor::CipherKeys keys;
    for (auto _ : state) {
        std::vector<unsigned char> image = plakor::EncodeImage(records, keys);
        benchmark::DoNotOptimize(image.data());
    }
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
            plakor::DecodedRecord record =
                decoder.Decode(image.data() + plakor::kHeaderSize + plakor::kRecordSize * i);
            benchmark::DoNotOptimize(record);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetComplexityN(count);
}

void BM_CopyRecords(benchmark::State& state) {
    const int count = RecordCount(state);
    const std::vector<unsigned char> image =
        plakor::EncodeImage(bench::Records(count), plakor::CipherKeys());
    unsigned char record[plakor::kRecordSize];
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            std::memcpy(record, image.data() + plakor::kHeaderSize + plakor::kRecordSize * i,
                        sizeof record);
            benchmark::DoNotOptimize(record);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetComplexityN(count);
}

}  // namespace

BENCHMARK(BM_DecodeRecords)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_CopyRecords)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_EncodeImage)->Apply(bench::AtRegistrySizes);
BENCHMARK(BM_DecodeImage)->Apply(bench::AtRegistrySizes);
