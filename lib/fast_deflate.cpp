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

#ifdef QUILLO_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <array>
#include <bit>
#include <cstring>
#include <mutex>

namespace {

constexpr unsigned kWSize = 32768;  // window size (15 window bits)
constexpr unsigned kWMask = kWSize - 1;
constexpr unsigned kHashBits = 15;  // memLevel 8 + 7
constexpr unsigned kHashSize = 1u << kHashBits;
constexpr unsigned kHashMask = kHashSize - 1;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr unsigned kMaxDist = kWSize - kMinLookahead;
// zlib's symbol buffer holds lit_bufsize (1 << (memLevel + 6)) symbols less one.
constexpr unsigned kBlockSymbols = (1u << 14) - 1;

constexpr int kLiterals = 256;
constexpr int kLengthCodes = 29;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;
constexpr int kDCodes = 30;
constexpr int kBLCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBLBits = 7;
constexpr int kEndBlock = 256;
constexpr int kRep3To6 = 16;
constexpr int kRepZero3To10 = 17;
constexpr int kRepZero11To138 = 18;

constexpr int kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kExtraBLBits[kBLCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr uint8_t kBLOrder[kBLCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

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

// The first `len` bits of `code` in reverse order.
unsigned BitReverse(unsigned code, int len) {
  static constexpr auto kByte = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
      unsigned r = 0;
      for (unsigned b = 0; b < 8; b++) r |= ((i >> b) & 1) << (7 - b);
      t[i] = static_cast<uint8_t>(r);
    }
    return t;
  }();
  const unsigned reversed16 = unsigned(kByte[code & 0xff]) << 8 | kByte[(code >> 8) & 0xff];
  return reversed16 >> (16 - len);
}

// Canonical codes for the lengths of tree[0..maxCode] given the count of each length.
void GenCodes(uint16_t* code, const uint16_t* len, int maxCode, const uint16_t* blCount) {
  uint16_t nextCode[kMaxBits + 1];
  unsigned c = 0;
  for (int bits = 1; bits <= kMaxBits; bits++) {
    c = (c + blCount[bits - 1]) << 1;
    nextCode[bits] = static_cast<uint16_t>(c);
  }
  for (int n = 0; n <= maxCode; n++) {
    const int l = len[n];
    if (l == 0) continue;
    code[n] = static_cast<uint16_t>(BitReverse(nextCode[l]++, l));
  }
}

// The fixed tables of deflate, made once as zlib makes them.
struct StaticTables {
  uint8_t lengthCode[256];  // match length - 3 -> length code
  int baseLength[kLengthCodes];
  uint8_t distCode[512];  // distance - 1 -> distance code (distances over 256 by 128)
  int baseDist[kDCodes];
  uint16_t lCode[kLCodes + 2];
  uint16_t lLen[kLCodes + 2];
  uint16_t dCode[kDCodes];
  uint16_t dLen[kDCodes];

  StaticTables() {
    int length = 0;
    int code;
    for (code = 0; code < kLengthCodes - 1; code++) {
      baseLength[code] = length;
      for (int n = 0; n < (1 << kExtraLBits[code]); n++) lengthCode[length++] = uint8_t(code);
    }
    baseLength[kLengthCodes - 1] = 0;
    // Length 258 has two codes (284 with 31 extra, or 285): zlib writes 285.
    lengthCode[length - 1] = uint8_t(code);
    int dist = 0;
    for (code = 0; code < 16; code++) {
      baseDist[code] = dist;
      for (int n = 0; n < (1 << kExtraDBits[code]); n++) distCode[dist++] = uint8_t(code);
    }
    dist >>= 7;
    for (; code < kDCodes; code++) {
      baseDist[code] = dist << 7;
      for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); n++)
        distCode[256 + dist++] = uint8_t(code);
    }
    uint16_t blCount[kMaxBits + 1] = {};
    int n = 0;
    while (n <= 143) lLen[n++] = 8, blCount[8]++;
    while (n <= 255) lLen[n++] = 9, blCount[9]++;
    while (n <= 279) lLen[n++] = 7, blCount[7]++;
    while (n <= 287) lLen[n++] = 8, blCount[8]++;
    GenCodes(lCode, lLen, kLCodes + 1, blCount);
    for (n = 0; n < kDCodes; n++) {
      dLen[n] = 5;
      dCode[n] = uint16_t(BitReverse(unsigned(n), 5));
    }
  }
};

const StaticTables& Tables() {
  static const StaticTables tables;
  return tables;
}

inline unsigned DistCode(const StaticTables& t, unsigned dist) {
  return dist < 256 ? t.distCode[dist] : t.distCode[256 + (dist >> 7)];
}

// One dynamic tree: leaves first, then the inner nodes of the Huffman tree.
struct Tree {
  uint16_t freq[kHeapSize];
  uint16_t code[kHeapSize];
  uint16_t dad[kHeapSize];
  uint16_t len[kHeapSize];
  int maxCode = 0;
};

// What zlib's static_tree_desc says of each tree.
struct TreeRules {
  const uint16_t* staticLen;  // lengths of the fixed code, or null (code length tree)
  const int* extraBits;
  int extraBase;
  int elems;
  int maxLength;
};

inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Eight bytes at p, the low byte of `v` first.
inline void StoreLE64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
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

struct FastDeflater::State {
  uint16_t head[kHashSize] = {};  // newest window position of each hash, 0: none
  uint16_t prev[kWSize];          // the position before it with the same hash
  // The block's symbols: distance << 8 | literal or match length - 3 (distance 0: literal).
  uint32_t sym[kBlockSymbols];
  unsigned symNext = 0;

  Tree ltree, dtree, bltree;
  // The heap holds freq << 18 | depth << 10 | node; zlib's smaller(n, m) (the
  // lower count, at equal counts the lower or equal depth) is then a comparison
  // of the bits above the node. Past heapMax it holds the nodes sorted by count.
  uint64_t heap[kHeapSize];
  int heapLen = 0, heapMax = 0;
  uint8_t depth[kHeapSize];
  uint16_t blCount[kMaxBits + 1];
  uint64_t optLen = 0, staticLen = 0;

  uint8_t* out = nullptr;
  uint8_t* outEnd = nullptr;
  uint64_t bitBuf = 0;
  unsigned bitCount = 0;
  bool overflow = false;

  // ---- output ----
  void PutByte(unsigned b) {
    if (out == outEnd) {
      overflow = true;
      return;
    }
    *out++ = static_cast<uint8_t>(b);
  }
  void FlushWord() {
    if (outEnd - out < 4) {
      overflow = true;
      out = outEnd;
    } else {
      const uint32_t w = static_cast<uint32_t>(bitBuf);
      out[0] = uint8_t(w);
      out[1] = uint8_t(w >> 8);
      out[2] = uint8_t(w >> 16);
      out[3] = uint8_t(w >> 24);
      out += 4;
    }
    bitBuf >>= 32;
    bitCount -= 32;
  }
  // Up to 32 bits, first bit first (deflate's order).
  void SendBits(uint32_t value, unsigned length) {
    bitBuf |= uint64_t(value) << bitCount;
    bitCount += length;
    if (bitCount >= 32) FlushWord();
  }
  // Pads to a byte boundary with zero bits and writes what is pending (bi_windup).
  void Windup() {
    while (bitCount > 0) {
      PutByte(unsigned(bitBuf & 0xff));
      bitBuf >>= 8;
      bitCount = bitCount > 8 ? bitCount - 8 : 0;
    }
    bitBuf = 0;
  }

  // ---- symbols ----
  void InitBlock() {
    for (int n = 0; n < kLCodes; n++) ltree.freq[n] = 0;
    for (int n = 0; n < kDCodes; n++) dtree.freq[n] = 0;
    for (int n = 0; n < kBLCodes; n++) bltree.freq[n] = 0;
    ltree.freq[kEndBlock] = 1;
    optLen = staticLen = 0;
    symNext = 0;
  }
  bool TallyLiteral(unsigned c) {
    sym[symNext] = c;
    ltree.freq[c]++;
    return ++symNext == kBlockSymbols;
  }
  bool TallyMatch(const StaticTables& t, unsigned dist, unsigned lc) {
    sym[symNext] = dist << 8 | lc;
    ltree.freq[t.lengthCode[lc] + kLiterals + 1]++;
    dtree.freq[DistCode(t, dist - 1)]++;
    return ++symNext == kBlockSymbols;
  }

  // ---- trees (trees.c) ----
  static int Node(uint64_t entry) { return static_cast<int>(entry & 1023); }
  // smaller(a, b): a's count and depth not above b's.
  static bool NotAbove(uint64_t a, uint64_t b) { return a <= (b | 1023); }
  uint64_t Entry(const Tree& tree, int node) const {
    return uint64_t(tree.freq[node]) << 18 | uint64_t(depth[node]) << 10 | uint64_t(node);
  }
  void DownHeap(int k) {
    const uint64_t v = heap[k];
    // A right son past the end that is never the smaller one: the slot is free (the
    // sorted nodes begin further up).
    heap[heapLen + 1] = ~uint64_t{0};
    int j = k << 1;
    while (j <= heapLen) {
      uint64_t son = heap[j];
      const uint64_t right = heap[j + 1];
      if (NotAbove(right, son)) son = right, j++;
      if (NotAbove(v, son)) break;
      heap[k] = son;
      k = j;
      j <<= 1;
    }
    heap[k] = v;
  }
  void GenBitLengths(Tree& tree, const TreeRules& rules) {
    const int maxCode = tree.maxCode;
    int overflowCount = 0;
    for (int bits = 0; bits <= kMaxBits; bits++) blCount[bits] = 0;
    tree.len[Node(heap[heapMax])] = 0;  // the root
    int h;
    for (h = heapMax + 1; h < kHeapSize; h++) {
      const int n = Node(heap[h]);
      int bits = tree.len[tree.dad[n]] + 1;
      if (bits > rules.maxLength) bits = rules.maxLength, overflowCount++;
      tree.len[n] = static_cast<uint16_t>(bits);
      if (n > maxCode) continue;  // not a leaf
      blCount[bits]++;
      const int xbits = n >= rules.extraBase ? rules.extraBits[n - rules.extraBase] : 0;
      const uint64_t f = tree.freq[n];
      optLen += f * unsigned(bits + xbits);
      if (rules.staticLen) staticLen += f * unsigned(rules.staticLen[n] + xbits);
    }
    if (overflowCount == 0) return;
    do {
      int bits = rules.maxLength - 1;
      while (blCount[bits] == 0) bits--;
      blCount[bits]--;
      blCount[bits + 1] += 2;
      blCount[rules.maxLength]--;
      overflowCount -= 2;
    } while (overflowCount > 0);
    for (int bits = rules.maxLength; bits != 0; bits--) {
      int n = blCount[bits];
      while (n != 0) {
        const int m = Node(heap[--h]);
        if (m > maxCode) continue;
        if (tree.len[m] != unsigned(bits)) {
          optLen += (uint64_t(bits) - tree.len[m]) * tree.freq[m];
          tree.len[m] = static_cast<uint16_t>(bits);
        }
        n--;
      }
    }
  }
  void BuildTree(Tree& tree, const TreeRules& rules) {
    int maxCode = -1;
    heapLen = 0;
    heapMax = kHeapSize;
    for (int n = 0; n < rules.elems; n++) {
      if (tree.freq[n] != 0) {
        maxCode = n;
        depth[n] = 0;
        heap[++heapLen] = Entry(tree, n);
      } else {
        tree.len[n] = 0;
      }
    }
    // A code needs two symbols at least: give one or two of the first symbols a count.
    while (heapLen < 2) {
      const int node = maxCode < 2 ? ++maxCode : 0;
      tree.freq[node] = 1;
      depth[node] = 0;
      heap[++heapLen] = Entry(tree, node);
      optLen--;
      if (rules.staticLen) staticLen -= rules.staticLen[node];
    }
    tree.maxCode = maxCode;
    for (int n = heapLen / 2; n >= 1; n--) DownHeap(n);
    int node = rules.elems;
    do {
      const int n = Node(heap[1]);
      heap[1] = heap[heapLen--];
      DownHeap(1);
      const int m = Node(heap[1]);
      heap[--heapMax] = uint64_t(n);
      heap[--heapMax] = uint64_t(m);
      tree.freq[node] = static_cast<uint16_t>(tree.freq[n] + tree.freq[m]);
      depth[node] = static_cast<uint8_t>((depth[n] >= depth[m] ? depth[n] : depth[m]) + 1);
      tree.dad[n] = tree.dad[m] = static_cast<uint16_t>(node);
      heap[1] = Entry(tree, node++);
      DownHeap(1);
    } while (heapLen >= 2);
    heap[--heapMax] = heap[1];
    GenBitLengths(tree, rules);
    GenCodes(tree.code, tree.len, maxCode, blCount);
  }
  // The code lengths of tree[0..maxCode] in the run-length form deflate sends
  // them in (zlib's scan_tree and send_tree walk them alike): `single(len, n)` for
  // a length sent n times as itself, `repeat(code, value, bits)` for a repeat code
  // (16: the last length 3-6 times, 17 and 18: zeros 3-10 and 11-138 times) with
  // its extra bits.
  template <typename Single, typename Repeat>
  static void WalkLengths(Tree& tree, int maxCode, Single&& single, Repeat&& repeat) {
    int prevLen = -1;
    int nextLen = tree.len[0];
    int count = 0;
    int maxCount = 7, minCount = 4;
    if (nextLen == 0) maxCount = 138, minCount = 3;
    tree.len[maxCode + 1] = 0xffff;  // guard
    for (int n = 0; n <= maxCode; n++) {
      const int curLen = nextLen;
      nextLen = tree.len[n + 1];
      if (++count < maxCount && curLen == nextLen) {
        continue;
      } else if (count < minCount) {
        single(curLen, count);
      } else if (curLen != 0) {
        if (curLen != prevLen) {
          single(curLen, 1);
          count--;
        }
        repeat(kRep3To6, count - 3, 2);
      } else if (count <= 10) {
        repeat(kRepZero3To10, count - 3, 3);
      } else {
        repeat(kRepZero11To138, count - 11, 7);
      }
      count = 0;
      prevLen = curLen;
      if (nextLen == 0) {
        maxCount = 138, minCount = 3;
      } else if (curLen == nextLen) {
        maxCount = 6, minCount = 3;
      } else {
        maxCount = 7, minCount = 4;
      }
    }
  }
  // scan_tree: counts the codes that sending the lengths takes.
  void ScanTree(Tree& tree, int maxCode) {
    WalkLengths(
        tree, maxCode,
        [this](int len, int times) {
          bltree.freq[len] = static_cast<uint16_t>(bltree.freq[len] + times);
        },
        [this](int code, int, int) { bltree.freq[code]++; });
  }
  void SendBLCode(int c) { SendBits(bltree.code[c], bltree.len[c]); }
  void SendTree(Tree& tree, int maxCode) {
    WalkLengths(
        tree, maxCode,
        [this](int len, int times) {
          while (times-- > 0) SendBLCode(len);
        },
        [this](int code, int value, int bits) {
          SendBLCode(code);
          SendBits(unsigned(value), unsigned(bits));
        });
  }
  int BuildBLTree() {
    ScanTree(ltree, ltree.maxCode);
    ScanTree(dtree, dtree.maxCode);
    static constexpr TreeRules kBLRules{nullptr, kExtraBLBits, 0, kBLCodes, kMaxBLBits};
    BuildTree(bltree, kBLRules);
    int maxBlIndex;
    for (maxBlIndex = kBLCodes - 1; maxBlIndex >= 3; maxBlIndex--) {
      if (bltree.len[kBLOrder[maxBlIndex]] != 0) break;
    }
    optLen += 3 * (uint64_t(maxBlIndex) + 1) + 5 + 5 + 4;
    return maxBlIndex;
  }
  void SendAllTrees(int lcodes, int dcodes, int blcodes) {
    SendBits(unsigned(lcodes - 257), 5);
    SendBits(unsigned(dcodes - 1), 5);
    SendBits(unsigned(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++) SendBits(bltree.len[kBLOrder[rank]], 3);
    SendTree(ltree, lcodes - 1);
    SendTree(dtree, dcodes - 1);
  }
  // The bits of one symbol of the block (code and extra bits, first bit first) and
  // their count: at most 15 for a literal, 15 + 5 + 15 + 13 for a match.
  template <typename Emit>
  void EachSymbolBits(const StaticTables& t, const uint16_t* lCode, const uint16_t* lLen,
                      const uint16_t* dCode, const uint16_t* dLen, Emit&& emit) const {
    for (unsigned i = 0; i < symNext; i++) {
      unsigned dist = sym[i] >> 8;
      const unsigned lc = sym[i] & 0xff;
      if (dist == 0) {
        emit(lCode[lc], lLen[lc]);
        continue;
      }
      unsigned code = t.lengthCode[lc];
      uint64_t bits = lCode[code + kLiterals + 1];
      unsigned n = lLen[code + kLiterals + 1];
      if (const int extra = kExtraLBits[code]; extra != 0) {
        bits |= uint64_t(lc - unsigned(t.baseLength[code])) << n;
        n += unsigned(extra);
      }
      dist--;
      code = DistCode(t, dist);
      bits |= uint64_t(dCode[code]) << n;
      n += dLen[code];
      if (const int extra = kExtraDBits[code]; extra != 0) {
        bits |= uint64_t(dist - unsigned(t.baseDist[code])) << n;
        n += unsigned(extra);
      }
      emit(bits, n);
    }
  }
  // Sends the block's symbols with the given codes; `symbolBits` is what they take
  // by the count of each (optLen or staticLen), so that with room for them and
  // two words more the bits go out eight bytes at a time without a check of room.
  void CompressBlock(const StaticTables& t, const uint16_t* lCode, const uint16_t* lLen,
                     const uint16_t* dCode, const uint16_t* dLen, uint64_t symbolBits) {
    if (uint64_t(outEnd - out) >= symbolBits / 8 + 16) {
      uint8_t* o = out;
      uint64_t buf = bitBuf;
      unsigned count = bitCount;
      // Whole bytes out, fewer than eight bits kept: a symbol (48 bits at most)
      // then always fits beside them.
      const auto emit = [&](uint64_t bits, unsigned n) {
        buf |= bits << count;
        count += n;
        StoreLE64(o, buf);
        o += count >> 3;
        buf >>= count & ~7u;
        count &= 7;
      };
      emit(0, 0);
      EachSymbolBits(t, lCode, lLen, dCode, dLen, emit);
      out = o;
      bitBuf = buf;
      bitCount = count;
    } else {
      EachSymbolBits(t, lCode, lLen, dCode, dLen, [this](uint64_t bits, unsigned n) {
        if (n > 32) {
          SendBits(uint32_t(bits), 16);
          bits >>= 16;
          n -= 16;
        }
        SendBits(uint32_t(bits), n);
      });
    }
    SendBits(lCode[kEndBlock], lLen[kEndBlock]);
  }
  void StoredBlock(const uint8_t* buf, uint64_t storedLen, bool last) {
    SendBits(last ? 1 : 0, 3);
    Windup();
    const unsigned len = unsigned(storedLen) & 0xffff;
    PutByte(len & 0xff);
    PutByte(len >> 8);
    PutByte(~len & 0xff);
    PutByte((~len >> 8) & 0xff);
    if (storedLen > uint64_t(outEnd - out)) {
      overflow = true;
      out = outEnd;
      return;
    }
    if (storedLen != 0) std::memcpy(out, buf, storedLen);
    out += storedLen;
  }
  // _tr_flush_block: the block of the symbols counted so far, whose input is the
  // `storedLen` bytes at `buf` (null when they have left the window).
  void FlushBlock(const StaticTables& t, const uint8_t* buf, uint64_t storedLen, bool last) {
    static constexpr TreeRules kLRules{nullptr, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits};
    static constexpr TreeRules kDRules{nullptr, kExtraDBits, 0, kDCodes, kMaxBits};
    TreeRules lRules = kLRules;
    lRules.staticLen = t.lLen;
    TreeRules dRules = kDRules;
    dRules.staticLen = t.dLen;
    BuildTree(ltree, lRules);
    BuildTree(dtree, dRules);
    const int maxBlIndex = BuildBLTree();
    uint64_t optLenBytes = (optLen + 3 + 7) >> 3;
    const uint64_t staticLenBytes = (staticLen + 3 + 7) >> 3;
    if (staticLenBytes <= optLenBytes) optLenBytes = staticLenBytes;
    if (storedLen + 4 <= optLenBytes && buf != nullptr) {
      StoredBlock(buf, storedLen, last);
    } else if (staticLenBytes == optLenBytes) {
      SendBits((1u << 1) + (last ? 1 : 0), 3);
      CompressBlock(t, t.lCode, t.lLen, t.dCode, t.dLen, staticLen);
    } else {
      SendBits((2u << 1) + (last ? 1 : 0), 3);
      SendAllTrees(ltree.maxCode + 1, dtree.maxCode + 1, maxBlIndex + 1);
      CompressBlock(t, ltree.code, ltree.len, dtree.code, dtree.len, optLen);
    }
    InitBlock();
    if (last) Windup();
  }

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
