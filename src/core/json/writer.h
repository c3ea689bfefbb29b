// Compact JSON text for what cannot be copied from a source text: strings
// with the minimal escapes (floats: number_text.h).
#pragma once

#include <string>
#include <string_view>

#include "common/byte_scan.h"
#include "json/string_bytes.h"

namespace kiv::json {

// A JSON string: only '"', '\\' and U+0000..U+001F are escaped (\b \t \n \f
// \r by name, the others as \u00xx); all other bytes, non-ASCII included,
// are copied as they are.
void append_string(std::string& out, std::string_view text);

// Whether append_string would escape any byte of `text`.
inline bool needs_escapes(std::string_view text) {
  const char* p = text.data();
  const std::size_t size = text.size();
  if (size >= 8) {
    // Eight bytes at a time, the last eight overlapping what came before.
    const char* const last = p + size - 8;
    for (; p < last; p += 8) {
      if (detail::escaped_byte_marks(common::load_word(p)) != 0) return true;
    }
    return detail::escaped_byte_marks(common::load_word(last)) != 0;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (detail::is_escaped_byte(p[i])) return true;
  }
  return false;
}

}  // namespace kiv::json
