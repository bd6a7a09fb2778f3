// codec_bench.cpp - the block codec against plain zlib and libdeflate.
//
// Without arguments: the time per block for the codec and for a plain zlib loop
// that sets up and ends its stream for every block, as the codec did before it
// kept its streams, and the ratio of the two.
//
// With folders (`codec_bench [--records] DIR...`): the decode floor of each tree.
// Every file is compressed once at zlib's default level, as a package stores it
// (untimed); with --records the tree's table records are taken instead (a 276-byte
// record per file, its path as the name). Then the same stored bytes are decoded
// in fill mode, one core, by
//   codec       DecompressBlock as the tool calls it
//   codec zlib  DecompressBlock with the one-pass decoder turned off
//   zlib        inflate alone, one reused stream
//   libdeflate  libdeflate_zlib_decompress alone (where it is built in)
//   in pieces   DecompressBlockStreaming, as entries too large to hold are read
// and the processor time of the best of a few passes is printed with the ratios,
// for the whole tree and by the entries' size classes.
//
// With --encode (`codec_bench --encode [--records] DIR...`): the encode floor. The
// same files (or records) are encoded at levels 1, 6 (zlib's default) and 9 by
//   codec       CompressBlock as the tool calls it
//   zlib        deflate alone, one reused stream, with the codec's room (a stream
//               must be shorter than its data to be kept)
// one core, for the whole tree and by size class, and the blocks of the two are
// compared byte for byte (untimed).
// Timings vary with the machine's load: read the ratios of one run.
#include <zlib.h>

#ifdef QUILLO_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codec.h"

namespace {

using Clock = std::chrono::steady_clock;

// A table record: a name and five numbers, the rest zero.
ByteBuffer MakeRecord(const std::string& name, int i) {
  ByteBuffer record(276, 0);
  std::memcpy(record.data(), name.data(), std::min<size_t>(name.size(), 255));
  record[260] = static_cast<uint8_t>(i);
  record[261] = static_cast<uint8_t>(i >> 8);
  record[264] = static_cast<uint8_t>(i * 7);
  record[268] = static_cast<uint8_t>(i * 3);
  return record;
}

ByteBuffer MakeData(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  ByteBuffer data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>("abcdefgh  \n"[rng() % 11]);
  return data;
}

size_t FreshCompress(const ByteBuffer& in, ByteBuffer* out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  deflateInit(&zs, Z_DEFAULT_COMPRESSION);
  out->resize(16 + static_cast<size_t>(in.size() * 1.1));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out->data();
  zs.avail_out = static_cast<uInt>(out->size());
  deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  return n;
}

size_t FreshDecompress(const ByteBuffer& in, size_t n, ByteBuffer* out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  inflateInit(&zs);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = out->data();
  zs.avail_out = static_cast<uInt>(out->size());
  inflate(&zs, Z_NO_FLUSH);
  size_t got = zs.total_out;
  inflateEnd(&zs);
  return got;
}

template <typename F>
double MicrosPerCall(int calls, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

void Report(const char* what, double codec, double fresh) {
  std::printf("%-34s codec %8.2f us   fresh stream %8.2f us   ratio %5.2f\n", what, codec, fresh,
              fresh / codec);
}

void Run(const char* what, const ByteBuffer& block, int calls) {
  ByteBuffer out, back;
  const double c = MicrosPerCall(calls, [&](int) {
    (void)CompressBlock(-1, block.data(), static_cast<uint32_t>(block.size()), &out);
  });
  ByteBuffer fresh;
  const double f = MicrosPerCall(calls, [&](int) { FreshCompress(block, &fresh); });
  Report((std::string("compress ") + what).c_str(), c, f);

  (void)CompressBlock(-1, block.data(), static_cast<uint32_t>(block.size()), &out);
  const double d = MicrosPerCall(calls, [&](int) {
    back.resize(block.size());
    (void)DecompressBlock(out.data(), static_cast<uint32_t>(out.size()), &back);
  });
  ByteBuffer freshBack(block.size());
  const double g = MicrosPerCall(calls, [&](int) { FreshDecompress(out, out.size(), &freshBack); });
  Report((std::string("decompress ") + what).c_str(), d, g);
}

// ------------------------------------------------------------------ decode floor

struct Block {
  ByteBuffer stored;
  uint32_t dataSize;
};

ByteBuffer ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteBuffer(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The regular files below `root`, in path order.
std::vector<std::filesystem::path> TreeFiles(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> paths;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) paths.push_back(item.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The tree's files (or records), stored as a package stores them, in path order.
std::vector<Block> StoreTree(const std::filesystem::path& root, bool records, uint64_t* bytes) {
  const std::vector<std::filesystem::path> paths = TreeFiles(root);
  std::vector<Block> blocks;
  *bytes = 0;
  int i = 0;
  for (const auto& path : paths) {
    ByteBuffer data;
    if (records) {
      std::string name = std::filesystem::relative(path, root).generic_string();
      std::replace(name.begin(), name.end(), '/', '\\');
      data = MakeRecord(name, i++);
    } else {
      data = ReadWhole(path);
    }
    Block block{{}, static_cast<uint32_t>(data.size())};
    if (IsError(CompressBlock(-1, data.data(), block.dataSize, &block.stored))) continue;
    *bytes += data.size();
    blocks.push_back(std::move(block));
  }
  return blocks;
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The least processor time of `passes` runs of `decode` over every block.
template <typename F>
double BestPass(const std::vector<Block>& blocks, int passes, F&& decode) {
  double best = 1e30;
  for (int p = 0; p < passes; ++p) {
    const double start = CpuSeconds();
    for (const Block& block : blocks) decode(block);
    best = std::min(best, CpuSeconds() - start);
  }
  return best;
}

struct FloorTimes {
  double fast = 0;
  double slow = 0;
  double pieces = 0;
  double zlib = 0;
  double deflateAlone = 0;
  bool mismatch = false;
};

// The entries' size classes the floors are also given for.
struct SizeClass {
  const char* name;
  uint32_t below;
};
constexpr SizeClass kSizeClasses[] = {{"below 1 KiB", 1u << 10},
                                      {"1 KiB to 64 KiB", 64u << 10},
                                      {"64 KiB to 1 MiB", 1u << 20},
                                      {"1 MiB and more", 0xFFFFFFFFu}};

FloorTimes MeasureFloor(const std::vector<Block>& blocks, int passes) {
  FloorTimes t;
  uint32_t largest = 0;
  for (const Block& b : blocks) largest = std::max(largest, b.dataSize);
  ByteBuffer out(largest);

  const auto codec = [&](const Block& b) {
    out.resize(b.dataSize);
    if (IsError(DecompressBlock(b.stored.data(), static_cast<uint32_t>(b.stored.size()), &out)) ||
        out.size() != b.dataSize) {
      t.mismatch = true;
    }
  };
  t.fast = BestPass(blocks, passes, codec);
  SetThreadFastDecode(false);
  t.slow = BestPass(blocks, passes, codec);
  SetThreadFastDecode(true);
  // In pieces, as entries too large to hold are read: the decoded pieces go nowhere.
  t.pieces = BestPass(blocks, passes, [&](const Block& b) {
    PckStreamResult result;
    const auto read = [&b](uint64_t at, uint8_t* data, size_t size) {
      std::memcpy(data, b.stored.data() + at, size);
      return true;
    };
    if (IsError(DecompressBlockStreaming(
            static_cast<uint32_t>(b.stored.size()), b.dataSize, read,
            [](uint64_t, const uint8_t*, size_t) {}, &result)) ||
        result.decoded != b.dataSize) {
      t.mismatch = true;
    }
  });

  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  inflateInit(&zs);
  t.zlib = BestPass(blocks, passes, [&](const Block& b) {
    inflateReset(&zs);
    zs.next_in = const_cast<Bytef*>(b.stored.data());
    zs.avail_in = static_cast<uInt>(b.stored.size());
    zs.next_out = out.data();
    zs.avail_out = b.dataSize;
    // A plain block fails to inflate: the codec copies it, and so does this loop.
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END)
      std::memcpy(out.data(), b.stored.data(), b.dataSize);
  });
  inflateEnd(&zs);

#ifdef QUILLO_HAVE_LIBDEFLATE
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  t.deflateAlone = BestPass(blocks, passes, [&](const Block& b) {
    if (libdeflate_zlib_decompress(d, b.stored.data(), b.stored.size(), out.data(), b.dataSize,
                                   nullptr) != LIBDEFLATE_SUCCESS) {
      std::memcpy(out.data(), b.stored.data(), b.dataSize);
    }
  });
  libdeflate_free_decompressor(d);
#endif
  return t;
}

void PrintFloor(const FloorTimes& t, const char* indent) {
  std::printf("%scodec %.3f s  codec zlib only %.3f s  zlib alone %.3f s  libdeflate alone ",
              indent, t.fast, t.slow, t.zlib);
#ifdef QUILLO_HAVE_LIBDEFLATE
  std::printf("%.3f s\n", t.deflateAlone);
  std::printf("%scodec / codec zlib only %.2f   codec / libdeflate %.2f   libdeflate / zlib %.2f\n",
              indent, t.fast / t.slow, t.fast / t.deflateAlone, t.deflateAlone / t.zlib);
#else
  std::printf("(not built in)\n%scodec / zlib %.2f\n", indent, t.fast / t.zlib);
#endif
  std::printf("%scodec in pieces %.3f s   in pieces / whole %.2f\n", indent, t.pieces,
              t.pieces / t.fast);
  if (t.mismatch) std::printf("%sa block did not read back at its size\n", indent);
}

void Floor(const char* root, bool records, int passes) {
  uint64_t bytes = 0;
  const std::vector<Block> blocks = StoreTree(root, records, &bytes);
  std::printf("decode floor %s%s: %zu blocks, %.1f MB, one core, best of %d\n", root,
              records ? " (table records)" : "", blocks.size(), bytes / 1e6, passes);
  PrintFloor(MeasureFloor(blocks, passes), "  ");
  // The same by the entries' sizes, where the tree has entries of several.
  uint32_t from = 0;
  for (const SizeClass& sizeClass : kSizeClasses) {
    std::vector<Block> some;
    for (const Block& b : blocks) {
      if (b.dataSize >= from && b.dataSize < sizeClass.below) some.push_back(b);
    }
    from = sizeClass.below;
    if (some.empty() || some.size() == blocks.size()) continue;
    std::printf("  entries %s: %zu\n", sizeClass.name, some.size());
    PrintFloor(MeasureFloor(some, passes), "    ");
  }
}

// ------------------------------------------------------------------ encode floor

// The codec against zlib alone on `data` at levels 1, 6 (the default) and 9.
void EncodeLevels(const std::vector<const ByteBuffer*>& data, int passes, const char* indent) {
  ByteBuffer out;
  ByteBuffer zout;
  for (int level : {1, 6, 9}) {
    // zlib alone: the stream when it ends within the data's length, else the data.
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    deflateInit(&zs, level);
    const auto zlibBlock = [&](const ByteBuffer& d) {
      deflateReset(&zs);
      zout.resize(std::max<size_t>(d.size(), 1));
      zs.next_in = const_cast<Bytef*>(d.data());
      zs.avail_in = static_cast<uInt>(d.size());
      zs.next_out = zout.data();
      zs.avail_out = static_cast<uInt>(d.size());
      const bool ended = deflate(&zs, Z_FINISH) == Z_STREAM_END && zs.avail_out != 0;
      zout.resize(ended ? d.size() - zs.avail_out : 0);
      return ended;
    };
    size_t differ = 0;
    for (const ByteBuffer* one : data) {
      const ByteBuffer& d = *one;
      if (d.empty()) continue;
      const bool ended = zlibBlock(d);
      if (IsError(CompressBlock(level, d.data(), static_cast<uint32_t>(d.size()), &out)) ||
          out != (ended ? zout : d)) {
        ++differ;
      }
    }
    double codec = 1e30;
    double zlib = 1e30;
    for (int p = 0; p < passes; ++p) {
      double start = CpuSeconds();
      for (const ByteBuffer* d : data) {
        if (IsError(CompressBlock(level, d->data(), static_cast<uint32_t>(d->size()), &out)))
          ++differ;
      }
      codec = std::min(codec, CpuSeconds() - start);
      start = CpuSeconds();
      for (const ByteBuffer* d : data) zlibBlock(*d);
      zlib = std::min(zlib, CpuSeconds() - start);
    }
    deflateEnd(&zs);
    std::printf("%slevel %d: codec %.3f s  zlib alone %.3f s  codec / zlib %.2f  ", indent, level,
                codec, zlib, codec / zlib);
    if (differ == 0) {
      std::printf("every block zlib's bytes\n");
    } else {
      std::printf("%zu blocks differ from zlib's\n", differ);
    }
  }
}

void EncodeFloor(const char* root, bool records, int passes) {
  const std::vector<std::filesystem::path> paths = TreeFiles(root);
  std::vector<ByteBuffer> data;
  uint64_t bytes = 0;
  int i = 0;
  for (const auto& path : paths) {
    if (records) {
      std::string name = std::filesystem::relative(path, root).generic_string();
      std::replace(name.begin(), name.end(), '/', '\\');
      data.push_back(MakeRecord(name, i++));
    } else {
      data.push_back(ReadWhole(path));
    }
    bytes += data.back().size();
  }
  std::printf("encode floor %s%s: %zu blocks, %.1f MB, one core, best of %d\n", root,
              records ? " (table records)" : "", data.size(), bytes / 1e6, passes);
  std::vector<const ByteBuffer*> all;
  for (const ByteBuffer& d : data) all.push_back(&d);
  EncodeLevels(all, passes, "  ");
  // The same by the entries' sizes, where the tree has entries of several.
  uint32_t from = 0;
  for (const SizeClass& sizeClass : kSizeClasses) {
    std::vector<const ByteBuffer*> some;
    for (const ByteBuffer& d : data) {
      if (d.size() >= from && d.size() < sizeClass.below) some.push_back(&d);
    }
    from = sizeClass.below;
    if (some.empty() || some.size() == data.size()) continue;
    std::printf("  entries %s: %zu\n", sizeClass.name, some.size());
    EncodeLevels(some, passes, "    ");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Run("276-byte record", MakeRecord("models\\npc\\item00042.ski", 42), 20000);
    Run("4 KiB entry", MakeData(4096, 1), 5000);
    Run("256 KiB entry", MakeData(256 << 10, 2), 100);
    return 0;
  }
  bool records = false;
  bool encode = false;
  int passes = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--records") {
      records = true;
    } else if (arg == "--encode") {
      encode = true;
    } else if (arg.rfind("--passes=", 0) == 0) {
      passes = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (encode) {
      EncodeFloor(argv[i], records, passes);
    } else {
      Floor(argv[i], records, passes);
    }
  }
  return 0;
}
