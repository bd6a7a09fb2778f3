// package_diff.h - what changed between two packages, and the SHA-256 of entry data.
//
// Two packages hold the same content when every entry name has the same data in
// both. Names are compared as the edit compares them ('/' equal to '\', ASCII
// letters without regard to case), and of a name a package holds more than once
// only the last entry counts: it is the one extraction leaves on disk, and the one
// --cat shows. How the data is stored (zlib at any level, or plain) does not count.
#ifndef QUILLO_PACKAGE_DIFF_H_
#define QUILLO_PACKAGE_DIFF_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "status.h"

// What happened to one entry name between an older and a newer package.
enum class PckChange {
  kAdded,     // only the newer package holds the name
  kModified,  // both hold it, with other data (or under another spelling of the name)
  kDeleted,   // only the older package holds it
};

// No entry on that side.
inline constexpr size_t kPckNoEntry = static_cast<size_t>(-1);

struct PckDifference {
  PckChange change = PckChange::kModified;
  // Positions in the packages' entries(): `older` for kModified and kDeleted,
  // `newer` for kAdded and kModified; kPckNoEntry otherwise.
  size_t older = kPckNoEntry;
  size_t newer = kPckNoEntry;
  // kModified only: the data of that side had to be read and could not be read
  // whole (ReadEntry failed, or its stream ended before dataSize bytes), so the
  // two cannot be shown to be equal. `damage` then names the entry and says why
  // (the first damaged side's reason).
  bool olderDamaged = false;
  bool newerDamaged = false;
  PckFailure damage;
};

struct PckDiffResult {
  // The differences: the names of the newer package in its table order (kAdded and
  // kModified, each where its counting entry stands), then the kDeleted names in
  // the older package's table order.
  std::vector<PckDifference> differences;
  uint64_t pairs = 0;    // names that both packages hold (and the filter takes)
  uint64_t decoded = 0;  // of those, the pairs whose data had to be decoded
};

// Which names to compare (given the entry's name; a pair is compared when either
// spelling is taken). Null: every name.
using PckNameFilter = std::function<bool(std::u16string_view name)>;

// Compares two open packages, `older` and `newer` (two objects; they may be the same
// file). A pair of entries of one name is decided without decoding wherever the
// records and stored bytes can decide it: other dataSize, or another spelling of
// the name: modified; the same storedSize and the same stored bytes: the same data.
// Only the other pairs (the same data stored at another level or plain, or
// changed data of the same size) are decoded, both sides on the library's worker
// threads, and their data compared. The stored bytes are compared a megabyte at a
// time, so memory stays bounded by the decoding (PckEntryReader's budget, twice).
//
// Returns kSuccess with *result filled; a damaged entry is no failure of the
// comparison (see PckDifference). kFileOpenError when either package is not open;
// kFileOperationError when memory runs out (failure, when given, says so). Prints
// nothing; nothing is thrown. The packages' failure() is left as their reads leave it.
[[nodiscard]] PckStatus PckDiffPackages(PckArchive* older, PckArchive* newer,
                                        const PckNameFilter& filter, PckDiffResult* result,
                                        PckFailure* failure = nullptr);

// A SHA-256 digest.
using PckDigest = std::array<uint8_t, 32>;

// The SHA-256 of `size` bytes at `data`, from the system's cryptographic library
// (never a hash of the library's own). False only when that library fails.
[[nodiscard]] bool PckSha256(const uint8_t* data, size_t size, PckDigest* digest);

// The digest in lower-case hex, 64 characters.
std::string PckDigestHex(const PckDigest& digest);

// Decodes the entries of the open `archive` at the positions `chosen` of its
// entries(), in the order given, on the library's worker threads (PckEntryReader),
// and calls `each` for each on the calling thread, in that order, with its position
// and the SHA-256 of its data; or with a null digest and `damage` saying why (the
// entry's name and the reason) when the entry is damaged (what ReadEntry reports,
// or a stream that ends before dataSize bytes) or the hash cannot be made. An
// exception from `each` is passed on.
using PckHashVisitor =
    std::function<void(size_t index, const PckDigest* digest, const PckFailure& damage)>;
void PckHashEntries(PckArchive* archive, std::vector<size_t> chosen, const PckHashVisitor& each);

#endif  // QUILLO_PACKAGE_DIFF_H_
