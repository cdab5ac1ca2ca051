// Writes the registry file fuzzer's seeds: valid and damaged files made
// with the project's own encoder, in both of the fuzzer's input modes.
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

void WriteSeed(const std::string& dir, const std::string& name, unsigned char mode,
               const Bytes& body) {
    Bytes seed(1, mode);
    seed.insert(seed.end(), body.begin(), body.end());
    plakor_fuzz::WriteFile(dir + "/" + name, seed.data(), seed.size());
}

Bytes Image(const std::vector<TDllInfo>& records) {
    return plakor::EncodeImage(records, plakor::CipherKeys());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<TDllInfo> records = plakor_fuzz::StartingRecords();
    Bytes valid = Image(records);
    WriteSeed(dir, "valid", 0, valid);
    WriteSeed(dir, "empty", 0, Image({}));
    WriteSeed(dir, "short", 0, Bytes(valid.begin(), valid.end() - 1));

    std::vector<TDllInfo> odd = records;
    odd[1].id = 5999;                                   // outside the identifiers
    odd[2].type = 3;                                    // outside the kinds
    std::snprintf(odd[3].filepath, sizeof odd[3].filepath, "gone.so");  // no such file
    odd.push_back(records[0]);                          // a repeated record
    WriteSeed(dir, "skipped-records", 0, Image(odd));

    // Mutation mode: one byte in the second record's kind, one in a path.
    const std::size_t kind_of_second = plakor::kRecordSize + 72;
    WriteSeed(dir, "mutate-kind", 1,
              {static_cast<unsigned char>(kind_of_second & 0xff),
               static_cast<unsigned char>(kind_of_second >> 8), 0x41});
    WriteSeed(dir, "mutate-path", 1, {3, 0, 0x30, 40, 0, 0x00});
    return 0;
}
