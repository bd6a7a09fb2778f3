// fast_inflate.cpp - the one-pass decoder of zlib streams.
//
// Codes are looked up in a table indexed by the next bits of the stream (deflate
// sends codes starting from their first bit, so the table is indexed by bit-reversed
// codes). A table entry says how many bits the code and the extra bits that follow
// it take, what kind of symbol it stands for and the literal's byte or the length's
// or distance's base; codes longer than the table reads are decoded bit by bit from
// the counts of each length, which is slow but rare.
#include "fast_inflate.h"

#include <zlib.h>

#ifdef QUILLO_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "deflate_tables.h"

namespace {

using deflate_format::kMaxBits;
constexpr size_t kMaxPadBytes = 16;  // zero bytes read past the end before giving up

// The kinds of symbol a table entry names (bits 5-7; bits 0-4 hold the bit count).
enum Kind : uint16_t { kLiteral = 0, kLength = 1, kEndOfBlock = 2, kLongCode = 3, kRefused = 4 };

// Entries of kinds other than literal and length have one of these bits set.
constexpr unsigned kUnusual = 0xC0;

// Reads a dynamic block's header after its three first bits as zlib does: the counts
// (more than 286 literal/length or 30 distance codes are refused), the lengths of the
// code-length code (then `buildPrecode(lens)` makes its table), and the run-length
// coded lengths of both codes into `lens` (zeroed by the caller, literal/length
// codes first): a repeat of the previous length at the first one, a run past the
// last and a block without an end-of-block code are refused. `need(n)` makes n bits
// available (false at the end of the input), `take(n)` takes them, and `next()`
// gives the next symbol of the code-length code or -1 at the end of the input.
template <typename Need, typename Take, typename BuildPrecode, typename NextSymbol>
bool ReadDynamicHeader(Need need, Take take, BuildPrecode buildPrecode, NextSymbol next,
                       uint8_t* lens, unsigned* nlenOut, unsigned* ndistOut) {
  if (!need(14)) return false;
  const unsigned nlen = take(5) + 257;
  const unsigned ndist = take(5) + 1;
  const unsigned ncode = take(4) + 4;
  if (nlen > 286 || ndist > 30) return false;
  for (unsigned i = 0; i < ncode; ++i) {
    if (!need(3)) return false;
    lens[deflate_format::kCodeLengthOrder[i]] = static_cast<uint8_t>(take(3));
  }
  if (!buildPrecode(lens)) return false;
  const unsigned total = nlen + ndist;
  unsigned i = 0;
  std::fill(lens, lens + 19, uint8_t{0});
  while (i < total) {
    const int sym = next();
    if (sym < 0) return false;
    if (sym < 16) {
      lens[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    unsigned repeat;
    uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lens[i - 1];
      repeat = 3 + take(2);
    } else if (sym == 17) {
      repeat = 3 + take(3);
    } else {
      repeat = 11 + take(7);
    }
    if (repeat > total - i) return false;
    std::fill(lens + i, lens + i + repeat, value);
    i += repeat;
  }
  if (lens[256] == 0) return false;
  *nlenOut = nlen;
  *ndistOut = ndist;
  return true;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r |= uint64_t{p[i]} << (8 * i);
    v = r;
  }
  return v;
}

// Tops `buf` up to at least 56 bits (`bits` of them held) from the eight bytes at
// `p`, which must be there, and moves `p` past the whole bytes taken.
[[gnu::always_inline]] inline void Refill(uint64_t& buf, unsigned& bits, const uint8_t*& p) {
  buf |= Load64(p) << bits;
  p += (63 - bits) >> 3;
  bits |= 56;
}

// The bits of a stream from the lowest up, for the decoder:
// past the end of the input it reads zero bytes, as many as kMaxPadBytes (counted
// in pad_), so that a code near the end can be looked up whole; what those bytes
// decode to is never trusted.
class PaddedBits {
 protected:
  PaddedBits(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

  bool Need(unsigned n) {
    if (bits_ >= n) return true;
    if (end_ - p_ >= 8) {
      Refill(buf_, bits_, p_);
      return true;
    }
    while (bits_ <= 56) {
      uint64_t byte = 0;
      if (p_ < end_) {
        byte = *p_++;
      } else {
        ++pad_;
      }
      buf_ |= byte << bits_;
      bits_ += 8;
    }
    return pad_ <= kMaxPadBytes;
  }
  unsigned Take(unsigned n) {
    const unsigned v = static_cast<unsigned>(buf_ & ((uint64_t{1} << n) - 1));
    buf_ >>= n;
    bits_ -= n;
    return v;
  }

  // For the symbol loops, which keep the bit buffer in locals: at least 48 bits in
  // `buf` (away from the end of the input it is topped up every time, which costs
  // less than a branch on the bit count that the processor cannot foresee). False
  // when the input ran out.
  [[gnu::always_inline]] bool Refill48(uint64_t& buf, unsigned& bits, const uint8_t*& p,
                                       const uint8_t* fastEnd) {
    if (p < fastEnd) [[likely]] {
      Refill(buf, bits, p);
      return true;
    }
    if (bits >= 48) return true;
    buf_ = buf;
    bits_ = bits;
    p_ = p;
    const bool ok = Need(48);
    buf = buf_;
    bits = bits_;
    p = p_;
    return ok;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t buf_ = 0;
  unsigned bits_ = 0;
  size_t pad_ = 0;
};

// Tables for the decoder of whole streams. An entry: bits 0-4 how many bits the
// code and the extra bits that follow it take, 5-7 its kind, 8-12 the code's own
// length, 16-31 the literal's byte or the length's or distance's base. (The
// per-symbol information has the extra bits in bits 0-4: the table adds the code's
// length to both counts.)
constexpr unsigned kDecLitBits = 11;
constexpr unsigned kDecDistBits = 10;

struct DecodeCode {
  uint32_t table[1u << kDecLitBits];
  uint16_t count[kMaxBits + 1];
  uint16_t symbols[288];
  const uint32_t* info;
  unsigned tableBits;
};

constexpr uint32_t DecInfo(Kind kind, unsigned extra, unsigned base) {
  return static_cast<uint32_t>(kind) << 5 | extra | base << 16;
}

// A table entry: a symbol's information with a code of `len` bits.
constexpr uint32_t DecEntry(uint32_t info, unsigned len) { return info + len + (len << 8); }

uint32_t DecLitInfo[288];
uint32_t DecDistInfo[32];
uint32_t DecPrecodeInfo[19];
DecodeCode DecFixedLit;
DecodeCode DecFixedDist;

// Builds `code` from the `n` code lengths at `lens`, its table reading at most
// `maxTableBits` bits, `info` giving each symbol's kind, extra bits and base. False
// unless the lengths form a complete code: zlib refuses over-subscribed and most
// incomplete sets and reads the rest in its own way, so those streams are left to zlib.
bool BuildDecode(const uint8_t* lens, unsigned n, const uint32_t* info, unsigned maxTableBits,
                 DecodeCode* code) {
  uint16_t* count = code->count;
  // Counted in four rows, so that lengths that follow each other (often the same)
  // do not wait on one counter.
  uint16_t rows[4][kMaxBits + 1] = {};
  unsigned s = 0;
  for (; s + 4 <= n; s += 4) {
    ++rows[0][lens[s]];
    ++rows[1][lens[s + 1]];
    ++rows[2][lens[s + 2]];
    ++rows[3][lens[s + 3]];
  }
  for (; s < n; ++s) ++rows[0][lens[s]];
  for (unsigned len = 0; len <= kMaxBits; ++len) {
    count[len] = static_cast<uint16_t>(rows[0][len] + rows[1][len] + rows[2][len] + rows[3][len]);
  }
  count[0] = 0;
  int left = 1;
  unsigned maxLen = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    left = left * 2 - count[len];
    if (left < 0) return false;
    if (count[len] != 0) maxLen = len;
  }
  if (left != 0) return false;

  uint16_t offsets[kMaxBits + 2];
  offsets[1] = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) offsets[len + 1] = offsets[len] + count[len];
  for (unsigned s = 0; s < n; ++s) {
    if (lens[s] != 0) code->symbols[offsets[lens[s]]++] = static_cast<uint16_t>(s);
  }
  const unsigned bits = std::min(maxLen, maxTableBits);
  code->tableBits = bits;
  code->info = info;
  // The table grows a length at a time: the entries of the shorter codes are
  // copied to the new upper half (a code of `len` bits fills every 2^len-th
  // entry), then each code of the new length goes where its bits, read from the
  // first one sent, lead. What no code of up to `bits` bits reaches belongs to a
  // longer code.
  uint32_t* const table = code->table;
  table[0] = DecInfo(kLongCode, 0, 0);
  unsigned size = 1;
  unsigned reversed = 0;  // the next code, its bits in the order they are sent
  unsigned index = 0;
  for (unsigned len = 1; len <= bits; ++len) {
    std::memcpy(table + size, table, size * sizeof *table);
    size *= 2;
    for (unsigned k = 0; k < count[len]; ++k, ++index) {
      table[reversed] = DecEntry(info[code->symbols[index]], len);
      // The code after it, counted up from its last bit sent: the trailing ones
      // clear and the next bit sets. (Past the last code of all nothing is left
      // to place.)
      unsigned bit = 1u << (len - 1);
      while (reversed & bit) bit >>= 1;
      reversed = (reversed & (bit - 1)) | bit;
    }
  }
  return true;
}

bool MakeDecodeTables() {
  for (unsigned s = 0; s < 256; ++s) DecLitInfo[s] = DecInfo(kLiteral, 0, s);
  DecLitInfo[256] = DecInfo(kEndOfBlock, 0, 0);
  for (unsigned s = 257; s < 286; ++s) {
    DecLitInfo[s] = DecInfo(kLength, deflate_format::kLengthExtraBits[s - 257],
                            deflate_format::kLengthBase[s - 257]);
  }
  DecLitInfo[286] = DecLitInfo[287] = DecInfo(kRefused, 0, 0);
  for (unsigned s = 0; s < 30; ++s)
    DecDistInfo[s] =
        DecInfo(kLiteral, deflate_format::kDistExtraBits[s], deflate_format::kDistBase[s]);
  DecDistInfo[30] = DecDistInfo[31] = DecInfo(kRefused, 0, 0);
  for (unsigned s = 0; s < 19; ++s) DecPrecodeInfo[s] = DecInfo(kLiteral, 0, s);
  uint8_t lens[288];
  for (unsigned s = 0; s < 288; ++s)
    lens[s] = static_cast<uint8_t>(deflate_format::FixedLiteralLength(s));
  BuildDecode(lens, 288, DecLitInfo, kDecLitBits, &DecFixedLit);
  std::fill(lens, lens + 32, static_cast<uint8_t>(deflate_format::kFixedDistLength));
  BuildDecode(lens, 32, DecDistInfo, kDecDistBits, &DecFixedDist);
  return true;
}

// Builds the tables once, whichever decoder is first to need them, on any thread.
void ReadyDecodeTables() {
  static const bool ready = MakeDecodeTables();
  (void)ready;
}

// Decodes a code longer than the table from the counts of each length: the
// symbol's entry with the code's full length.
uint32_t DecodeLongCode(const DecodeCode& code, uint64_t buf) {
  int value = 0;
  int first = 0;
  int index = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    value |= static_cast<int>((buf >> (len - 1)) & 1);
    const int count = code.count[len];
    if (value - count < first) {
      return DecEntry(code.info[code.symbols[index + (value - first)]], len);
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return DecInfo(kRefused, 0, 0);  // not reached for a complete code
}

// The one-pass decoder, once as the build's target has it and, on x86-64, once
// more for processors with BMI2 (shifts by a register count without the flags,
// bit-field extraction), which decodes a tenth to a sixth faster; the processor
// is asked once which one to use. Both hold the same rules and give the same
// bytes: only the instructions differ.
namespace plain {
#include "fast_inflate_loop.inc"
}  // namespace plain

#if defined(__GNUC__) && defined(__x86_64__)
#define QUILLO_INFLATE_BMI2 1
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("bmi,bmi2")
#endif
namespace bmi2 {
#include "fast_inflate_loop.inc"
}  // namespace bmi2
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

thread_local bool t_plainInflate = false;

#ifdef QUILLO_INFLATE_BMI2
// The processor is asked once; a thread may ask for the plain build all the same.
bool UseBmi2() {
  static const bool haveBmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return haveBmi2 && !t_plainInflate;
}
#endif

// The window size field of a zlib header (8 for 256 bytes ... 15 for 32 KiB, as
// zlib counts it: the field plus 8), or 0 when the two bytes are no zlib header
// of deflate data without a preset dictionary.
unsigned ZlibWindowBits(const uint8_t* header) {
  const unsigned cmf = header[0];
  const unsigned flg = header[1];
  if ((cmf & 0x0F) != 8 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) return 0;
  return (cmf >> 4) + 8;
}

// The Adler-32 of `size` bytes at `data` after the ones that gave `adler` (1 for none).
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
#ifdef QUILLO_HAVE_LIBDEFLATE
  return libdeflate_adler32(adler, data, size);
#else
  return static_cast<uint32_t>(adler32(adler, data, static_cast<uInt>(size)));
#endif
}

// The checksum of a zlib trailer: four bytes, the most significant first.
uint32_t LoadTrailer(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Decodes the deflate data after the zlib header with `Inflater`, then checks the
// Adler-32 that follows it.
template <typename Inflater>
bool InflateAndCheck(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                     size_t* produced) {
  Inflater inflater(input + 2, input + length, output, capacity);
  if (!inflater.Blocks()) return false;
  const uint8_t* trailer = inflater.Trailer();
  if (!trailer || input + length - trailer < 4) return false;
  const size_t n = inflater.Produced();
  if (Adler32(1, output, n) != LoadTrailer(trailer)) return false;
  *produced = n;
  return true;
}

// The pieces of DecodeStreamInPieces: the stored bytes held ahead of a block's
// start (also the most asked of `read` at once), the decoded bytes gathered
// before they are handed out, and the room after them for one block (zlib's
// encoder ends a block after at most 16,384 symbols, 258 bytes each at most).
constexpr size_t kWindowBytes = size_t{1} << 15;
constexpr size_t kPieceInAhead = size_t{1} << 20;
constexpr size_t kPieceIn = size_t{2} << 20;
constexpr size_t kPieceOut = size_t{4} << 20;
constexpr size_t kBlockRoom = 16384 * 258 + 4096;

template <typename Inflater>
PieceDecode InflatePieces(uint64_t length, uint64_t limit,
                          const std::function<bool(uint64_t, uint8_t*, size_t)>& read,
                          const std::function<void(const uint8_t*, size_t)>& write,
                          uint64_t* delivered) {
  // Not zeroed: only the bytes read or decoded are ever looked at.
  const size_t inSize = static_cast<size_t>(std::min<uint64_t>(kPieceIn, length));
  const auto in = std::make_unique_for_overwrite<uint8_t[]>(inSize);
  uint64_t inStart = 0;  // the stream's bytes held: [inStart, inEnd)
  uint64_t inEnd = 0;
  // Holds the bytes from `from` (within those held, or the next) on, and the next
  // kPieceInAhead after those held (fewer at the end): reads of one size, which
  // the caller may have read ahead.
  const auto hold = [&](uint64_t from) {
    const size_t kept = from < inEnd ? static_cast<size_t>(inEnd - from) : 0;
    if (kept != 0) std::memmove(in.get(), in.get() + (from - inStart), kept);
    inStart = from;
    inEnd = from + kept;
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>({kPieceInAhead, inSize - kept, length - inEnd}));
    if (n != 0 && !read(inEnd, in.get() + kept, n)) return false;
    inEnd += n;
    return true;
  };
  if (!hold(0)) return PieceDecode::kReadFailed;
  // zlib's streaming inflate holds a stream to the window its header names; only
  // the 32 KiB window of every stream zlib writes is taken here.
  if (ZlibWindowBits(in.get()) != 15) return PieceDecode::kDeclined;

  constexpr size_t kOutSize = kWindowBytes + kPieceOut + kBlockRoom;
  const auto out = std::make_unique_for_overwrite<uint8_t[]>(kOutSize);
  size_t held = 0;     // decoded bytes in `out`: the window, then those not yet handed out
  size_t handed = 0;   // where those not yet handed out begin
  uint64_t total = 0;  // bytes decoded
  uint32_t adler = 1;
  const auto handOut = [&]() {
    for (size_t at = handed; at < held;) {
      const size_t n = std::min(held - at, kPieceOut);
      adler = Adler32(adler, out.get() + at, n);
      write(out.get() + at, n);
      *delivered += n;
      at += n;
    }
    handed = held;
  };
  Inflater inflater(in.get(), in.get(), out.get(), 0);
  uint64_t bit = 16;  // after the header
  for (;;) {
    uint64_t byte = bit / 8;
    if (inEnd < length && byte + kPieceInAhead > inEnd && !hold(byte)) {
      return PieceDecode::kReadFailed;
    }
    const uint8_t* begin = in.get() + (byte - inStart);
    inflater.Resume(begin, in.get() + (inEnd - inStart), static_cast<unsigned>(bit % 8), out.get(),
                    out.get() + held, out.get() + kOutSize);
    const int block = inflater.Block();
    if (block < 0) return PieceDecode::kDeclined;
    bit = byte * 8 + inflater.BitsTaken(begin);
    // A block that reached past the bytes held is not decoded from its own bytes.
    if (bit > inEnd * 8) return PieceDecode::kDeclined;
    total += inflater.Produced() - held;
    held = inflater.Produced();
    if (total > limit) return PieceDecode::kDeclined;
    if (block == 1) break;
    if (held - handed >= kPieceOut) {
      handOut();
      const size_t keep = std::min(held, kWindowBytes);
      std::memmove(out.get(), out.get() + held - keep, keep);
      held = handed = keep;
    }
  }
  handOut();
  const uint64_t trailer = (bit + 7) / 8;
  if (trailer + 4 > length) return PieceDecode::kDeclined;
  if (trailer + 4 > inEnd && !hold(trailer)) return PieceDecode::kReadFailed;
  return adler == LoadTrailer(in.get() + (trailer - inStart)) ? PieceDecode::kDone
                                                              : PieceDecode::kDeclined;
}

}  // namespace

PieceDecode DecodeStreamInPieces(uint64_t length, uint64_t limit,
                                 const std::function<bool(uint64_t, uint8_t*, size_t)>& read,
                                 const std::function<void(const uint8_t*, size_t)>& write,
                                 uint64_t* delivered) {
  ReadyDecodeTables();
  *delivered = 0;
  if (length < 6) return PieceDecode::kDeclined;
#ifdef QUILLO_INFLATE_BMI2
  if (UseBmi2()) return InflatePieces<bmi2::Inflater>(length, limit, read, write, delivered);
#endif
  return InflatePieces<plain::Inflater>(length, limit, read, write, delivered);
}

bool DecodeStream(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                  size_t* produced) {
  ReadyDecodeTables();
  if (length < 6) return false;
  const unsigned windowBits = ZlibWindowBits(input);
  if (windowBits == 0 || windowBits > 15) return false;
#ifdef QUILLO_INFLATE_BMI2
  if (UseBmi2()) return InflateAndCheck<bmi2::Inflater>(input, length, output, capacity, produced);
#endif
  return InflateAndCheck<plain::Inflater>(input, length, output, capacity, produced);
}

void SetThreadPlainInflate(bool plain) { t_plainInflate = plain; }
