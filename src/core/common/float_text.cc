#include "common/float_text.h"

#include <charconv>
#include <cmath>

namespace kiv::common {

std::string plain_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; fixed
  // notation would spell large values with every digit of their exact
  // expansion (as long as the zero-padded shortest form, hence a valid tie).
  char buffer[32];
  const auto scientific = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(scientific.ptr - buffer));
  const std::size_t e = text.find('e');
  const char* exponent_text = text.data() + e + 1;  // "+300", "-05"
  if (*exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, text.data() + text.size(), exponent);

  std::string out;
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c == '-') {
      out.push_back('-');
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  // Digits before the point: d.ddd × 10^exponent has exponent + 1 of them.
  const long before_point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (before_point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-before_point), '0').append(digits);
  } else if (before_point >= count) {
    out.append(digits).append(static_cast<std::size_t>(before_point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(before_point)).push_back('.');
    out.append(digits, static_cast<std::size_t>(before_point));
  }
  return out;
}

}  // namespace kiv::common
