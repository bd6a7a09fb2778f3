// deflate_blocks.cpp - zlib's trees.c: the trees of a block and its bits.
//
// Its rules, tables and tree building are taken from zlib 1.2.13 (trees.c), under
// zlib's licence, whose notice follows; this is an altered version of them, not
// the original:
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
#include "deflate_blocks.h"

#include <array>
#include <bit>
#include <cstring>

namespace deflate_blocks {

namespace {

constexpr const uint8_t* kExtraLBits = deflate_format::kLengthExtraBits;
constexpr const uint8_t* kExtraDBits = deflate_format::kDistExtraBits;
constexpr const uint8_t* kExtraBLBits = deflate_format::kCodeLengthExtraBits;
constexpr const uint8_t* kBLOrder = deflate_format::kCodeLengthOrder;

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

// Eight bytes at p, the low byte of `v` first.
inline void StoreLE64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

}  // namespace

// What zlib's static_tree_desc says of each tree.
struct TreeRules {
  const uint16_t* staticLen;  // lengths of the fixed code, or null (code length tree)
  const uint8_t* extraBits;
  int extraBase;
  int elems;
  int maxLength;
};

// The fixed tables of deflate, made as zlib makes them.
StaticTables::StaticTables() {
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
    for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); n++) distCode[256 + dist++] = uint8_t(code);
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

const StaticTables& Tables() {
  static const StaticTables tables;
  return tables;
}

int BlockWriter::Node(uint64_t entry) { return static_cast<int>(entry & 1023); }

// smaller(a, b): a's count and depth not above b's.
bool BlockWriter::NotAbove(uint64_t a, uint64_t b) { return a <= (b | 1023); }

uint64_t BlockWriter::Entry(const Tree& tree, int node) const {
  return uint64_t(tree.freq[node]) << 18 | uint64_t(depth[node]) << 10 | uint64_t(node);
}

void BlockWriter::DownHeap(int k) {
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

void BlockWriter::GenBitLengths(Tree& tree, const TreeRules& rules) {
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

void BlockWriter::BuildTree(Tree& tree, const TreeRules& rules) {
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
void BlockWriter::WalkLengths(Tree& tree, int maxCode, Single&& single, Repeat&& repeat) {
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
void BlockWriter::ScanTree(Tree& tree, int maxCode) {
  WalkLengths(
      tree, maxCode,
      [this](int len, int times) {
        bltree.freq[len] = static_cast<uint16_t>(bltree.freq[len] + times);
      },
      [this](int code, int, int) { bltree.freq[code]++; });
}

void BlockWriter::SendBLCode(int c) { SendBits(bltree.code[c], bltree.len[c]); }

void BlockWriter::SendTree(Tree& tree, int maxCode) {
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

int BlockWriter::BuildBLTree() {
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

void BlockWriter::SendAllTrees(int lcodes, int dcodes, int blcodes) {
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
void BlockWriter::EachSymbolBits(const StaticTables& t, const uint16_t* lCode, const uint16_t* lLen,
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
void BlockWriter::CompressBlock(const StaticTables& t, const uint16_t* lCode, const uint16_t* lLen,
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

void BlockWriter::StoredBlock(const uint8_t* buf, uint64_t storedLen, bool last) {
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
void BlockWriter::FlushBlock(const StaticTables& t, const uint8_t* buf, uint64_t storedLen,
                             bool last) {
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

}  // namespace deflate_blocks
