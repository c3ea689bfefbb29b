#include "common/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kiv::common {

ShortestDigits shortest_digits(double value) {
  // The scientific form carries the shortest round-trip digits; fixed
  // notation would spell large values with every digit of their exact
  // expansion.
  char scientific[32];
  const char* const end =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  ShortestDigits shortest;
  const char* p = scientific;
  shortest.negative = *p == '-';
  if (shortest.negative) ++p;
  const char* e = p;
  while (*e != 'e') ++e;
  shortest.digits[0] = p[0];
  shortest.count = 1;
  if (p[1] == '.') {
    const auto fraction = static_cast<std::size_t>(e - (p + 2));
    std::memcpy(shortest.digits + 1, p + 2, fraction);
    shortest.count += fraction;
  }
  for (const char* q = e + 2; q != end; ++q) shortest.exponent = shortest.exponent * 10 + (*q - '0');
  if (e[1] == '-') shortest.exponent = -shortest.exponent;
  return shortest;
}

std::string plain_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const ShortestDigits shortest = shortest_digits(value);
  const std::string_view digits = shortest.view();
  std::string out;
  if (shortest.negative) out.push_back('-');
  // Digits before the point: d.ddd × 10^exponent has exponent + 1 of them.
  const long before_point = static_cast<long>(shortest.exponent) + 1;
  const auto count = static_cast<long>(digits.size());
  if (before_point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-before_point), '0').append(digits);
  } else if (before_point >= count) {
    out.append(digits).append(static_cast<std::size_t>(before_point - count), '0');
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(before_point))).push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(before_point)));
  }
  return out;
}

}  // namespace kiv::common
