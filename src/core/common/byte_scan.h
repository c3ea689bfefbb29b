// Eight bytes at a time: tests on a 64-bit word that find the bytes a text
// scanner must stop at, and decimal digits, without a branch per byte.
//
// A mark is the high bit of a byte. The marking tests are exact up to the
// first marked byte and may also mark bytes after it (a borrow runs on), so
// callers use a mark only to tell "none" or to find the first one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kiv::common {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080;

// The eight bytes at `p`, the first in the lowest byte on little-endian
// machines (the only ones where first_marked_byte applies).
inline std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline std::uint64_t marks_equal(std::uint64_t word, unsigned char byte) {
  const std::uint64_t differences = word ^ (kEachByte * byte);
  return (differences - kEachByte) & ~differences & kHighBits;
}

// Bytes below `limit`, which is at most 0x80.
inline std::uint64_t marks_below(std::uint64_t word, unsigned char limit) {
  return (word - kEachByte * limit) & ~word & kHighBits;
}

inline std::uint64_t marks_non_ascii(std::uint64_t word) { return word & kHighBits; }

// Position in the text of the first marked byte; `marks` is not zero and
// came from a little-endian load.
inline std::size_t first_marked_byte(std::uint64_t marks) {
  return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

inline bool all_eight_digits(std::uint64_t word) {
  return (((word + kEachByte * 0x46) | (word - kEachByte * 0x30)) & kHighBits) == 0;
}

// The value of eight decimal digits, the first one in the lowest byte.
inline std::uint32_t eight_digits_value(std::uint64_t word) {
  constexpr std::uint64_t kMask = 0x000000FF000000FF;
  constexpr std::uint64_t kHundredsAndMillions = 100 + (1000000ULL << 32);
  constexpr std::uint64_t kOnesAndTenThousands = 1 + (10000ULL << 32);
  word -= kEachByte * 0x30;
  word = word * 10 + (word >> 8);
  return static_cast<std::uint32_t>(
      (((word & kMask) * kHundredsAndMillions) + (((word >> 16) & kMask) * kOnesAndTenThousands)) >> 32);
}

}  // namespace kiv::common
