// JSON numbers and their text: a number as the reader takes it apart, its
// nearest double, and every float spelling JSON text and its refusals use.
//
// The writer's float rule: the shortest digits that read back to the same
// double. With E the decimal exponent of the first digit, plain notation
// with at least one fractional digit for E in -5..15 ("3.0", "0.00001"),
// otherwise d.ddd e, sign and exponent ("1e+16", "1.5e-7"); "-0.0" for
// negative zero. Non-finite values, which JSON cannot hold, are null.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::json {

// A float literal as significand × 10^exponent.
struct Decimal {
  static constexpr int kSignificandDigits = 19;  // always fit in 64 bits

  std::uint64_t significand = 0;  // its first significant digits, at most 19
  std::int64_t digits = 0;        // significant digits written, trailing zeros too
  std::int64_t exponent = 0;      // of the last digit kept in the significand
  bool negative = false;

  bool is_zero() const { return digits == 0; }
  bool exact() const { return digits <= kSignificandDigits; }
  // Decimal exponent of the first significant digit (not for zero).
  std::int64_t magnitude() const {
    return std::min<std::int64_t>(digits, kSignificandDigits) - 1 + exponent;
  }
};

// Room every float spelling fits in.
inline constexpr std::size_t kFloatTextCapacity = 32;

struct Number {
  enum class Form : std::uint8_t { Unsigned, Negative, Float };
  Form form = Form::Unsigned;
  std::uint64_t unsigned_value = 0;  // Form::Unsigned
  std::int64_t negative_value = 0;   // Form::Negative, always < 0
  Decimal decimal;                   // Form::Float, within the range of a double
  std::string_view literal;          // as written in the text

  // Form::Float: the nearest double (a signed zero when too small).
  double float_value() const;
  // The number in compact JSON as the writer spells it: an integer as
  // written, a float by the writer's float rule (kFloatTextCapacity bytes).
  char* write_json(char* out) const;
};

// How a refusal names a number it found: "integer `5`", "floating point
// `7.0`" (the repr digits, always with a decimal point).
std::string describe(const Number& number);
// The same for a float value: "floating point `7.0`".
std::string describe_float(double value);

// The writer's float rule, written to `out` (kFloatTextCapacity characters);
// gives the end of what was written.
char* write_float(char* out, double value);
// The same rule for a value given as its shortest significant digits (no
// leading or trailing zeros) and the decimal exponent of the first one.
char* write_float_digits(char* out, bool negative, std::string_view digits, int exponent);

}  // namespace kiv::json
