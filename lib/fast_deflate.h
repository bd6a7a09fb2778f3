// fast_deflate.h - zlib's deflate: the same streams, written sooner.
//
// A package holds exactly the streams zlib writes, so an encoder of its own may
// only be faster, never different. FastDeflater makes zlib's choices in zlib's
// order: at levels 1 to 3 the longest match its short hash chain offers at each
// position ("fast"), at levels 4 to 9 a match taken only when the next position
// has no longer one ("lazy"), with the same hash, chains, window positions and
// limits; it counts the same symbols into the same blocks, builds the same Huffman
// trees and picks the same kind of block, so its stream is byte for byte what
// deflate(Z_FINISH) writes after deflateInit(level) with ample room. The work is
// done in wider words: a 64-bit bit buffer, matches compared eight bytes at a
// time, the input read where it lies instead of being copied into a window, the
// Adler-32 from libdeflate where it is built in.
//
// The rules are those of zlib 1.2.13 (deflate.c and trees.c, Copyright (C)
// 1995-2022 Jean-loup Gailly and Mark Adler, used under the zlib licence; this is
// an altered version, not the original). The codec writes every stream at levels
// 1 to 9 with it, whatever zlib the process runs with: a package's bytes are a
// fixed function of its files and the level, the same on every host. The tests
// hold it to the system's zlib where that zlib is one whose streams are known to be
// these (tests/fast_deflate_test.cpp), and to recorded streams everywhere.
#ifndef QUILLO_FAST_DEFLATE_H_
#define QUILLO_FAST_DEFLATE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

// One encoder's tables (about 200 KiB), reused from call to call. Not for use by
// two threads at once.
class FastDeflater {
 public:
  FastDeflater();
  ~FastDeflater();
  FastDeflater(const FastDeflater&) = delete;
  FastDeflater& operator=(const FastDeflater&) = delete;

  // Encodes the `length` bytes at `input` at `level` (1..9, or -1 for 6) into the `capacity`
  // bytes at `output`: the zlib stream (header, blocks, Adler-32) that zlib's
  // deflate(Z_FINISH) writes for them after deflateInit(level). Returns its size
  // when that is less than `capacity`, or 0 when the stream needs `capacity` bytes
  // or more (zlib, given `capacity` bytes of room, would not have ended its stream
  // with room to spare), after which the output's contents are without meaning.
  // Returns 0 as well for level 0 and levels outside -1..9. `input` may be null when `length`
  // is 0.
  size_t Deflate(int level, const uint8_t* input, size_t length, uint8_t* output, size_t capacity);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#endif  // QUILLO_FAST_DEFLATE_H_
