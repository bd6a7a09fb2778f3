// claims_test.cpp - what the entry table claims costs nothing until it is decoded.
//
// An entry's dataSize is only a claim: memory follows the bytes its stream really
// delivers. A claim that no stream of storedSize bytes can reach is refused before
// anything is allocated for it, the streams of the highest ratio zlib writes still
// decode, and a stream that ends early is still extracted at its claimed size,
// the missing bytes zero, without their being held in memory.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "archive.h"
#include "codec.h"
#include "fast_inflate.h"
#include "pck_writer.h"
#include "test_util.h"
#include "work_queue.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// The sanitizers reserve far more address space than any cap a test could set.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLO_SANITIZED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using pckfix::BuildPackage;
using pckfix::FixtureEntry;
using pckfix::FixturePackage;
using pckfix::Zlib;
using pckfix::ZlibOfZeros;
using testutil::Noise;
using testutil::ReadFile;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::RunTool;
using testutil::Text;
using testutil::U16;
using testutil::WriteFile;

constexpr uint64_t kCap = uint64_t{256} << 20;  // the address space the runs get

FixtureEntry Claiming(const std::string& name, const std::string& stored, uint32_t dataSize) {
  FixtureEntry e;
  e.name = name;
  e.stored = stored;
  e.dataSize = dataSize;
  return e;
}

// The largest claim the stored bytes of `e` are not refused for.
uint32_t Reach(const FixtureEntry& e) {
  return static_cast<uint32_t>(std::min<uint64_t>(MostInflatedFrom(e.stored->size()), 0xFFFFFFF0));
}

class ClaimsTest : public testutil::TempDirTest {
 protected:
  // Skips the calling test where an address-space cap cannot be set.
  static bool CapUnavailable() {
#if defined(_WIN32) || defined(QUILLO_SANITIZED)
    return true;
#else
    return false;
#endif
  }
};

// Two hostile packages whose every entry claims as much as its stored bytes may
// reach, about a gigabyte each: noise that is no stream at all, and a valid
// stream (stored blocks) of a megabyte. Under a 256 MiB cap, with one thread and
// with four, --test gives each entry's own failure and --ls lists them; nothing
// is allocated for the claims.
TEST_F(ClaimsTest, HostileClaimsTestAndListUnderAMemoryCap) {
  if (CapUnavailable()) GTEST_SKIP() << "no address-space cap for a child here";
  const std::string noise = Noise(1 << 20, 11);
  struct Case {
    const char* label;
    std::string stored;
    std::string reason;  // what --test says of each entry, after "eN: zlib error: "
  };
  const Case cases[] = {
      {"noise", noise, "damaged data (zlib)"},
      {"stored blocks", Zlib(noise, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FixturePackage package;
    uint64_t claimed = 0;
    for (int i = 0; i < 3; ++i) {
      package.entries.push_back(Claiming("e" + std::to_string(i), c.stored, 0));
      package.entries.back().dataSize = Reach(package.entries.back());
      claimed += *package.entries.back().dataSize;
    }
    WriteFile(Path("hostile.pck"), BuildPackage(package));
    const uint32_t each = *package.entries[0].dataSize;
    const std::string reason =
        !c.reason.empty() ? c.reason
                          : "the data ends after 1048576 of " + std::to_string(each) + " bytes";
    std::string err;
    for (int i = 0; i < 3; ++i)
      err += "quillo: e" + std::to_string(i) + ": zlib error: " + reason + "\n";

    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(threads);
      RunOptions options;
      options.addressSpaceLimit = kCap;
      options.env = {"QUILLO_THREADS=" + std::to_string(threads)};
      const RunResult test = RunTool({"--test", "hostile.pck"}, options);
      EXPECT_EQ(1, test.exitCode) << "signal " << test.signal;
      EXPECT_EQ("3 entries tested, " + std::to_string(claimed) + " bytes, 3 damaged\n", test.out);
      EXPECT_EQ(err, test.err);

      const RunResult ls = RunTool({"--ls", "hostile.pck"}, options);
      EXPECT_EQ(0, ls.exitCode) << "signal " << ls.signal;
      EXPECT_NE(std::string::npos, ls.out.find("3 entries")) << ls.out;
      EXPECT_EQ("", ls.err);
    }
  }
}

// Runs `body` in a child process under an address-space cap of `cap` bytes and
// returns its exit code, or -1 when it died. The child inherits the test process's
// mappings, whatever earlier tests left there, so the cap leaves room for them.
int InCappedChild(uint64_t cap, const std::function<int()>& body) {
#ifdef _WIN32
  (void)cap;  // no such cap on Windows: the body runs here
  return body();
#else
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit limit = {rlim_t{cap}, rlim_t{cap}};
    setrlimit(RLIMIT_AS, &limit);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// The reach of a stream: zlib's own streams of the highest ratio (zeros at level 9)
// decode at their full size, a claim at the reach of the stored bytes is decoded
// (and ends early), and one byte more is damage found before anything is read or
// allocated: the caller's buffer is left as it was.
TEST_F(ClaimsTest, ClaimsBeyondTheReachOfTheStoredBytesAreRefusedFirst) {
  if (CapUnavailable()) GTEST_SKIP() << "no address-space cap for a child here";
  const uint32_t zeros = (96u << 20) + 12345;  // beyond the size decoded in one pass
  FixturePackage package;
  package.entries.push_back(Claiming("max ratio", ZlibOfZeros(zeros), zeros));
  package.entries.push_back(Claiming("small max ratio", ZlibOfZeros(1 << 20), 1 << 20));
  FixtureEntry at = Claiming("at reach", Zlib(Noise(1 << 20, 3), 0), 0);  // a gigabyte
  at.dataSize = Reach(at);
  package.entries.push_back(at);
  FixtureEntry beyond = at;
  beyond.name = "beyond reach";
  beyond.dataSize = *at.dataSize + 1;
  package.entries.push_back(beyond);
  FixtureEntry tiny = Claiming("six bytes", std::string("\x78\x9c\x03\x00\x00\x00", 6), 1);
  package.entries.push_back(tiny);
  for (const FixtureEntry& e : package.entries) {
    if (e.name.find("max ratio") != std::string::npos) {
      EXPECT_GE(MostInflatedFrom(e.stored->size()), *e.dataSize) << e.name;
    }
  }
  WriteFile(Path("reach.pck"), BuildPackage(package));

  const int code = InCappedChild(uint64_t{768} << 20, [&] {
    SetPckThreadCount(1);  // no workers, whose arenas the cap would count
    PckArchive archive;
    if (IsError(archive.Open(U16(Path("reach.pck"))))) return 100;
    const EntryList& e = archive.entries();
    ByteBuffer buffer;
    if (IsError(archive.ReadEntry(e[0], &buffer))) return 101;
    if (buffer.size() != zeros || std::count(buffer.begin(), buffer.end(), 0) != zeros) return 102;
    if (IsError(archive.ReadEntry(e[1], &buffer)) || buffer != ByteBuffer(1 << 20, 0)) return 103;
    if (IsError(archive.ReadEntry(e[2], &buffer)) || buffer.size() != (1u << 20)) return 104;
    const ByteBuffer kept(7, 'k');
    for (size_t i : {size_t{3}, size_t{4}}) {
      buffer = kept;
      if (archive.ReadEntry(e[i], &buffer) != PckStatus::kZlibError) return 105;
      if (archive.failure().reason != u"damaged data (sizes that no stored form can have)") {
        return 106;
      }
      if (buffer != kept) return 107;
    }
    return 0;
  });
  EXPECT_EQ(0, code);
}

// DecompressBlockExpecting gives what a destination preset to the expected size
// gives, status, size and bytes, on both sides of the size it presets: streams
// that end early, end exactly, run one byte over, plain blocks and damage.
TEST(ClaimsCodecTest, GrowingDestinationDecodesAsAPresetOne) {
  const uint32_t large = kPresetDecodeLargest + 4097;
  const std::string noise = Noise(200000, 5);
  struct Case {
    const char* label;
    std::string input;
    uint32_t expected;
  };
  const Case cases[] = {
      {"ends early, small", Zlib(noise), 300000},
      {"ends early, large", Zlib(noise), large},
      {"ends exactly, large", ZlibOfZeros(large), large},
      {"one byte over, large", ZlibOfZeros(uint64_t{large} + 1), large},
      {"one byte over, small", Zlib(noise), 199999},
      {"plain, small", noise, 200000},
      {"plain, large", std::string(large, '\x93'), large},
      {"damaged, large", noise, large},
      {"append", Zlib(noise), 0},
  };
  for (const bool fast : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      SCOPED_TRACE(fast ? "fast decoders on" : "zlib alone");
      SetThreadFastDecode(fast);
      const auto* in = reinterpret_cast<const uint8_t*>(c.input.data());
      const auto length = static_cast<uint32_t>(c.input.size());
      ByteBuffer preset(c.expected);
      const PckStatus want = DecompressBlockBounded(in, length, &preset, uint64_t{1} << 30);
      ByteBuffer grown(3, 'x');
      const PckStatus got =
          DecompressBlockExpecting(in, length, c.expected, &grown, uint64_t{1} << 30);
      EXPECT_EQ(want, got);
      if (!IsError(want)) {
        EXPECT_EQ(preset.size(), grown.size());
        EXPECT_TRUE(preset == grown);
      }
      if (c.expected != 0) {
        EXPECT_LE(grown.size(), c.expected);
      }
    }
  SetThreadFastDecode(true);
}

// DecompressBlockStreaming gives DecompressBlock's status, size and bytes for a
// destination of the expected size, over pieces: streams that end early, end
// exactly, run one byte over, plain blocks, damage; the pieces come in order, and
// again from the start only for the plain copy. A read that fails is a failure.
TEST(ClaimsCodecTest, DecodingInPiecesDecodesAsAWholeDestination) {
  const uint32_t large = uint32_t{9} << 20;  // beyond two pieces either way
  const std::string noise = Noise(200000, 5);
  std::string cutShort = ZlibOfZeros(large);
  cutShort.resize(cutShort.size() / 2);
  struct Case {
    const char* label;
    std::string input;
    uint32_t expected;
  };
  // Damage far into a stream, after pieces were handed out: the checksum, a byte
  // in the last blocks.
  const std::string text = Text(large - 4096, "words and more words, ");
  std::string badChecksum = Zlib(text);
  badChecksum.back() ^= 1;
  std::string damagedLate = Zlib(text);
  damagedLate[damagedLate.size() - 200] ^= 0x5A;
  // Blocks beyond the room zlib's default settings need (memory level 9: 8 MiB of
  // zeros a block) after some text: the one-pass decoder hands the text out, then
  // leaves the rest to zlib.
  std::string bigBlocks;
  {
    const std::string data = text.substr(0, 6u << 20) + std::string(20u << 20, '\0');
    z_stream zs{};
    EXPECT_EQ(Z_OK, deflateInit2(&zs, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY));
    bigBlocks.resize(deflateBound(&zs, data.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(bigBlocks.data());
    zs.avail_out = static_cast<uInt>(bigBlocks.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
    bigBlocks.resize(zs.total_out);
    deflateEnd(&zs);
  }
  const Case cases[] = {
      {"ends early", Zlib(noise), large},
      {"text, ends exactly", Zlib(text), large - 4096},
      {"checksum wrong", badChecksum, large},
      {"damaged late", damagedLate, large},
      {"blocks beyond zlib's usual room", bigBlocks, 26u << 20},
      {"ends exactly", ZlibOfZeros(large), large},
      {"ends exactly, several blocks", Zlib(Noise(large, 3), 0), large},
      {"one byte over", ZlibOfZeros(uint64_t{large} + 1), large},
      {"one byte over, small", Zlib(noise), 199999},
      {"plain", std::string(large, '\x93'), large},
      {"plain, small", noise, 200000},
      {"stops halfway", cutShort, large},
      {"damaged", noise, large},
      {"nothing stored", "", large},
  };
  // The one-pass decoder for both instruction sets, and zlib alone.
  for (int way = 0; way < 3; ++way) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label + std::string(way == 0   ? ""
                                         : way == 1 ? ", plain instructions"
                                                    : ", zlib"));
      SetThreadPlainInflate(way == 1);
      SetThreadFastDecode(way != 2);
      const auto* in = reinterpret_cast<const uint8_t*>(c.input.data());
      const auto length = static_cast<uint32_t>(c.input.size());
      ByteBuffer whole(c.expected);
      const PckStatus want = DecompressBlock(in, length, &whole);
      ByteBuffer pieces(c.expected, 0xEE);
      uint64_t next = 0;
      bool inOrder = true;
      const auto read = [&](uint64_t at, uint8_t* data, size_t size) {
        EXPECT_LE(size, kStreamInPiece);
        std::memcpy(data, in + at, size);
        return true;
      };
      const auto write = [&](uint64_t at, const uint8_t* data, size_t size) {
        EXPECT_LE(size, kStreamOutPiece);
        if (at != next && !(at == 0 && length == c.expected)) inOrder = false;
        std::memcpy(pieces.data() + at, data, size);
        next = at + size;
      };
      PckStreamResult result;
      const PckStatus got = DecompressBlockStreaming(length, c.expected, read, write, &result);
      EXPECT_EQ(want, got);
      EXPECT_TRUE(inOrder);
      EXPECT_FALSE(result.readFailed);
      if (!IsError(want)) {
        ASSERT_EQ(whole.size(), result.decoded);
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), pieces.begin()));
      }
    }
  }
  SetThreadPlainInflate(false);
  SetThreadFastDecode(true);
  // Stored blocks of 3 MiB: the second piece cannot be read.
  const std::string stream = Zlib(Noise(3u << 20, 4), 0);
  const auto failing = [&stream](uint64_t at, uint8_t* data, size_t size) {
    std::memcpy(data, stream.data() + at, size);
    return at == 0;
  };
  PckStreamResult result;
  EXPECT_EQ(PckStatus::kZlibError, DecompressBlockStreaming(
                                       static_cast<uint32_t>(stream.size()), 3u << 20, failing,
                                       [](uint64_t, const uint8_t*, size_t) {}, &result));
  EXPECT_TRUE(result.readFailed);
}

// A stream that ends early is extracted at its claimed size, the delivered bytes
// then zeros, as before; a claim beyond the memory the run has costs no memory.
TEST_F(ClaimsTest, ShortStreamsAreExtractedAtTheClaimedSize) {
  if (CapUnavailable()) GTEST_SKIP() << "no address-space cap for a child here";
  const std::string small = "a short stream of text, short of its size";
  const std::string noise = Noise(512 << 10, 9);
  FixturePackage package;
  package.entries.push_back(Claiming("small", Zlib(small), 1000));
  package.entries.push_back(Claiming("large", Zlib(noise, 0), 320u << 20));
  WriteFile(Path("short.pck"), BuildPackage(package));

  RunOptions options;
  options.addressSpaceLimit = kCap;
  const RunResult run = RunTool({"-x", "short.pck"}, options);
  EXPECT_EQ(1, run.exitCode) << "signal " << run.signal;
  EXPECT_EQ(std::string::npos, run.out.find("error")) << run.out;
  EXPECT_EQ("", run.err);

  EXPECT_EQ(small + std::string(1000 - small.size(), '\0'),
            ReadFile(Path("short.pck.files") / "small"));
  const fs::path large = Path("short.pck.files") / "large";
  ASSERT_EQ(uint64_t{320} << 20, fs::file_size(large));
  std::ifstream in(large, std::ios::binary);
  std::string head(noise.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_TRUE(head == noise);
  std::string chunk(1 << 20, '\0');
  bool zeros = true;
  while (zeros && in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    zeros = chunk.find_first_not_of('\0') == std::string::npos;
  }
  EXPECT_TRUE(zeros) << "the bytes after the stream's are not all zero";
}

}  // namespace
