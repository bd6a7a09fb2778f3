// fast_inflate.h - zlib's inflate: the same answers, sooner.
//
// A package's blocks are read back exactly as zlib's inflate reads them: the same
// bytes for the streams it decodes, a failure for the ones it refuses. DecodeStream
// decodes the streams whose every rule it can hold as it goes, about two and a half
// times as fast as inflate, and declines the rest; the codec (codec.h) hands what it
// declines to zlib, so each answer is zlib's.
#ifndef QUILLO_FAST_INFLATE_H_
#define QUILLO_FAST_INFLATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>

// Decodes a zlib stream of stored, fixed-code and dynamic blocks into the
// `capacity` bytes at `output` in one pass, holding every block to the rules
// zlib's inflate holds it to as it goes (counts within zlib's limits, complete
// code sets, no repeat before the first length or past the last, an end-of-block
// code, no symbol outside zlib's limits, no distance before the start of the data,
// stored lengths that match their complements, no more than `capacity` bytes),
// then the Adler-32. True, with `*produced` bytes decoded, only when zlib's inflate
// decodes the stream to exactly those bytes; false for anything else, including
// shapes zlib accepts but reads in its own way (incomplete code sets), leaving the
// output's contents without meaning: the caller decodes the stream another way.
bool DecodeStream(const uint8_t* input, size_t length, uint8_t* output, size_t capacity,
                  size_t* produced);

// A stream too large to hold whole, decoded by the same rules a piece at a time:
// the stored bytes are asked of `read` (read(offset, data, size) fills `size`
// bytes from `offset` of the `length` bytes; false when it cannot), about a
// megabyte at a time, and the decoded bytes handed to `write` in order, a few
// megabytes at a time, each piece only once every block it holds has been read
// by zlib's rules. kDone: the whole stream was decoded to at most `limit` bytes
// and its Adler-32 holds. kDeclined: the stream is left to zlib, which decodes
// what was already handed out (*delivered bytes) to the same bytes, so the
// caller goes on from there. kReadFailed: `read` failed. Blocks larger than
// zlib's encoder makes them (a megabyte of stored bytes, 4 MiB of data) are
// declined too. Holds about 10 MiB, whatever the stream's size.
enum class PieceDecode { kDone, kDeclined, kReadFailed };
PieceDecode DecodeStreamInPieces(uint64_t length, uint64_t limit,
                                 const std::function<bool(uint64_t, uint8_t*, size_t)>& read,
                                 const std::function<void(const uint8_t*, size_t)>& write,
                                 uint64_t* delivered);

// Makes DecodeStream use the build of its decoder for the plain instruction set
// (true) on the calling thread even where the processor has a faster one, so that
// the tests can compare the two; false (the default) goes back to the fastest.
void SetThreadPlainInflate(bool plain);

#endif  // QUILLO_FAST_INFLATE_H_
