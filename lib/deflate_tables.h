// deflate_tables.h - the constants of the deflate format (RFC 1951), once.
//
// The encoder, the decoder and the tools that write test streams by hand all take
// the format's numbers from here: the lengths and distances each code stands for,
// how many extra bits follow each, and the order of a dynamic block's code-length
// code lengths.
#ifndef QUILLO_DEFLATE_TABLES_H_
#define QUILLO_DEFLATE_TABLES_H_

#include <cstdint>

namespace deflate_format {

inline constexpr unsigned kMaxBits = 15;    // the longest literal/length or distance code
inline constexpr unsigned kLiterals = 256;  // literal symbols 0-255; 256 ends a block
inline constexpr unsigned kEndOfBlock = 256;
inline constexpr unsigned kLengthCodes = 29;       // symbols 257-285
inline constexpr unsigned kDistCodes = 30;         // distance symbols 0-29
inline constexpr unsigned kCodeLengthCodes = 19;   // the code-length code's symbols 0-18
inline constexpr unsigned kMaxCodeLengthBits = 7;  // the longest code-length code
inline constexpr unsigned kMinMatch = 3;
inline constexpr unsigned kMaxMatch = 258;

// Length symbol 257 + i: the shortest length it stands for and the extra bits after it.
inline constexpr uint16_t kLengthBase[kLengthCodes] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtraBits[kLengthCodes] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Distance symbol i: the shortest distance it stands for and the extra bits after it.
inline constexpr uint16_t kDistBase[kDistCodes] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistExtraBits[kDistCodes] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                       4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                       9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Code-length symbols 16 (repeat the previous length 3-6 times), 17 (3-10 zeros) and
// 18 (11-138 zeros) and the extra bits after each; 0-15 are lengths themselves.
inline constexpr uint8_t kCodeLengthExtraBits[kCodeLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                   0, 0, 0, 0, 0, 0, 2, 3, 7};

// The order in which a dynamic block's header gives the code-length code's lengths.
inline constexpr uint8_t kCodeLengthOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// The fixed literal/length code's lengths (a block of type 1): 8, 9, 7 and 8 bits.
inline constexpr unsigned FixedLiteralLength(unsigned symbol) {
  return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
inline constexpr unsigned kFixedDistLength = 5;

}  // namespace deflate_format

#endif  // QUILLO_DEFLATE_TABLES_H_
