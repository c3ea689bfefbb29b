// Compact JSON text for what cannot be copied from a source text: strings
// with the minimal escapes (floats: number_text.h).
#pragma once

#include <string>
#include <string_view>

namespace kiv::json {

// A JSON string: only '"', '\\' and U+0000..U+001F are escaped (\b \t \n \f
// \r by name, the others as \u00xx); all other bytes, non-ASCII included,
// are copied as they are.
void append_string(std::string& out, std::string_view text);

// Whether append_string would escape any byte of `text`.
bool needs_escapes(std::string_view text);

}  // namespace kiv::json
