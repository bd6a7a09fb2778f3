// deflate_blocks.h - the block half of zlib's deflate (trees.c): a block's symbols,
// its Huffman trees and the bits that go out.
//
// BlockWriter counts the literals and matches the matcher (fast_deflate.cpp) finds,
// and at the end of each block builds zlib's trees for them, picks zlib's kind of
// block (stored, fixed codes or codes of its own) and writes it, as zlib 1.2.13's
// _tr_flush_block does. The rules and tables are taken from zlib 1.2.13's trees.c;
// see deflate_blocks.cpp for its licence.
#ifndef QUILLO_DEFLATE_BLOCKS_H_
#define QUILLO_DEFLATE_BLOCKS_H_

#include <cstddef>
#include <cstdint>

#include "deflate_tables.h"

namespace deflate_blocks {

constexpr int kLiterals = deflate_format::kLiterals;
constexpr int kLengthCodes = deflate_format::kLengthCodes;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;
constexpr int kDCodes = deflate_format::kDistCodes;
constexpr int kBLCodes = deflate_format::kCodeLengthCodes;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = deflate_format::kMaxBits;
constexpr int kMaxBLBits = deflate_format::kMaxCodeLengthBits;
constexpr int kEndBlock = deflate_format::kEndOfBlock;
constexpr int kRep3To6 = 16;
constexpr int kRepZero3To10 = 17;
constexpr int kRepZero11To138 = 18;
// zlib's symbol buffer holds lit_bufsize (1 << (memLevel + 6)) symbols less one.
constexpr unsigned kBlockSymbols = (1u << 14) - 1;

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

  StaticTables();
};

// The tables, made on first use.
const StaticTables& Tables();

// The code of distance `dist` + 1.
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

struct TreeRules;

// One stream's blocks, written into the room between `out` and `outEnd`; `overflow`
// is set, and nothing more written, once the room has run out.
struct BlockWriter {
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

  // _tr_flush_block: writes the block of the symbols counted so far, whose input is
  // the `storedLen` bytes at `buf` (null when they have left the window), and starts
  // the next; the stream's last block with `last`.
  void FlushBlock(const StaticTables& t, const uint8_t* buf, uint64_t storedLen, bool last);

 private:
  static int Node(uint64_t entry);
  // smaller(a, b): a's count and depth not above b's.
  static bool NotAbove(uint64_t a, uint64_t b);
  uint64_t Entry(const Tree& tree, int node) const;
  void DownHeap(int k);
  void GenBitLengths(Tree& tree, const TreeRules& rules);
  void BuildTree(Tree& tree, const TreeRules& rules);
  // The code lengths of tree[0..maxCode] in the run-length form deflate sends
  // them in (zlib's scan_tree and send_tree walk them alike): `single(len, n)` for
  // a length sent n times as itself, `repeat(code, value, bits)` for a repeat code
  // (16: the last length 3-6 times, 17 and 18: zeros 3-10 and 11-138 times) with
  // its extra bits.
  template <typename Single, typename Repeat>
  static void WalkLengths(Tree& tree, int maxCode, Single&& single, Repeat&& repeat);
  // scan_tree: counts the codes that sending the lengths takes.
  void ScanTree(Tree& tree, int maxCode);
  void SendBLCode(int c);
  void SendTree(Tree& tree, int maxCode);
  int BuildBLTree();
  void SendAllTrees(int lcodes, int dcodes, int blcodes);
  // The bits of one symbol of the block (code and extra bits, first bit first) and
  // their count: at most 15 for a literal, 15 + 5 + 15 + 13 for a match.
  template <typename Emit>
  void EachSymbolBits(const StaticTables& t, const uint16_t* lCode, const uint16_t* lLen,
                      const uint16_t* dCode, const uint16_t* dLen, Emit&& emit) const;
  // Sends the block's symbols with the given codes; `symbolBits` is what they take
  // by the count of each (optLen or staticLen), so that with room for them and
  // two words more the bits go out eight bytes at a time without a check of room.
  void CompressBlock(const StaticTables& t, const uint16_t* lCode, const uint16_t* lLen,
                     const uint16_t* dCode, const uint16_t* dLen, uint64_t symbolBits);
  void StoredBlock(const uint8_t* buf, uint64_t storedLen, bool last);
};

}  // namespace deflate_blocks

#endif  // QUILLO_DEFLATE_BLOCKS_H_
