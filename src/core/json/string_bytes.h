// The bytes of a JSON string that need care, shared by the reader (where a
// plain run ends, what an escape reads as) and the writer (what it escapes,
// and how): quotes, backslashes and control characters for both; non-ASCII
// bytes, which the reader checks as UTF-8.
#pragma once

#include <array>
#include <cstdint>

#include "common/byte_scan.h"

namespace kiv::json::detail {

// The kinds a written string escapes come last.
enum StringByte : std::uint8_t { kPlain, kNonAscii, kQuote, kBackslash, kControl };

inline constexpr std::array<std::uint8_t, 256> kStringBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) table[c] = kNonAscii;
  table['"'] = kQuote;
  table['\\'] = kBackslash;
  return table;
}();

inline std::uint8_t string_byte(char c) { return kStringBytes[static_cast<unsigned char>(c)]; }
inline bool is_escaped_byte(char c) { return string_byte(c) >= kQuote; }

// The escapes JSON names by a letter, both ways: the letter that writes a
// byte (0: written as \u00xx or not escaped), and the byte a letter reads
// as (0: no such escape). "\/" is read but never written.
inline constexpr std::array<char, 256> kEscapeLetters = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

inline constexpr std::array<char, 256> kEscapedBytes = [] {
  std::array<char, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    if (const char letter = kEscapeLetters[byte]) table[static_cast<unsigned char>(letter)] = static_cast<char>(byte);
  }
  table['/'] = '/';
  return table;
}();

// Marks (common/byte_scan.h) on the quotes, backslashes and control
// characters among eight bytes: what a written string escapes.
inline std::uint64_t escaped_byte_marks(std::uint64_t word) {
  return common::marks_below(word, 0x20) | common::marks_equal(word, '"') | common::marks_equal(word, '\\');
}

// The same plus non-ASCII bytes: where a plain run inside a read string ends.
inline std::uint64_t special_byte_marks(std::uint64_t word) {
  return common::marks_non_ascii(word) | escaped_byte_marks(word);
}

}  // namespace kiv::json::detail
