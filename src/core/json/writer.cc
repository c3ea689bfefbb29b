/*
 * append_string skips eight bytes at a time while no byte of the word needs an escape, then steps
 * a single byte, so each run of unescaped bytes is copied with one append when an escape or the
 * end is reached.
 */
#include "json/writer.h"

#include "common/byte_scan.h"
#include "json/string_bytes.h"

namespace kiv::json {
namespace {

void append_escape(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (const char letter = detail::kEscapeLetters[byte]) {
    const char escape[] = {'\\', letter};
    out.append(escape, sizeof escape);
    return;
  }
  constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of the bytes not yet copied
  while (true) {
    while (end - p >= 8 && detail::escaped_byte_marks(common::load_word(p)) == 0) p += 8;
    if (p == end) break;
    if (detail::is_escaped_byte(*p)) {
      out.append(run, p);
      append_escape(out, *p);
      run = p + 1;
    }
    ++p;
  }
  out.append(run, p);
  out.push_back('"');
}

}  // namespace kiv::json
