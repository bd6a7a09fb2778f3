// package_diff.cpp - comparing two packages entry by entry; SHA-256 of entry data.
#include "package_diff.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "entry_reader.h"
#include "host/host.h"
#include "names.h"

namespace {

// Stored bytes are compared in pieces of this many bytes.
constexpr uint32_t kComparePiece = uint32_t{1} << 20;

std::u16string Decimal(uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

char16_t FoldUnit(char16_t c) {
  if (c == u'/') return u'\\';
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// The folded name's 64-bit FNV-1a hash, made without building the folded name.
uint64_t FoldedHash(std::u16string_view name) {
  uint64_t h = 0xcbf29ce484222325u;
  for (char16_t c : name) {
    h = (h ^ FoldUnit(c)) * 0x100000001b3u;
  }
  return h;
}

bool SameFolded(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldUnit(a[i]) != FoldUnit(b[i])) return false;
  }
  return true;
}

// The names of one package by their folded form: for each, the entry that counts
// (the last of that name in table order).
class NameIndex {
 public:
  explicit NameIndex(const EntryList& entries) : entries_(entries) {
    byHash_.reserve(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) {
      const std::u16string_view name = EntryNameView(entries[k].name);
      const uint64_t h = FoldedHash(name);
      auto [at, end] = byHash_.equal_range(h);
      for (; at != end; ++at) {
        if (SameFolded(EntryNameView(entries[at->second].name), name)) break;
      }
      if (at != end) {
        at->second = k;  // a later entry of the name takes its place
      } else {
        byHash_.emplace(h, k);
      }
    }
    counts_.assign(entries.size(), false);
    for (const auto& [h, index] : byHash_) counts_[index] = true;
  }

  // The position of the entry that counts for `name`, or kPckNoEntry.
  size_t Find(std::u16string_view name) const {
    auto [at, end] = byHash_.equal_range(FoldedHash(name));
    for (; at != end; ++at) {
      if (SameFolded(EntryNameView(entries_[at->second].name), name)) return at->second;
    }
    return kPckNoEntry;
  }
  // Whether the entry at `index` is the one that counts for its name.
  bool Counts(size_t index) const { return counts_[index]; }

 private:
  const EntryList& entries_;
  std::unordered_multimap<uint64_t, size_t> byHash_;
  std::vector<bool> counts_;
};

// True when the two entries store the same bytes; false when they differ or one
// of them cannot be read (then decoding decides, and names the damage).
bool SameStoredBytes(PckArchive* a, const PckEntry& ea, PckArchive* b, const PckEntry& eb,
                     ByteBuffer* x, ByteBuffer* y) {
  if (ea.storedSize != eb.storedSize) return false;
  const uint32_t size = ea.storedSize;
  const uint32_t piece = std::min(size, kComparePiece);
  if (x->size() < piece) x->resize(piece);
  if (y->size() < piece) y->resize(piece);
  for (uint32_t from = 0; from < size;) {
    const uint32_t n = std::min(piece, size - from);
    if (IsError(a->ReadStoredPart(ea, from, x->data(), n)) ||
        IsError(b->ReadStoredPart(eb, from, y->data(), n)) ||
        std::memcmp(x->data(), y->data(), n) != 0) {
      return false;
    }
    from += n;
  }
  return true;
}

// What is wrong with an entry that ReadEntry gave `status` and `size` bytes of:
// empty when it is whole.
std::u16string Damage(const PckArchive& archive, const PckEntry& entry, PckStatus status,
                      size_t size) {
  if (IsError(status)) {
    std::u16string reason = PckStatusMessage(status);
    const std::u16string& detail = archive.failure().reason;
    if (!detail.empty() && detail != reason) reason += u": " + detail;
    return reason;
  }
  if (size >= entry.dataSize) return {};
  return std::u16string(PckStatusMessage(PckStatus::kZlibError)) + u": the data ends after " +
         Decimal(size) + u" of " + Decimal(entry.dataSize) + u" bytes";
}

// A pair of one name, in the newer package's order, on its way to a verdict.
struct Slot {
  PckDifference difference;
  bool same = false;
};

PckStatus Compare(PckArchive* older, PckArchive* newer, const PckNameFilter& filter,
                  PckDiffResult* result) {
  const EntryList& olds = older->entries();
  const EntryList& news = newer->entries();
  const NameIndex oldNames(olds);
  const NameIndex newNames(news);
  std::vector<bool> oldPaired(olds.size(), false);

  // First pass: the newer package's names in its order, each decided by its record
  // and stored bytes where they can decide it.
  std::vector<Slot> slots;
  std::vector<size_t> undecided;  // slots to decode
  ByteBuffer x;
  ByteBuffer y;
  for (size_t k = 0; k < news.size(); ++k) {
    if (!newNames.Counts(k)) continue;
    const PckEntry& entry = news[k];
    const std::u16string_view name = EntryNameView(entry.name);
    const size_t o = oldNames.Find(name);
    if (o != kPckNoEntry) oldPaired[o] = true;
    if (filter && !filter(name) && (o == kPckNoEntry || !filter(EntryNameView(olds[o].name)))) {
      continue;
    }
    Slot& slot = slots.emplace_back();
    slot.difference.newer = k;
    if (o == kPckNoEntry) {
      slot.difference.change = PckChange::kAdded;
      continue;
    }
    ++result->pairs;
    slot.difference.older = o;
    const PckEntry& old = olds[o];
    if (EntryNameView(old.name) != name || old.dataSize != entry.dataSize) continue;
    if (SameStoredBytes(older, old, newer, entry, &x, &y)) {
      slot.same = true;
      continue;
    }
    undecided.push_back(slots.size() - 1);
  }
  ByteBuffer().swap(x);
  ByteBuffer().swap(y);

  // Second pass: the pairs left are decoded, both sides ahead on the workers.
  if (!undecided.empty()) {
    std::vector<size_t> oldChosen;
    std::vector<size_t> newChosen;
    oldChosen.reserve(undecided.size());
    newChosen.reserve(undecided.size());
    for (size_t s : undecided) {
      oldChosen.push_back(slots[s].difference.older);
      newChosen.push_back(slots[s].difference.newer);
    }
    PckEntryReader oldReader(older, std::move(oldChosen));
    PckEntryReader newReader(newer, std::move(newChosen));
    ByteBuffer oldData;
    ByteBuffer newData;
    for (size_t s : undecided) {
      PckDifference& difference = slots[s].difference;
      const PckEntry& old = olds[difference.older];
      const PckEntry& entry = news[difference.newer];
      const PckStatus oldStatus = oldReader.Next(&oldData);
      const std::u16string oldDamage = Damage(*older, old, oldStatus, oldData.size());
      const PckStatus newStatus = newReader.Next(&newData);
      const std::u16string newDamage = Damage(*newer, entry, newStatus, newData.size());
      ++result->decoded;
      if (oldDamage.empty() && newDamage.empty()) {
        // The data is the first dataSize bytes (what -x and --cat give), equal in
        // size on both sides here.
        slots[s].same = entry.dataSize == 0 ||
                        std::memcmp(oldData.data(), newData.data(), entry.dataSize) == 0;
        continue;
      }
      difference.olderDamaged = !oldDamage.empty();
      difference.newerDamaged = !newDamage.empty();
      difference.damage = difference.olderDamaged
                              ? PckFailure{std::u16string(EntryNameView(old.name)), oldDamage}
                              : PckFailure{std::u16string(EntryNameView(entry.name)), newDamage};
    }
  }

  for (Slot& slot : slots) {
    if (!slot.same) result->differences.push_back(std::move(slot.difference));
  }
  // Then the names only the older package holds, in its order.
  for (size_t k = 0; k < olds.size(); ++k) {
    if (!oldNames.Counts(k) || oldPaired[k]) continue;
    if (filter && !filter(EntryNameView(olds[k].name))) continue;
    PckDifference& difference = result->differences.emplace_back();
    difference.change = PckChange::kDeleted;
    difference.older = k;
  }
  return PckStatus::kSuccess;
}

}  // namespace

PckStatus PckDiffPackages(PckArchive* older, PckArchive* newer, const PckNameFilter& filter,
                          PckDiffResult* result, PckFailure* failure) {
  *result = PckDiffResult{};
  if (!older->IsOpen() || !newer->IsOpen() || older == newer) {
    if (failure) *failure = PckFailure{{}, u"two open packages are needed"};
    return PckStatus::kFileOpenError;
  }
  try {
    return Compare(older, newer, filter, result);
  } catch (const std::bad_alloc&) {
    *result = PckDiffResult{};
    if (failure) *failure = PckFailure{{}, u"not enough memory"};
    return PckStatus::kFileOperationError;
  }
}

bool PckSha256(const uint8_t* data, size_t size, PckDigest* digest) {
  return host::Sha256(data, size, digest->data());
}

std::string PckDigestHex(const PckDigest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

void PckHashEntries(PckArchive* archive, std::vector<size_t> chosen, const PckHashVisitor& each) {
  const std::vector<size_t> order = chosen;
  PckEntryReader reader(archive, std::move(chosen));
  ByteBuffer data;
  for (size_t index : order) {
    const PckEntry& entry = archive->entries()[index];
    const PckStatus status = reader.Next(&data);
    std::u16string damage = Damage(*archive, entry, status, data.size());
    PckDigest digest;
    if (damage.empty() && !PckSha256(data.data(), entry.dataSize, &digest)) {
      damage = u"the SHA-256 cannot be made: " + host::LastErrorText();
    }
    if (!damage.empty()) {
      each(index, nullptr, PckFailure{std::u16string(EntryNameView(entry.name)), damage});
    } else {
      each(index, &digest, PckFailure{});
    }
  }
}
