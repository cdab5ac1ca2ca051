// Reloading a registry file by comparing it with the image last loaded:
// the records whose 80 bytes are those of a record the last load kept are
// taken as they were, without deciphering them or testing their plug-in
// file again, and only the others are decoded and judged.  What comes out
// is what a whole load with the last list held would give.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "plakor.h"
#include "kind_path_index.h"
#include "registry_file.h"
#include "shared_page.h"
#include "splice.h"
#include "sys_calls.h"

namespace plakor {

// One mark per record of an image: a 64-bit fingerprint of its 80 bytes
// with the low bit replaced by whether its load kept it.
using ImageMarks = std::vector<std::uint64_t>;
constexpr std::uint64_t kKeptMark = 1;

std::uint64_t RecordFingerprint(const unsigned char* record);
// The marks of count records at records, given their verdicts.
ImageMarks MarkImage(const unsigned char* records, std::size_t count,
                     const std::vector<RecordVerdict>& verdicts);

// What the last load left: its image's marks, the list it kept (in file
// order, the records whose marks are kept) and the index of that list's
// kind and path pairs.
struct PreviousLoad {
    const ImageMarks* marks = nullptr;
    const std::vector<TDllInfo>* list = nullptr;
    const KindPathIndex* pairs = nullptr;
    std::optional<bool> ids_ascending;  // of list, when known
    // The directory the records' plug-in paths are relative to.
    int plugin_dir = AT_FDCWD;
    // What the shared page told of the files that followed the one the
    // marks describe, when it told anything (null otherwise).
    const std::vector<ToldSplice>* told = nullptr;
};

struct ReloadedImage {
    std::vector<RecordVerdict> verdicts;  // one per record, as JudgeRecords gives
    std::vector<TDllInfo> records;        // the records with kOk, in file order
    ImageMarks marks;
    Splice splice;  // from the last list to the new one
    std::size_t decoded = 0;  // records deciphered (and judged) afresh
    std::optional<bool> ids_ascending;  // of records, when the last list's was known
};

// Judges count records at records (an image whose header is valid) against
// previous, whose marks must describe the file previous.list was loaded
// from; held records are the previous list, as LoadVerdicts takes them.
ReloadedImage ReloadImage(SysCalls& sys, const unsigned char* records, std::size_t count,
                          const CipherKeys& keys, const PreviousLoad& previous);

// Where a reload finds the bytes of the records it must decode.
class RecordBytes {
public:
    // The 80 bytes of record i, valid until the next call; null when they
    // cannot be had.
    virtual const unsigned char* Record(std::size_t i) = 0;

protected:
    ~RecordBytes() = default;
};

// ReloadImage for an image known by the fingerprints of its records
// (RecordFingerprint, one per record), asking bytes only for the records
// it decodes; nullopt when bytes has none to give.
std::optional<ReloadedImage> ReloadFingerprinted(SysCalls& sys, ImageMarks fingerprints,
                                                 RecordBytes& bytes, const CipherKeys& keys,
                                                 const PreviousLoad& previous);

// Records a reload reads at a time, about 64 KiB.
constexpr std::size_t kReloadBlockRecords = 819;

// ReloadFingerprinted of the open regular file fd, size bytes long, read
// through a buffer of block_records records that is used again for each
// block: every record is fingerprinted as it arrives, and only those that
// do not stand where a record previous kept with their fingerprint stood
// (counted from the start or from the end) are kept aside for decoding;
// any other record to decode is read again.  nullopt when the header is
// not valid, a read fails or comes short, or too many records changed for
// this to pay: then the file is to be read whole.
std::optional<ReloadedImage> ReloadFileInBlocks(SysCalls& sys, int fd, std::uint64_t size,
                                                const CipherKeys& keys,
                                                const PreviousLoad& previous,
                                                std::size_t block_records = kReloadBlockRecords);

// ReloadFingerprinted of the open regular file fd, size bytes long, whose
// image came of the one previous's marks describe by the splices steps, as
// the changes that made it told: only the records they spliced in and that
// are still there are read, the fingerprints of the others taken from the
// marks.  nullopt when the header does not agree with the splices, a read
// fails, or too many records were spliced in for this to pay.
std::optional<ReloadedImage> ReloadSpliced(SysCalls& sys, int fd, std::uint64_t size,
                                           const CipherKeys& keys, const PreviousLoad& previous,
                                           const std::vector<Splice>& steps);

}  // namespace plakor
