// fast_deflate.cpp - zlib's deflate with the same choices and the same bytes.
//
// The names follow zlib's own where the rule is zlib's (strstart, lookahead, the
// window that moves by 32 KiB, block_start), so that each step can be held against
// the rule it repeats. Positions are window positions, as in zlib: position 0 is
// never a match (0 is the empty chain), the window moves when strstart reaches
// 32 KiB + MAX_DIST at a refill, and what moves out of it leaves the chains. The
// window itself is not a copy: `window` points into the input where zlib's window
// would begin.
//
// Its rules, tables and tree building are taken from zlib 1.2.13 (deflate.c and
// trees.c), under zlib's licence, whose notice follows; this is an altered version
// of them, not the original:
//
//   Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler
//
//   This software is provided 'as-is', without any express or implied warranty.
//   In no event will the authors be held liable for any damages arising from the
//   use of this software.
//
//   Permission is granted to anyone to use this software for any purpose,
//   including commercial applications, and to alter it and redistribute it
//   freely, subject to the following restrictions:
//
//   1. The origin of this software must not be misrepresented; you must not
//      claim that you wrote the original software. If you use this software in
//      a product, an acknowledgment in the product documentation would be
//      appreciated but is not required.
//   2. Altered source versions must be plainly marked as such, and must not be
//      misrepresented as being the original software.
//   3. This notice may not be removed or altered from any source distribution.
#include "fast_deflate.h"

#include <zlib.h>

#include "deflate_blocks.h"

#ifdef QUILLO_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <array>
#include <bit>
#include <cstring>
#include <mutex>

namespace {

using deflate_blocks::StaticTables;
using deflate_blocks::Tables;

constexpr unsigned kWSize = 32768;  // window size (15 window bits)
constexpr unsigned kWMask = kWSize - 1;
constexpr unsigned kHashBits = 15;  // memLevel 8 + 7
constexpr unsigned kHashSize = 1u << kHashBits;
constexpr unsigned kHashMask = kHashSize - 1;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr unsigned kMaxDist = kWSize - kMinLookahead;

// zlib's configuration table. Levels 1 to 3 take each match as it is found
// ("fast"); levels 4 to 9 look one position further before they take it ("lazy").
struct LevelRules {
  unsigned good;      // good_length: a previous match this long looks a quarter as far
  unsigned lazy;      // max_lazy: fast, matches up to this long put their strings in the
                      // chains; lazy, no search after a match this long
  unsigned nice;      // nice_length: stop looking at a match this long
  unsigned maxChain;  // max_chain: candidates looked at per position
  bool isLazy;
};
constexpr LevelRules kLevels[10] = {{0, 0, 0, 0, false},        {4, 4, 8, 4, false},
                                    {4, 5, 16, 8, false},       {4, 6, 32, 32, false},
                                    {4, 4, 16, 16, true},       {8, 16, 32, 32, true},
                                    {8, 16, 128, 128, true},    {8, 32, 128, 256, true},
                                    {32, 128, 258, 1024, true}, {32, 258, 258, 4096, true}};
// Matches of 3 bytes further back than this are not taken by the lazy levels.
constexpr unsigned kTooFar = 4096;

inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many of the first `max` bytes at `a` and `b` are equal.
inline unsigned CommonPrefix(const uint8_t* a, const uint8_t* b, unsigned max) {
  unsigned n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (n + 8 <= max) {
      const uint64_t x = Load64(a + n) ^ Load64(b + n);
      if (x != 0) return n + (std::countr_zero(x) >> 3);
      n += 8;
    }
  }
  while (n < max && a[n] == b[n]) n++;
  return n;
}

// zlib's hash of the three bytes at p (UPDATE_HASH three times, shift 5, 15 bits).
inline unsigned Hash(const uint8_t* p) {
  return ((unsigned(p[0]) << 10) ^ (unsigned(p[1]) << 5) ^ p[2]) & kHashMask;
}

uint32_t Adler32(const uint8_t* data, size_t length) {
  if (length == 0) return 1;
#ifdef QUILLO_HAVE_LIBDEFLATE
  return libdeflate_adler32(1, data, length);
#else
  uint32_t adler = 1;
  while (length > 0) {
    const size_t n = length < (1u << 30) ? length : (1u << 30);
    adler = static_cast<uint32_t>(adler32(adler, data, static_cast<uInt>(n)));
    data += n;
    length -= n;
  }
  return adler;
#endif
}

}  // namespace

struct FastDeflater::State : deflate_blocks::BlockWriter {
  uint16_t head[kHashSize] = {};  // newest window position of each hash, 0: none
  uint16_t prev[kWSize];          // the position before it with the same hash

  // ---- matching (deflate.c) ----
  void SlideHash() {
    for (unsigned n = 0; n < kHashSize; n++)
      head[n] = uint16_t(head[n] >= kWSize ? head[n] - kWSize : 0);
    for (unsigned n = 0; n < kWSize; n++)
      prev[n] = uint16_t(prev[n] >= kWSize ? prev[n] - kWSize : 0);
  }
  // longest_match: the longest match along the chain from `curMatch` that is
  // longer than `prevLength`, its start in *matchStart (left alone when there is
  // none); returns that length, or `prevLength`, at most the lookahead.
  // The level's rules are constants here, so that the compiler may fold them.
  template <int kLevel>
  unsigned LongestMatch(const uint8_t* window, unsigned strstart, unsigned lookahead,
                        unsigned curMatch, unsigned prevLength, unsigned* matchStart) const {
    constexpr LevelRules rules = kLevels[kLevel];
    unsigned chainLength = rules.maxChain;
    if (prevLength >= rules.good) chainLength >>= 2;
    const uint8_t* scan = window + strstart;
    unsigned bestLen = prevLength;
    const unsigned niceMatch = rules.nice < lookahead ? rules.nice : lookahead;
    const unsigned limit = strstart > kMaxDist ? strstart - kMaxDist : 0;
    // zlib compares past the end of the data as well but keeps no match longer than
    // the lookahead, and stops at the first match that reaches it: comparing only
    // within the data gives the same length. (Where zlib, past the end, finds a
    // "longer" match than one as long as the lookahead, it only moves match_start,
    // which is not read again before the input ends.)
    const unsigned maxLen = lookahead < kMaxMatch ? lookahead : kMaxMatch;
    if (bestLen >= maxLen) return bestLen <= lookahead ? bestLen : lookahead;
    const uint16_t scanStart = Load16(scan);
    uint16_t scanEnd = Load16(scan + bestLen - 1);
    do {
      const uint8_t* match = window + curMatch;
      if (Load16(match + bestLen - 1) != scanEnd || Load16(match) != scanStart) continue;
      // The third byte is taken as equal, as zlib takes it (equal hashes and equal
      // first two bytes imply it): the comparison goes on from the fourth.
      const unsigned len = 3 + CommonPrefix(scan + 3, match + 3, maxLen - 3);
      if (len > bestLen) {
        *matchStart = curMatch;
        bestLen = len;
        if (len >= niceMatch) break;
        scanEnd = Load16(scan + bestLen - 1);
      }
    } while ((curMatch = prev[curMatch & kWMask]) > limit && --chainLength != 0);
    return bestLen <= lookahead ? bestLen : lookahead;
  }

  // Where the encoder stands in the input: zlib's window positions.
  struct Cursor {
    const uint8_t* window;  // the input where zlib's window begins
    size_t avail;           // input not yet in the window
    unsigned strstart = 0;
    unsigned lookahead = 0;
    unsigned matchStart = 0;
    long blockStart = 0;
  };

  // fill_window: takes in more input once fewer than kMinLookahead bytes are
  // ahead, first moving the window by 32 KiB once strstart reaches 32 KiB +
  // MAX_DIST (even with no input left), as zlib does.
  void Fill(Cursor& c) {
    do {
      unsigned more = 2 * kWSize - c.lookahead - c.strstart;
      if (c.strstart >= kWSize + kMaxDist) {
        c.window += kWSize;
        c.matchStart -= kWSize;
        c.strstart -= kWSize;
        c.blockStart -= long(kWSize);
        SlideHash();
        more += kWSize;
      }
      if (c.avail == 0) break;
      const unsigned n = c.avail < more ? unsigned(c.avail) : more;
      c.avail -= n;
      c.lookahead += n;
    } while (c.lookahead < kMinLookahead && c.avail != 0);
  }

  // Asks for the hash head of the three bytes at p ahead of its use.
  void PrefetchHead(const uint8_t* p) const {
#if defined(__GNUC__)
    __builtin_prefetch(&head[Hash(p)]);
#else
    (void)p;
#endif
  }

  unsigned InsertString(const uint8_t* window, unsigned pos) {
    const unsigned h = Hash(window + pos);
    const unsigned head_ = head[h];
    prev[pos & kWMask] = uint16_t(head_);
    head[h] = uint16_t(pos);
    return head_;
  }

  void FlushCursorBlock(const StaticTables& t, Cursor& c, bool last) {
    FlushBlock(t, c.blockStart >= 0 ? c.window + c.blockStart : nullptr,
               uint64_t(long(c.strstart) - c.blockStart), last);
    c.blockStart = c.strstart;
  }

  // deflate_fast, for the whole input (stops early once the output has run out
  // of room).
  template <int kLevel>
  void EncodeFast(const uint8_t* input, size_t length) {
    constexpr LevelRules rules = kLevels[kLevel];
    static_assert(!rules.isLazy);
    const StaticTables& t = Tables();
    Cursor c{input, length};
    unsigned matchLength = kMinMatch - 1;
    InitBlock();
    for (;;) {
      if (c.lookahead < kMinLookahead) {
        Fill(c);
        if (c.lookahead == 0) break;
      }
      unsigned hashHead = 0;
      if (c.lookahead >= kMinMatch) hashHead = InsertString(c.window, c.strstart);
      if (c.lookahead > kMinMatch) PrefetchHead(c.window + c.strstart + 1);
      if (hashHead != 0 && c.strstart - hashHead <= kMaxDist) {
        matchLength = LongestMatch<kLevel>(c.window, c.strstart, c.lookahead, hashHead,
                                           kMinMatch - 1, &c.matchStart);
      }
      bool full;
      if (matchLength >= kMinMatch) {
        full = TallyMatch(t, c.strstart - c.matchStart, matchLength - kMinMatch);
        c.lookahead -= matchLength;
        if (matchLength <= rules.lazy && c.lookahead >= kMinMatch) {
          matchLength--;
          do {
            c.strstart++;
            InsertString(c.window, c.strstart);
          } while (--matchLength != 0);
          c.strstart++;
        } else {
          c.strstart += matchLength;
          matchLength = 0;
        }
      } else {
        full = TallyLiteral(c.window[c.strstart]);
        c.lookahead--;
        c.strstart++;
      }
      if (full) {
        FlushCursorBlock(t, c, false);
        if (overflow) return;
      }
    }
    FlushCursorBlock(t, c, true);
  }

  // deflate_slow: a match is taken only when the next position has no longer one.
  template <int kLevel>
  void EncodeLazy(const uint8_t* input, size_t length) {
    constexpr LevelRules rules = kLevels[kLevel];
    static_assert(rules.isLazy);
    const StaticTables& t = Tables();
    Cursor c{input, length};
    unsigned matchLength = kMinMatch - 1;
    unsigned prevLength = kMinMatch - 1;
    unsigned prevMatch = 0;
    bool matchAvailable = false;
    InitBlock();
    for (;;) {
      if (c.lookahead < kMinLookahead) {
        Fill(c);
        if (c.lookahead == 0) break;
      }
      unsigned hashHead = 0;
      if (c.lookahead >= kMinMatch) hashHead = InsertString(c.window, c.strstart);
      prevLength = matchLength;
      prevMatch = c.matchStart;
      matchLength = kMinMatch - 1;
      if (hashHead != 0 && prevLength < rules.lazy && c.strstart - hashHead <= kMaxDist) {
        matchLength = LongestMatch<kLevel>(c.window, c.strstart, c.lookahead, hashHead, prevLength,
                                           &c.matchStart);
        if (matchLength == kMinMatch && c.strstart - c.matchStart > kTooFar) {
          matchLength = kMinMatch - 1;
        }
      }
      if (prevLength >= kMinMatch && matchLength <= prevLength) {
        // The previous position's match it is: its strings go into the chains
        // (those that end within the input).
        const unsigned maxInsert = c.strstart + c.lookahead - kMinMatch;
        const bool full = TallyMatch(t, c.strstart - 1 - prevMatch, prevLength - kMinMatch);
        c.lookahead -= prevLength - 1;
        prevLength -= 2;
        do {
          if (++c.strstart <= maxInsert) InsertString(c.window, c.strstart);
        } while (--prevLength != 0);
        matchAvailable = false;
        matchLength = kMinMatch - 1;
        c.strstart++;
        if (full) {
          FlushCursorBlock(t, c, false);
          if (overflow) return;
        }
      } else if (matchAvailable) {
        // No better match here than none: the previous byte goes as a literal.
        if (TallyLiteral(c.window[c.strstart - 1])) {
          FlushCursorBlock(t, c, false);
          if (overflow) return;
        }
        c.strstart++;
        c.lookahead--;
      } else {
        matchAvailable = true;
        c.strstart++;
        c.lookahead--;
      }
    }
    if (matchAvailable) TallyLiteral(c.window[c.strstart - 1]);
    FlushCursorBlock(t, c, true);
  }

  // Empties the hash heads for the next stream (zlib clears them all at a reset).
  // A short input can only have touched the heads of its own hashes.
  void ClearHeads(const uint8_t* input, size_t length) {
    if (length >= 8192) {
      std::memset(head, 0, sizeof head);
      return;
    }
    for (size_t p = 0; p + 2 < length; p++) head[Hash(input + p)] = 0;
  }
};

FastDeflater::FastDeflater() = default;
FastDeflater::~FastDeflater() = default;

size_t FastDeflater::Deflate(int level, const uint8_t* input, size_t length, uint8_t* output,
                             size_t capacity) {
  if (level == -1) level = 6;  // zlib's default level
  if (level < 1 || level > 9 || length > 0xffffffffu) return 0;
  if (!state_) state_ = std::make_unique<State>();
  State& s = *state_;
  s.out = output;
  s.outEnd = output + capacity;
  s.bitBuf = 0;
  s.bitCount = 0;
  s.overflow = false;
  // The zlib header: deflate, 32 KiB window, and how hard it tried: level 1
  // "fastest", 2 to 5 "fast", 6 "default", 7 to 9 "maximum".
  unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8;
  header |= (level == 1 ? 0u : level < 6 ? 1u : level == 6 ? 2u : 3u) << 6;
  header += 31 - header % 31;
  s.PutByte(header >> 8);
  s.PutByte(header & 0xff);
  // Each level's loop with the level's rules as constants.
  using Encode = void (State::*)(const uint8_t*, size_t);
  static constexpr Encode kEncode[10] = {nullptr,
                                         &State::EncodeFast<1>,
                                         &State::EncodeFast<2>,
                                         &State::EncodeFast<3>,
                                         &State::EncodeLazy<4>,
                                         &State::EncodeLazy<5>,
                                         &State::EncodeLazy<6>,
                                         &State::EncodeLazy<7>,
                                         &State::EncodeLazy<8>,
                                         &State::EncodeLazy<9>};
  const Encode encode = kEncode[level];
  (s.*encode)(input, length);
  s.ClearHeads(input, length);
  if (s.overflow) return 0;
  const uint32_t adler = Adler32(input, length);
  s.PutByte(adler >> 24);
  s.PutByte((adler >> 16) & 0xff);
  s.PutByte((adler >> 8) & 0xff);
  s.PutByte(adler & 0xff);
  const size_t size = static_cast<size_t>(s.out - output);
  if (s.overflow || size >= capacity) return 0;
  return size;
}
