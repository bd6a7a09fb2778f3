// codec.cpp - the block codec over zlib, with one reused stream per direction.
//
// zlib's state is large, and creating and ending it for every block makes the
// allocator hand it back to the kernel and fault it in again each time. So each
// thread keeps one inflate stream and one deflate stream (for the last level used)
// and resets them between blocks; a reset stream behaves exactly like a fresh one.
//
// A block whose stored bytes are all in memory and whose size is set aside whole is
// first decoded by DecodeStream (fast_inflate.h), one pass that holds zlib's rules as
// it goes; what it declines (a shape zlib reads in its own way, a refused stream,
// plain bytes) is decoded again by inflate, so every block reads back exactly as
// zlib reads it.
#include "codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "fast_deflate.h"
#include "fast_inflate.h"
#include "host/host.h"
#include "work_queue.h"

namespace {

class InflateStream {
 public:
  ~InflateStream() {
    if (ready_) inflateEnd(&stream_);
  }
  // A stream ready for a new block, or nullptr when zlib cannot set one up.
  z_stream* Acquire() {
    if (!ready_) {
      std::memset(&stream_, 0, sizeof stream_);
      if (inflateInit(&stream_) != Z_OK) return nullptr;
      ready_ = true;
    }
    return &stream_;
  }
  void Release() {
    if (inflateReset(&stream_) != Z_OK) {
      inflateEnd(&stream_);
      ready_ = false;
    }
  }

 private:
  z_stream stream_;
  bool ready_ = false;
};

class DeflateStream {
 public:
  ~DeflateStream() {
    if (ready_) deflateEnd(&stream_);
  }
  z_stream* Acquire(int level) {
    if (ready_ && level_ != level) {
      deflateEnd(&stream_);
      ready_ = false;
    }
    if (!ready_) {
      std::memset(&stream_, 0, sizeof stream_);
      if (deflateInit(&stream_, level) != Z_OK) return nullptr;
      ready_ = true;
      level_ = level;
    }
    return &stream_;
  }
  void Release() {
    if (deflateReset(&stream_) != Z_OK) {
      deflateEnd(&stream_);
      ready_ = false;
    }
  }

 private:
  z_stream stream_;
  int level_ = 0;
  bool ready_ = false;
};

// The streams live behind a plain per-thread pointer, and a worker thread releases
// them itself before it ends (ReleaseThreadCodecStreams, which the codec adds to the
// work queue's end hooks when a thread first makes its streams). A thread_local object with
// a destructor is not safe everywhere: with MinGW's emulated thread storage the
// destructor may run after the object's storage has been freed at thread exit.
struct ThreadStreams {
  InflateStream inflate;
  DeflateStream deflate;
  FastDeflater fastDeflate;  // where it writes zlib's bytes
};

thread_local ThreadStreams* t_streams = nullptr;

ThreadStreams& Streams() {
  if (!t_streams) {
    // A worker thread that made streams gives them back as it ends.
    AddWorkerEndHook(ReleaseThreadCodecStreams);
    t_streams = new ThreadStreams;
  }
  return *t_streams;
}

// The outcome of one inflate run, before the plain-copy rule is applied.
enum class InflateResult { kEnded, kFailed, kTooLarge };

// Stored bytes that lie beyond the end of a package read as zeros. They are never
// allocated: once the given bytes are used up, zlib is fed from this block until
// `*zeroTail` more bytes have gone in (a stream over zeros fails or ends quickly).
const uint8_t kZeros[4096] = {};

void FeedZeros(z_stream* zs, uint64_t* zeroTail) {
  if (zs->avail_in != 0 || *zeroTail == 0) return;
  const uint64_t n = *zeroTail < sizeof kZeros ? *zeroTail : sizeof kZeros;
  zs->next_in = const_cast<Bytef*>(kZeros);
  zs->avail_in = static_cast<uInt>(n);
  *zeroTail -= n;
}

InflateResult RunFill(z_stream* zs, ByteBuffer* dest, uint64_t zeroTail) {
  const size_t m = dest->size();
  zs->next_out = dest->data();
  zs->avail_out = static_cast<uInt>(m);
  uint8_t probe[1];
  bool full = false;
  for (;;) {
    FeedZeros(zs, &zeroTail);
    int ret = inflate(zs, Z_NO_FLUSH);
    if (full && zs->avail_out == 0) return InflateResult::kFailed;  // more than M bytes
    if (ret == Z_STREAM_END) {
      if (!full) dest->resize(m - zs->avail_out);
      return InflateResult::kEnded;
    }
    if (ret != Z_OK) return InflateResult::kFailed;
    if (!full && zs->avail_out == 0) {
      // The destination is full: any further decoded byte would not fit, so
      // decode on into a one-byte probe to see whether the stream ends here.
      full = true;
      zs->next_out = probe;
      zs->avail_out = 1;
    }
  }
}

InflateResult RunAppend(z_stream* zs, ByteBuffer* dest, uint64_t limit, uint64_t zeroTail) {
  size_t total = 0;
  for (;;) {
    size_t chunk = dest->size() < 1024 ? 1024 : dest->size();
    if (chunk > std::numeric_limits<uInt>::max()) chunk = std::numeric_limits<uInt>::max();
    if (static_cast<uint64_t>(total) + chunk > limit + 1) {
      chunk = static_cast<size_t>(limit + 1 - total);
    }
    dest->resize(total + chunk);
    zs->next_out = dest->data() + total;
    zs->avail_out = static_cast<uInt>(chunk);
    FeedZeros(zs, &zeroTail);
    int ret = inflate(zs, Z_NO_FLUSH);
    total += chunk - zs->avail_out;
    dest->resize(total);
    if (total > limit) return InflateResult::kTooLarge;
    if (ret == Z_STREAM_END) return InflateResult::kEnded;
    if (ret != Z_OK) return InflateResult::kFailed;
  }
}

}  // namespace

void ReleaseThreadCodecStreams() {
  delete t_streams;
  t_streams = nullptr;
}

void ResizeForOverwrite(ByteBuffer* buffer, size_t size) {
  constexpr size_t kLargeBuffer = size_t{4} << 20;
  if (size > buffer->capacity()) {
    ByteBuffer().swap(*buffer);
    if (size >= kLargeBuffer) {
      // Taken without being touched, so that the advice comes before the first
      // page is backed; the resize below then fills it.
      buffer->reserve(size);
      host::AdviseBulkFill(buffer->data(), buffer->capacity());
    }
  }
  buffer->resize(size);
}

uint64_t CompressCapacity(uint32_t length) {
  return 16 + static_cast<uint64_t>(static_cast<double>(length) * static_cast<double>(1.1f));
}

namespace {

// Every level of zlib's but 0 goes to the encoder that writes zlib 1.2.13's streams
// sooner, whatever zlib this process runs with (fast_deflate.h); zlib itself is
// left the levels it refuses, so that they fail as they always did.
bool UseFastDeflate(int32_t level) { return level >= -1 && level <= 9 && level != 0; }

// CompressOrKeep without the check for data that reads as a stream.
PckStatus CompressIfShorter(int32_t level, const uint8_t* input, uint32_t length,
                            ByteBuffer* output, bool* plain) {
  *plain = false;
  if (length == 0) {
    output->clear();
    return PckStatus::kSuccess;
  }
  if (level == 0) {
    output->clear();
    *plain = true;
    return PckStatus::kSuccess;
  }
  if (UseFastDeflate(level)) {
    // The same stream as zlib's below, and the same verdict: it pays only when it
    // is shorter than the input.
    ResizeForOverwrite(output, length);
    const size_t size = Streams().fastDeflate.Deflate(level, input, length, output->data(), length);
    if (size != 0) {
      output->resize(size);
    } else {
      output->clear();
      *plain = true;
    }
    return PckStatus::kSuccess;
  }
  z_stream* zs = Streams().deflate.Acquire(level);
  if (!zs) return PckStatus::kZlibError;

  // zlib writes into the output buffer itself. A stream of `length` bytes or more
  // is never stored, so `length` bytes of room are all it may use: once they are
  // full the plain bytes are stored, without compressing the rest. A stream that
  // ends within them is byte for byte what one call with ample room produces.
  // The output's old contents do not matter, so a buffer too small is dropped
  // before the new one is taken, never copied across.
  ResizeForOverwrite(output, length);
  zs->next_in = const_cast<Bytef*>(input);
  zs->avail_in = length;
  zs->next_out = output->data();
  zs->avail_out = length;
  int ret = deflate(zs, Z_FINISH);
  while (ret == Z_OK && zs->avail_out != 0) ret = deflate(zs, Z_FINISH);
  PckStatus status = PckStatus::kSuccess;
  if (ret == Z_STREAM_END && zs->avail_out != 0) {
    output->resize(length - zs->avail_out);
  } else if (ret == Z_OK || ret == Z_BUF_ERROR || ret == Z_STREAM_END) {
    output->clear();  // the stream does not pay
    *plain = true;
  } else {
    status = PckStatus::kZlibError;
  }
  Streams().deflate.Release();
  return status;
}

// True when `length` plain bytes would not read back as themselves: they begin
// with a zlib header and DecompressBlock inflates them to other bytes. The format
// keeps no flag for plain blocks, so such data must be stored as a stream.
bool PlainReadsAsOtherBytes(const uint8_t* input, uint32_t length) {
  if (length < 8) return false;  // no zlib stream is shorter
  const unsigned cmf = input[0];
  const unsigned flg = input[1];
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 ||
      (flg & 0x20) != 0) {
    return false;  // not a zlib header, or one that asks for a dictionary: inflate fails
  }
  ByteBuffer probe(length);
  if (IsError(DecompressBlock(input, length, &probe))) return false;
  return probe.size() != length || std::memcmp(probe.data(), input, length) != 0;
}

// The whole zlib stream of `length` bytes at `level` in `output`, however long.
PckStatus CompressWhole(int32_t level, const uint8_t* input, uint32_t length, ByteBuffer* output) {
  if (UseFastDeflate(level)) {
    // Room for any stream zlib may write at any level (compressBound).
    const size_t room = compressBound(length) + 1;
    ResizeForOverwrite(output, room);
    const size_t size = Streams().fastDeflate.Deflate(level, input, length, output->data(), room);
    if (size != 0) {
      output->resize(size);
      return PckStatus::kSuccess;
    }
  }
  z_stream* zs = Streams().deflate.Acquire(level);
  if (!zs) return PckStatus::kZlibError;
  ResizeForOverwrite(output, deflateBound(zs, length));
  zs->next_in = const_cast<Bytef*>(input);
  zs->avail_in = length;
  zs->next_out = output->data();
  zs->avail_out = static_cast<uInt>(output->size());
  const int ret = deflate(zs, Z_FINISH);
  const PckStatus status = ret == Z_STREAM_END ? PckStatus::kSuccess : PckStatus::kZlibError;
  if (status == PckStatus::kSuccess) output->resize(output->size() - zs->avail_out);
  Streams().deflate.Release();
  return status;
}

}  // namespace

PckStatus CompressOrKeep(int32_t level, const uint8_t* input, uint32_t length, ByteBuffer* output,
                         bool* plain) {
  PckStatus status = CompressIfShorter(level, input, length, output, plain);
  // Data that is itself a zlib stream, which a reader would inflate, is kept as
  // the (longer) stream of it instead: readers inflate that back to the data.
  if (status == PckStatus::kSuccess && *plain && PlainReadsAsOtherBytes(input, length)) {
    *plain = false;
    status = CompressWhole(level, input, length, output);
  }
  return status;
}

PckStatus CompressBlock(int32_t level, const uint8_t* input, uint32_t length, ByteBuffer* output) {
  bool plain = false;
  const PckStatus status = CompressOrKeep(level, input, length, output, &plain);
  if (status == PckStatus::kSuccess && plain) output->assign(input, input + length);
  return status;
}

namespace {
thread_local bool t_fastDecode = true;
}  // namespace

void SetThreadFastDecode(bool enabled) { t_fastDecode = enabled; }

namespace {

// Decodes `length` stored bytes of which the first `present` are at `input` and
// the rest are zeros.
PckStatus Decode(const uint8_t* input, uint32_t present, uint32_t length, ByteBuffer* destination,
                 uint64_t appendLimit) {
  const bool append = destination->empty();
  size_t produced = 0;
  if (!append && present == length && t_fastDecode &&
      DecodeStream(input, length, destination->data(), destination->size(), &produced)) {
    destination->resize(produced);
    return PckStatus::kSuccess;
  }
  z_stream* zs = Streams().inflate.Acquire();
  if (!zs) return PckStatus::kZlibError;
  zs->next_in = const_cast<Bytef*>(input);
  zs->avail_in = present;
  const uint64_t zeroTail = length - present;
  InflateResult result = append ? RunAppend(zs, destination, appendLimit, zeroTail)
                                : RunFill(zs, destination, zeroTail);
  Streams().inflate.Release();
  if (result == InflateResult::kEnded) return PckStatus::kSuccess;
  if (result == InflateResult::kTooLarge) return PckStatus::kZlibError;
  if (length == destination->size()) {
    if (present != 0) std::memcpy(destination->data(), input, present);
    if (length != present) std::memset(destination->data() + present, 0, length - present);
    return PckStatus::kSuccess;
  }
  return PckStatus::kZlibError;
}

// Fill mode for a destination of `expected` bytes that is grown with the output
// instead of being preset: the same stream rules as RunFill (no more than
// `expected` bytes, a one-byte probe once they are all there). The size is raised
// a megabyte at a time, so the zero fill of a resize never runs far ahead of what
// inflate writes. The storage is reserved (not touched) first for what a stream
// of that length plausibly decodes to (kPresetDecodeRatio), then doubles as the
// output grows; once the output has reached an eighth of the claim the claim is
// reserved whole, so that a stream that does fill its claim holds at most 1.25
// times its size meanwhile.
InflateResult RunGrowing(z_stream* zs, ByteBuffer* dest, uint32_t expected, uint32_t length) {
  constexpr size_t kStep = size_t{1} << 20;
  dest->clear();
  const uint64_t first = std::max<uint64_t>(kStep, uint64_t{length} * kPresetDecodeRatio);
  if (dest->capacity() < first) {
    ByteBuffer().swap(*dest);
    dest->reserve(static_cast<size_t>(std::min<uint64_t>(first, expected)));
  }
  size_t total = 0;
  uint8_t probe[1];
  for (;;) {
    if (total == expected) {
      // All the bytes there may be are there: see whether the stream ends here.
      zs->next_out = probe;
      zs->avail_out = 1;
      const int ret = inflate(zs, Z_NO_FLUSH);
      if (zs->avail_out == 0) return InflateResult::kFailed;  // more than `expected` bytes
      if (ret == Z_STREAM_END) return InflateResult::kEnded;
      if (ret != Z_OK) return InflateResult::kFailed;
      continue;
    }
    if (total == dest->capacity()) {
      const uint64_t next = total >= expected / 8 ? expected : uint64_t{total} * 2;
      dest->reserve(static_cast<size_t>(std::min<uint64_t>(next, expected)));
    }
    const size_t room = std::min({dest->capacity(), total + kStep, size_t{expected}});
    dest->resize(room);
    zs->next_out = dest->data() + total;
    zs->avail_out = static_cast<uInt>(room - total);
    const int ret = inflate(zs, Z_NO_FLUSH);
    total = room - zs->avail_out;
    dest->resize(total);
    if (ret == Z_STREAM_END) return InflateResult::kEnded;
    if (ret != Z_OK) return InflateResult::kFailed;
  }
}

}  // namespace

PckStatus DecompressBlockExpecting(const uint8_t* input, uint32_t length, uint32_t expected,
                                   ByteBuffer* destination, uint64_t appendLimit) {
  if (DecodeSetsAsideWhole(length, expected)) {
    // Small enough, or plausible enough for the stored bytes held, to be set aside
    // whole: the one-pass decoders work on it.
    ResizeForOverwrite(destination, expected);
    return Decode(input, length, length, destination, appendLimit);
  }
  z_stream* zs = Streams().inflate.Acquire();
  if (!zs) return PckStatus::kZlibError;
  zs->next_in = const_cast<Bytef*>(input);
  zs->avail_in = length;
  InflateResult result;
  try {
    result = RunGrowing(zs, destination, expected, length);
  } catch (...) {
    Streams().inflate.Release();
    throw;
  }
  Streams().inflate.Release();
  // No plain copy here: plain bytes (`length` equal to `expected`) are set aside
  // whole above.
  return result == InflateResult::kEnded ? PckStatus::kSuccess : PckStatus::kZlibError;
}

PckStatus DecompressBlockBounded(const uint8_t* input, uint32_t length, ByteBuffer* destination,
                                 uint64_t appendLimit) {
  return Decode(input, length, length, destination, appendLimit);
}

PckStatus DecompressBlockPadded(const uint8_t* input, uint32_t present, uint32_t length,
                                ByteBuffer* destination) {
  if (present > length) present = length;
  return Decode(input, present, length, destination, std::numeric_limits<uint64_t>::max() - 1);
}

PckStatus DecompressBlock(const uint8_t* input, uint32_t length, ByteBuffer* destination) {
  return DecompressBlockBounded(input, length, destination,
                                std::numeric_limits<uint64_t>::max() - 1);
}

// Streaming decode: RunFill's rules over pieces. The stream is filled up to
// `expected` bytes, then probed with one byte more: a byte that fits there means
// more than `expected` bytes, a failure as in RunFill.
PckStatus DecompressBlockStreaming(
    uint32_t length, uint32_t expected, const std::function<bool(uint64_t, uint8_t*, size_t)>& read,
    const std::function<void(uint64_t, const uint8_t*, size_t)>& write, PckStreamResult* result) {
  *result = PckStreamResult{};
  // The one-pass decoder first; what it leaves goes to zlib, whose bytes up to
  // where the decoder stopped are those it handed out already.
  uint64_t skip = 0;
  if (t_fastDecode) {
    const PieceDecode fast = DecodeStreamInPieces(
        length, expected, read, [&](const uint8_t* data, size_t size) { write(skip, data, size); },
        &skip);
    if (fast == PieceDecode::kDone) {
      result->decoded = skip;
      return PckStatus::kSuccess;
    }
    if (fast == PieceDecode::kReadFailed) {
      result->readFailed = true;
      return PckStatus::kZlibError;
    }
  }
  ByteBuffer in(std::min<size_t>(kStreamInPiece, length));
  ByteBuffer out(std::min<size_t>(kStreamOutPiece, expected));
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return PckStatus::kZlibError;
  uint64_t readTo = 0;   // stored bytes given to zlib so far
  uint64_t written = 0;  // decoded bytes handed to `write`
  uint8_t probe[1];
  bool full = false;
  InflateResult outcome = InflateResult::kFailed;
  for (;;) {
    if (zs.avail_in == 0 && readTo < length) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), length - readTo));
      if (!read(readTo, in.data(), n)) {
        inflateEnd(&zs);
        result->readFailed = true;
        return PckStatus::kZlibError;
      }
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(n);
      readTo += n;
    }
    if (!full) {
      const size_t room =
          static_cast<size_t>(std::min<uint64_t>(out.size(), uint64_t{expected} - written));
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(room);
      const int ret = inflate(&zs, Z_NO_FLUSH);
      const size_t got = room - zs.avail_out;
      if (written + got > skip) {
        const size_t from = written < skip ? static_cast<size_t>(skip - written) : 0;
        write(written + from, out.data() + from, got - from);
      }
      written += got;
      if (ret == Z_STREAM_END) {
        outcome = InflateResult::kEnded;
        break;
      }
      // Z_BUF_ERROR with input left to read only means this piece is used up.
      if (ret == Z_BUF_ERROR && zs.avail_in == 0 && readTo < length && got == 0) continue;
      if (ret != Z_OK) break;
      if (written == expected) full = true;
      continue;
    }
    zs.next_out = probe;
    zs.avail_out = 1;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    if (zs.avail_out == 0) break;  // more than `expected` bytes
    if (ret == Z_STREAM_END) {
      outcome = InflateResult::kEnded;
      break;
    }
    if (ret == Z_BUF_ERROR && zs.avail_in == 0 && readTo < length) continue;
    if (ret != Z_OK) break;
  }
  inflateEnd(&zs);
  if (outcome == InflateResult::kEnded) {
    result->decoded = written;
    return PckStatus::kSuccess;
  }
  if (length != expected) return PckStatus::kZlibError;
  // Not a stream: the stored bytes are the data.
  for (uint64_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), length - at));
    if (!read(at, in.data(), n)) {
      result->readFailed = true;
      return PckStatus::kZlibError;
    }
    write(at, in.data(), n);
    at += n;
  }
  result->decoded = length;
  return PckStatus::kSuccess;
}
