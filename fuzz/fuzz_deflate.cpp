// fuzz_deflate.cpp - the encoder against zlib's deflate on the same data, every level.
//
// Both must write the same stream byte for byte, and the encoder must say "does not
// fit" exactly where zlib, given that much room, would not end its stream with room
// to spare. The harness aborts where they differ. One encoder serves every input,
// as a worker's encoder serves every block.
//
// Input layout: 1 byte level selector (1 + its value mod 9; bit 7 asks for a run
// with half the room as well), then a program that makes the data (so that
// short inputs become long data with matches near and far): each op byte either
// copies the next 1..64 input bytes (below 0x80), repeats earlier data (below 0xF0:
// length 3..258 from the next byte, distance from the next two bytes, up to 64 KiB
// back), or writes a run of one byte (the rest: 1..4096 bytes). Data stops at 512 KiB.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fast_deflate.h"

namespace {

constexpr size_t kMaxData = 512u << 10;

void Check(bool condition) {
  if (!condition) abort();
}

std::vector<uint8_t> MakeData(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < n && out.size() < kMaxData) {
    const uint8_t op = p[i++];
    if (op < 0x80) {
      const size_t count = std::min<size_t>((op & 0x3F) + 1, n - i);
      out.insert(out.end(), p + i, p + i + count);
      i += count;
    } else if (op < 0xF0) {
      if (i + 3 > n) break;
      const size_t length = 3 + p[i] + (op & 1);
      const size_t distance = 1 + (p[i + 1] | size_t{p[i + 2]} << 8);
      i += 3;
      if (distance > out.size()) continue;
      for (size_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
    } else {
      if (i + 1 > n) break;
      const size_t count = 1 + ((op & 0x0F) << 8 | p[i]);
      const uint8_t c = i + 1 < n ? p[i + 1] : 0;
      i += 2;
      out.insert(out.end(), count, c);
    }
  }
  if (out.size() > kMaxData) out.resize(kMaxData);
  return out;
}

std::vector<uint8_t> Zlib(int level, const std::vector<uint8_t>& data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  Check(deflateInit(&zs, level) == Z_OK);
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  static FastDeflater encoder;
  const int level = 1 + (input[0] & 0x7F) % 9;
  const std::vector<uint8_t> data = MakeData(input + 1, size - 1);
  const std::vector<uint8_t> want = Zlib(level, data);
  std::vector<uint8_t> got(want.size() + 16);
  Check(encoder.Deflate(level, data.data(), data.size(), got.data(), got.size()) == want.size());
  Check(std::memcmp(got.data(), want.data(), want.size()) == 0);
  // Room for the stream exactly: zlib would fill it without ending with room to spare.
  Check(encoder.Deflate(level, data.data(), data.size(), got.data(), want.size()) == 0);
  if (input[0] & 0x80) {
    Check(encoder.Deflate(level, data.data(), data.size(), got.data(), want.size() / 2) == 0);
  }
  return 0;
}
