/*
 * Escapes text byte by byte for messages; append_text wraps the output of append_escaped in double
 * quotes.
 */
#include "common/quoted_text.h"

namespace kiv::common {

void append_escaped(std::string& out, std::string_view text, QuoteRule rule) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The named escapes are checked first, so a line break or tab never reaches the hex branch.
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      default: break;
    }
    if (byte == 0 && rule.nul_by_name) {
      out.append("\\0");
    } else if (byte < 0x20 || (byte == 0x7F && rule.escape_delete)) {
      constexpr char kHex[] = "0123456789abcdef";
      out.append("\\u{");
      if (byte >= 0x10) out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
      out.push_back('}');
    } else {
      out.push_back(c);
    }
  }
}

void append_text(std::string& out, const Quoted& quoted) {
  out.push_back('"');
  append_escaped(out, quoted.text, quoted.rule);
  out.push_back('"');
}

}  // namespace kiv::common
