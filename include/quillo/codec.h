// codec.h - the block codec: one run of bytes to the bytes a package stores, and back.
//
// A stored block is either a zlib stream or the block's own bytes ("plain"). The
// package keeps no flag for it: CompressBlock stores a zlib stream only when it is
// strictly shorter than the input, and DecompressBlock tries zlib first and falls
// back to a plain copy when the stored length equals the prepared size.
//
// The functions keep no state between calls and may be called from several
// threads at once on distinct buffers. Input and output never share storage.
#ifndef QUILLO_CODEC_H_
#define QUILLO_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "status.h"

// A growable byte array owned by the caller; growing fills the new bytes with zero.
using ByteBuffer = std::vector<uint8_t>;

// Sizes `buffer` to `size` bytes whose old contents no longer matter: a buffer
// that must grow beyond its capacity is released first instead of being copied,
// so that the old and the new storage are never held at once. The new storage of
// a large buffer (4 MiB and more) is offered to the system for large pages before
// it is first touched, which makes filling it and copying it out cheaper.
void ResizeForOverwrite(ByteBuffer* buffer, size_t size);

// Encodes the `length` bytes at `input` into `output`, replacing its contents, at
// `level`: 0 stores them plain without calling zlib; -1 (zlib's default level) and
// 1..9 make a zlib stream, which is kept only when it is strictly shorter than the
// input, the plain bytes being stored otherwise. Length 0 gives an empty output at
// any level (`input` may then be null). Returns kSuccess with exactly the bytes to
// store in `output`, or kZlibError: a level zlib refuses (below -1 or above 9)
// leaves `output` untouched; after any other zlib failure its contents are
// without meaning.
[[nodiscard]] PckStatus CompressBlock(int32_t level, const uint8_t* input, uint32_t length,
                                      ByteBuffer* output);

// As CompressBlock, but when the bytes to store are the input itself (level 0, or
// a stream that does not pay) `output` is left empty and `*plain` set, which spares
// the copy; otherwise `*plain` is cleared and `output` holds the stream.
[[nodiscard]] PckStatus CompressOrKeep(int32_t level, const uint8_t* input, uint32_t length,
                                       ByteBuffer* output, bool* plain);

// Decodes the `length` stored bytes at `input` into `destination`, whose size on
// entry selects the mode: 0 appends every decoded byte (append mode); any other
// size M is the expected size (fill mode): the decoded bytes fill it from its
// start, and a stream that ends early shrinks it to the bytes decoded. Bytes after
// the end of the stream are ignored. When inflating fails (in fill mode a stream
// that decodes to more than M bytes counts as a failure) and `length` equals the
// destination's current size, the stored bytes are copied over it unchanged and
// kSuccess is returned: that is how plain blocks read back. Returns kSuccess with
// the data in `destination`, or kZlibError, after which `destination` holds the
// bytes decoded before the failure (fill mode: at its start, size still M) and is
// not to be used. Never writes past M bytes in fill mode. Fill mode tries the
// one-pass decoder (fast_inflate.h) first; the result is zlib's in every case
// (status, size and bytes).
[[nodiscard]] PckStatus DecompressBlock(const uint8_t* input, uint32_t length,
                                        ByteBuffer* destination);

// As DecompressBlock, but append mode stops with kZlibError, without the plain
// copy, once more than `appendLimit` bytes would be decoded; `destination` then
// holds the bytes decoded so far and is not to be used. Fill mode is bounded by M
// already and behaves exactly as in DecompressBlock.
[[nodiscard]] PckStatus DecompressBlockBounded(const uint8_t* input, uint32_t length,
                                               ByteBuffer* destination, uint64_t appendLimit);

// The expected sizes that DecompressBlockExpecting sets aside whole before
// decoding: up to kPresetDecodeLargest bytes, or up to kPresetDecodeRatio times
// the stored length (a ratio that real data seldom passes; only zeros and the
// like go beyond it). Beyond both the destination grows with the output.
constexpr uint32_t kPresetDecodeLargest = uint32_t{64} << 20;
constexpr uint64_t kPresetDecodeRatio = 8;

// True when DecompressBlockExpecting sets the `expected` bytes of a block of
// `length` stored bytes aside whole before decoding: its expected size is then
// memory really taken, where otherwise it is only a claim that the output grows to.
inline bool DecodeSetsAsideWhole(uint32_t length, uint32_t expected) {
  return expected <= kPresetDecodeLargest || expected <= uint64_t{length} * kPresetDecodeRatio;
}

// What DecompressBlockBounded gives for a destination preset to `expected` bytes
// (zero-filled; 0 selects append mode): the same status, and on success the same
// size and bytes. Only the memory differs where `expected` is beyond what is set
// aside whole (kPresetDecodeLargest, kPresetDecodeRatio): the destination is then
// not preset but grown with the output, so a size claimed by a damaged table
// costs nothing beyond what the stream really decodes to: zlib's inflate decodes
// it into storage reserved in doubling steps and sized a megabyte at a time.
// Otherwise the one-pass decoder runs on a preset destination as in DecompressBlock. The plain copy (inflating fails and
// `length` equals `expected`) gives the `length` stored bytes. On kZlibError
// `destination` holds at most the bytes decoded before the failure and is not to
// be used. Never holds more than `expected` bytes (appendLimit + 1 in append mode).
[[nodiscard]] PckStatus DecompressBlockExpecting(const uint8_t* input, uint32_t length,
                                                 uint32_t expected, ByteBuffer* destination,
                                                 uint64_t appendLimit);

// As DecompressBlock for `length` stored bytes of which only the first `present`
// are given at `input`; the other `length - present` read as zero bytes, as a
// read past the end of a file leaves them, without ever being allocated. Returns
// and leaves behind what DecompressBlock would for the zero-padded bytes.
[[nodiscard]] PckStatus DecompressBlockPadded(const uint8_t* input, uint32_t present,
                                              uint32_t length, ByteBuffer* destination);

// Ends the zlib streams that the calling thread keeps for reuse between blocks;
// the next codec call on the thread sets them up again. A thread that used the
// codec calls it before it ends: the codec adds it to the hooks the work queue
// calls as each worker ends (AddWorkerEndHook) when a thread first makes its
// streams. Cannot fail.
void ReleaseThreadCodecStreams();

// The most that a zlib stream of `length` bytes (or a stream followed by other
// bytes, within `length`) can inflate to: 1032 bytes per byte of deflate data,
// which is what is left after the 2-byte header and the 4-byte Adler-32 trailer
// that a stream needs to end. Every deflate symbol takes at least one bit (a code
// of one symbol still takes one), and a match, a length and a distance symbol, at
// most 258 bytes: at most 129 bytes a bit, 1032 a byte. A literal gives 1 byte a
// bit and a stored block less than a byte a byte, so no stream comes nearer.
inline uint64_t MostInflatedFrom(uint32_t length) {
  return length > 6 ? (uint64_t{length} - 6) * 1032 : 0;
}

// Returns true when `storedSize` bytes can hold `dataSize` bytes of data: stored
// plain (equal sizes), or as a zlib stream, which never inflates to more than
// MostInflatedFrom(storedSize). Readers use it to refuse a damaged size before
// allocating anything for it.
inline bool StoredSizeCanHold(uint32_t storedSize, uint32_t dataSize) {
  return storedSize == dataSize || dataSize <= MostInflatedFrom(storedSize);
}

// The room a single compression call is given for `length` input bytes where the
// whole stream must fit: 16 + floor(length * 1.1f), the product formed in double
// precision. It exceeds zlib's bound for every length. (CompressBlock itself needs
// no more than `length` bytes: it stores a longer stream plain anyway.) Cannot fail.
uint64_t CompressCapacity(uint32_t length);

// Turns the one-pass decoder off (false) or back on for the calling thread's codec
// calls, so that it can be compared with zlib on the same bytes. On by default.
void SetThreadFastDecode(bool enabled);

// Decoding a block in pieces, for blocks too large to hold whole.
//
// DecompressBlockStreaming decodes a block of `length` stored bytes in fill mode
// for `expected` (non-zero) bytes, as DecompressBlock does for a destination of
// `expected` bytes, but never holds the block: the stored bytes are asked of
// `read` a piece at a time (kStreamInPiece bytes at most: read(offset, data, size)
// fills `size` bytes from `offset` of the block and returns false when it cannot)
// and the decoded bytes handed to `write` a piece at a time (kStreamOutPiece bytes
// at most: write(offset, data, size) for `size` bytes at `offset` of the data).
// Pieces come in order from offset 0, except that when inflating fails and
// `length` equals `expected` the stored bytes are then handed to `write` again
// from offset 0, as the plain copy (the whole `expected` bytes). The status and
// the size (*decoded) are DecompressBlock's for the same bytes: kSuccess with
// *decoded bytes written (fewer than `expected` when the stream ends early), or
// kZlibError, after which what was written is not to be used; *readFailed is set
// when that was because `read` failed. zlib's inflate decodes every piece, with
// one stream of its own (not the thread's), so it may run on any thread. Holds
// kStreamInPiece + kStreamOutPiece bytes and zlib's state; may throw
// std::bad_alloc only before anything is read.
constexpr size_t kStreamInPiece = size_t{1} << 20;
constexpr size_t kStreamOutPiece = size_t{4} << 20;
struct PckStreamResult {
  uint64_t decoded = 0;
  bool readFailed = false;
};
[[nodiscard]] PckStatus DecompressBlockStreaming(
    uint32_t length, uint32_t expected, const std::function<bool(uint64_t, uint8_t*, size_t)>& read,
    const std::function<void(uint64_t, const uint8_t*, size_t)>& write, PckStreamResult* result);

#endif  // QUILLO_CODEC_H_
