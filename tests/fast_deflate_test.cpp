// The encoder against zlib's deflate at every level: the same stream for every
// input, and the same verdict on whether a stream fits in the room given.

#include "fast_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ZlibStream(int level, const Bytes& input) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  EXPECT_EQ(deflateInit(&zs, level), Z_OK);
  Bytes out(deflateBound(&zs, static_cast<uLong>(input.size())));
  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cut, never grown: a resize here has the compiler see a fill it cannot bound.
  out.erase(out.end() - zs.avail_out, out.end());
  deflateEnd(&zs);
  return out;
}

uint32_t g_seed = 1;
uint8_t NextByte() {
  g_seed = g_seed * 1103515245u + 12345u;
  return static_cast<uint8_t>(g_seed >> 16);
}
Bytes Random(size_t n) {
  Bytes b(n);
  for (auto& c : b) c = NextByte();
  return b;
}
Bytes Text(size_t n) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma\n", "delta ", "e ", "zeta\t"};
  Bytes b;
  while (b.size() < n) {
    for (const char* w = kWords[NextByte() % 6]; *w && b.size() < n; ++w) b.push_back(*w);
  }
  return b;
}
Bytes Repeated(size_t n, uint8_t c = 'a') { return Bytes(n, c); }

// Two letters at random (a block of Huffman codes, not a stored one) with the same
// 16 other bytes at `at` and at `at + distance`: a match just within reach, or just
// beyond it, at a chosen place of the window. No string of the letters shares the
// hash of its first three bytes, and a byte of its own before each copy makes both
// copies begin at a position of their own, not within a longer match.
Bytes FarMatch(size_t at, size_t distance, size_t total) {
  Bytes b(total);
  for (auto& c : b) c = static_cast<uint8_t>('a' + (NextByte() & 1));
  b[at - 1] = 'x';
  b[at + distance - 1] = 'y';
  for (size_t i = 0; i < 16; ++i) b[at + i] = b[at + distance + i] = static_cast<uint8_t>(0xC0 + i);
  return b;
}

// As FarMatch, with a nearer copy of the first 6 of the 16 bytes 1000 bytes before
// the second: the chain leads to the near one first, too short to end the search,
// then to the far one, which the search reaches only when it lies within the limit
// (strictly nearer than 32506 bytes, where the chain's head may be at 32506).
Bytes FarMatchBehindNearOne(size_t at, size_t distance, size_t total) {
  Bytes b = FarMatch(at, distance, total);
  const size_t near = at + distance - 1000;
  b[near - 1] = 'w';
  for (size_t i = 0; i < 6; ++i) b[near + i] = static_cast<uint8_t>(0xC0 + i);
  b[near + 6] = 'z';
  return b;
}

// Where two streams first differ (their common length when one is a prefix).
size_t FirstDifference(const uint8_t* a, const Bytes& b) {
  size_t i = 0;
  while (i < b.size() && a[i] == b[i]) ++i;
  return i;
}

struct Case {
  std::string name;
  Bytes input;
  // Two letters at random make every hash chain as long as the level allows: the
  // window cases stop at level 6, where the chains are long enough to show it.
  int maxLevel = 9;
};

std::vector<Case> Cases() {
  g_seed = 7;
  std::vector<Case> cases = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"two bytes", {'x', 'y'}},
      {"three equal bytes", Repeated(3)},
      {"four equal bytes", Repeated(4)},
      // Runs: the first match is at position 1 (position 0 is never a candidate),
      // matches of 258 and the ends of runs near the 258 and 262 limits.
      {"run 258", Repeated(258)},
      {"run 259", Repeated(259)},
      {"run 261", Repeated(261)},
      {"run 262", Repeated(262)},
      {"run 263", Repeated(263)},
      {"run 1000", Repeated(1000)},
      {"run past two window moves", Repeated(140000)},
      {"abc repeated",
       [] {
         Bytes b;
         for (int i = 0; i < 500; ++i) b.insert(b.end(), {'a', 'b', 'c'});
         return b;
       }()},
      {"text", Text(50000)},
      {"text past window moves", Text(150000)},
      // Random bytes: literals only, blocks stored as they are.
      {"random", Random(100000)},
      // 16383 literals fill one block exactly; an empty last block follows.
      {"one full block of literals", Random(16383)},
      {"one literal more", Random(16384)},
      {"random then a run",
       [] {
         Bytes b = Random(70000);
         Bytes r = Repeated(5000, 0);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }()},
      {"text, random, text",
       [] {
         Bytes b = Text(30000);
         Bytes r = Random(40000);
         Bytes t = Text(30000);
         b.insert(b.end(), r.begin(), r.end());
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
  };
  // Distances at the limit (32506 = 32 KiB - 262), in the middle of the window and
  // where it moves (strstart 65274).
  for (size_t distance : {32505u, 32506u, 32507u}) {
    for (size_t end : {40000u, 65270u, 65274u, 65276u, 97000u}) {
      cases.push_back({"distance " + std::to_string(distance) + " ending at " + std::to_string(end),
                       FarMatch(end - distance, distance, end + 2000), 6});
    }
  }
  for (size_t distance : {32505u, 32506u}) {
    cases.push_back({"far match behind a near one at " + std::to_string(distance),
                     FarMatchBehindNearOne(10000, distance, 50000), 6});
  }
  // Near the end of the input the window moves at the first refill from strstart
  // 65274 on, even with nothing left to read: the match at 32506 back is gone then.
  cases.push_back(
      {"distance 32506 where the window moves at the end", FarMatch(32768, 32506, 65274 + 20)});
  // Short inputs of every length up to 300, text and random.
  for (size_t n = 5; n <= 300; n += 37) {
    cases.push_back({"text " + std::to_string(n), Text(n)});
    cases.push_back({"random " + std::to_string(n), Random(n)});
  }
  return cases;
}

// The zlib versions whose deflate is known to write the encoder's streams (checked
// on each by this file). Against any other zlib the comparisons skip: the encoder
// still writes these streams there, as the recorded ones below show.
bool ZlibKnownToMatch() { return std::strcmp(zlibVersion(), "1.2.13") == 0; }

#define SKIP_UNLESS_ZLIB_KNOWN()                                                  \
  if (!ZlibKnownToMatch())                                                        \
  GTEST_SKIP() << "zlib " << zlibVersion()                                        \
               << " is not one whose streams are known to be the encoder's; the " \
                  "recorded streams hold the encoder instead"

// Words (matches near and far), random bytes (literals, stored blocks), a long run
// (matches of 258 that put no strings in the chains), then words again beyond the
// first window move: every kind of step and block the encoder takes.
Bytes Sample() {
  g_seed = 12345;
  Bytes b = Text(20000);
  const Bytes noise = Random(18000);
  b.insert(b.end(), noise.begin(), noise.end());
  b.insert(b.end(), 4000, 'x');
  const Bytes more = Text(28000);
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

// The streams of the sample at every level, as zlib 1.2.13 writes them (their
// length and CRC-32): the same on every host, whatever zlib it has.
TEST(FastDeflateTest, WritesTheRecordedStreamsEverywhere) {
  static const struct {
    int level;
    size_t size;
    uint32_t crc;
  } kRecorded[] = {{-1, 25093, 0x75C81D3E}, {1, 28330, 0x7CCB777D}, {2, 27535, 0xFFAD6B19},
                   {3, 26477, 0x4CD76A29},  {4, 26219, 0x963EB6D9}, {5, 25726, 0x82321652},
                   {6, 25093, 0x75C81D3E},  {7, 24852, 0xDEDACD41}, {8, 24750, 0xD4391A85},
                   {9, 24750, 0xD4391A85}};
  const Bytes input = Sample();
  FastDeflater encoder;
  Bytes out(input.size() + 1024);
  for (const auto& r : kRecorded) {
    const size_t size =
        encoder.Deflate(r.level, input.data(), input.size(), out.data(), out.size());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(size)));
    EXPECT_EQ(size, r.size) << "level " << r.level;
    EXPECT_EQ(crc, r.crc) << "level " << r.level;
    // Where the system's zlib is known to write these streams, they are its own.
    if (ZlibKnownToMatch()) {
      const Bytes want = ZlibStream(r.level, input);
      EXPECT_EQ(want.size(), r.size) << "level " << r.level;
      EXPECT_EQ(crc32(0, want.data(), static_cast<uInt>(want.size())), r.crc)
          << "level " << r.level;
    }
  }
}

TEST(FastDeflateTest, WritesZlibsStreamAndItsVerdictOnTheRoom) {
  SKIP_UNLESS_ZLIB_KNOWN();
  FastDeflater encoder;
  for (const Case& c : Cases()) {
    for (int level = 1; level <= c.maxLevel; ++level) {
      SCOPED_TRACE(c.name + ", level " + std::to_string(level));
      const Bytes want = ZlibStream(level, c.input);
      Bytes got(want.size() + 64, 0xEE);
      // Ample room, room for the stream and one byte more: the stream itself.
      for (size_t room : {got.size(), want.size() + 1}) {
        ASSERT_EQ(encoder.Deflate(level, c.input.data(), c.input.size(), got.data(), room),
                  want.size());
        ASSERT_EQ(FirstDifference(got.data(), want), want.size()) << "of " << want.size();
      }
      // Room for the stream exactly, or less: zlib's deflate would not end it with
      // room to spare, and nothing is written past the room. (The room is checked
      // the same way at every level: four of them here.)
      if (level != 1 && level != 4 && level != 6 && level != 9) continue;
      for (size_t room : {want.size(), want.size() - 1, size_t{2}, size_t{0}}) {
        std::fill(got.begin(), got.end(), 0xEE);
        EXPECT_EQ(encoder.Deflate(level, c.input.data(), c.input.size(), got.data(), room), 0u);
        EXPECT_EQ(got[room], 0xEE);
      }
    }
  }
}

TEST(FastDeflateTest, LevelsOutsideZlibsAreNotItsToWrite) {
  SKIP_UNLESS_ZLIB_KNOWN();
  FastDeflater encoder;
  const Bytes input = Text(1000);
  Bytes out(2000);
  for (int level : {-2, 0, 10}) {
    EXPECT_EQ(encoder.Deflate(level, input.data(), input.size(), out.data(), out.size()), 0u);
  }
  // -1 is zlib's default level, 6.
  const Bytes want = ZlibStream(6, input);
  ASSERT_EQ(encoder.Deflate(-1, input.data(), input.size(), out.data(), out.size()), want.size());
  EXPECT_EQ(FirstDifference(out.data(), want), want.size());
}

// Through the codec: at every level but 0 a block is zlib's stream when it is
// shorter than the input, the plain bytes otherwise, and reads back.
TEST(FastDeflateTest, CodecStoresZlibsStreams) {
  SKIP_UNLESS_ZLIB_KNOWN();
  g_seed = 99;
  const std::vector<Bytes> inputs = {Text(20000), Random(5000), Repeated(70000), Text(10)};
  for (const Bytes& input : inputs) {
    for (int level = -1; level <= 9; ++level) {
      if (level == 0) continue;
      ByteBuffer stored;
      ASSERT_EQ(CompressBlock(level, input.data(), static_cast<uint32_t>(input.size()), &stored),
                PckStatus::kSuccess);
      const Bytes want = ZlibStream(level == -1 ? 6 : level, input);
      EXPECT_EQ(stored, want.size() < input.size() ? want : input);
      ByteBuffer back(input.size());
      ASSERT_EQ(DecompressBlock(stored.data(), static_cast<uint32_t>(stored.size()), &back),
                PckStatus::kSuccess);
      EXPECT_EQ(back, input);
    }
  }
}

}  // namespace
