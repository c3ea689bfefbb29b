// Float spellings built on the shortest decimal digits that read back to
// the same double.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::common {

// A finite double as d.ddd × 10^exponent with the fewest digits that read
// back to it: no trailing zeros, and "0" for a zero.
struct ShortestDigits {
  bool negative = false;
  int exponent = 0;  // of the first digit
  std::size_t count = 0;
  char digits[17];

  std::string_view view() const { return {digits, count}; }
};
ShortestDigits shortest_digits(double value);

// The spelling of repr texts: the shortest plain decimal that reads back to
// the same value, never with an exponent, without a fractional part when the
// value is whole ("100", "2.5", "0.0001", "1000000000000000000000"), and
// "NaN", "inf", "-inf", "-0" for the special values.
std::string plain_float_text(double value);

}  // namespace kiv::common
