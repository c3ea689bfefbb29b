// Text quoted into a log or error message: in double quotes, with
// backslash escapes, so that a path or a string holding quotes, line breaks
// or control characters reads as one unambiguous token. Quotes and
// backslashes are escaped, \n \r \t by name, other control characters as
// \u{hex} (lower-case, no leading zeros); all other bytes as they are.
#pragma once

#include <string>
#include <string_view>

namespace kiv::common {

// Where messages differ beyond the common rule.
struct QuoteRule {
  bool nul_by_name = false;  // NUL as \0 rather than \u{0}
  bool escape_delete = false;  // DEL as \u{7f} rather than the raw byte
};

// The escaped text, without the quotes.
void append_escaped(std::string& out, std::string_view text, QuoteRule rule = {});

// For format(): the text in double quotes, escaped.
struct Quoted {
  std::string_view text;
  QuoteRule rule = {};
};
void append_text(std::string& out, const Quoted& quoted);

}  // namespace kiv::common
