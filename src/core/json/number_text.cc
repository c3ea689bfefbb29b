#include "json/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "common/float_text.h"
#include "common/format.h"

namespace kiv::json {
namespace {

// significand × 10^exponent as the nearest double, when that takes a single
// exactly rounded operation: the significand and the power of ten are both
// exact doubles.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

std::optional<double> exact_product(std::uint64_t significand, std::int64_t exponent) {
  constexpr std::uint64_t kExactIntegers = std::uint64_t{1} << 53;
  if (significand > kExactIntegers || exponent < -22 || exponent > 22) return std::nullopt;
  const auto value = static_cast<double>(significand);
  return exponent < 0 ? value / kExactPowers[-exponent] : value * kExactPowers[exponent];
}

// Whether sixteen significant digits, significand × 10^exponent, are the
// shortest that read back to their double: no fifteen-digit decimal does
// (were any to, one of the two around the literal would), and neither
// sixteen-digit neighbour does (so the literal is the only candidate, and
// the closest). Unknown when the checks cannot all be made exactly.
bool is_shortest_of_sixteen(std::uint64_t significand, std::int64_t exponent) {
  const std::optional<double> value = exact_product(significand, exponent);
  if (!value) return false;
  auto reads_back = [&](std::uint64_t candidate, std::int64_t candidate_exponent) {
    const std::optional<double> other = exact_product(candidate, candidate_exponent);
    return !other || *other == *value;  // unknown counts as reading back
  };
  if (reads_back(significand / 10, exponent + 1) || reads_back(significand / 10 + 1, exponent + 1)) return false;
  // A sixteen-digit neighbour lies a whole step away from the literal, which
  // is within half an ulp of the value: with a step above one ulp it cannot
  // read back, so only finer steps need the checks.
  // Scaling the ulp, a power of two, by an exact power of ten is exact.
  const double ulp = std::nextafter(*value, std::numeric_limits<double>::infinity()) - *value;
  const bool step_above_ulp = exponent < 0 ? ulp * kExactPowers[-exponent] < 1.0 : kExactPowers[exponent] > ulp;
  if (step_above_ulp) return true;
  return !reads_back(significand - 1, exponent) && !reads_back(significand + 1, exponent);
}

}  // namespace

double Number::float_value() const {
  if (decimal.is_zero()) return decimal.negative ? -0.0 : 0.0;
  if (decimal.exact()) {
    if (const std::optional<double> value = exact_product(decimal.significand, decimal.exponent)) {
      return decimal.negative ? -*value : *value;
    }
  }
  double value = 0.0;
  const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    const double zero = decimal.negative ? -0.0 : 0.0;
    return decimal.magnitude() < 0 ? zero : std::copysign(std::numeric_limits<double>::infinity(), zero);
  }
  return value;
}

char* Number::write_json(char* out) const {
  if (form != Form::Float) return std::copy(literal.begin(), literal.end(), out);
  if (decimal.is_zero()) return std::copy_n(decimal.negative ? "-0.0" : "0.0", decimal.negative ? 4 : 3, out);
  // When the digits as written (less trailing zeros) are known to be the
  // shortest that read back to this double, they are the ones to write, and
  // no conversion is needed: up to fifteen digits in the normal range no
  // other digits as few read back to it; sixteen are checked.
  std::uint64_t significand = decimal.significand;
  std::int64_t digits = decimal.digits;
  std::int64_t exponent = decimal.exponent;
  if (decimal.exact()) {
    for (; significand % 10 == 0; --digits, ++exponent) significand /= 10;
  }
  const std::int64_t magnitude = decimal.magnitude();
  const bool shortest = decimal.exact() && ((digits <= 15 && magnitude >= -307 && magnitude <= 307) ||
                                            (digits == 16 && is_shortest_of_sixteen(significand, exponent)));
  if (!shortest) return write_float(out, float_value());
  char text[Decimal::kSignificandDigits + 1];
  const char* const end = std::to_chars(text, text + sizeof text, significand).ptr;
  return write_float_digits(out, decimal.negative, std::string_view(text, static_cast<std::size_t>(end - text)),
                            static_cast<int>(magnitude));
}

std::string describe(const Number& number) {
  switch (number.form) {
    case Number::Form::Unsigned: return common::format("integer `{}`", number.unsigned_value);
    case Number::Form::Negative: return common::format("integer `{}`", number.negative_value);
    case Number::Form::Float: break;
  }
  return describe_float(number.float_value());
}

std::string describe_float(double value) {
  std::string text = common::plain_float_text(value);
  if (text.find('.') == std::string::npos) text.append(".0");
  return common::format("floating point `{}`", text);
}

char* write_float(char* out, double value) {
  if (!std::isfinite(value)) return std::copy_n("null", 4, out);
  const common::ShortestDigits shortest = common::shortest_digits(value);
  return write_float_digits(out, shortest.negative, shortest.view(), shortest.exponent);
}

char* write_float_digits(char* t, bool negative, std::string_view digits, int exponent) {
  // At most a sign, "0.0000" and 17 digits, or 17 digits, a point and "e-324".
  char* const text_end = t + kFloatTextCapacity;
  const std::size_t count = digits.size();
  if (negative) *t++ = '-';
  if (exponent >= 0 && exponent <= 15) {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (count > whole) {
      std::memcpy(t, digits.data(), whole);
      t += whole;
      *t++ = '.';
      std::memcpy(t, digits.data() + whole, count - whole);
      t += count - whole;
    } else {
      std::memcpy(t, digits.data(), count);
      std::memset(t + count, '0', whole - count);
      t += whole;
      *t++ = '.';
      *t++ = '0';
    }
  } else if (exponent < 0 && exponent >= -5) {
    const auto zeros = static_cast<std::size_t>(-exponent - 1);
    *t++ = '0';
    *t++ = '.';
    std::memset(t, '0', zeros);
    t += zeros;
    std::memcpy(t, digits.data(), count);
    t += count;
  } else {
    *t++ = digits[0];
    if (count > 1) {
      *t++ = '.';
      std::memcpy(t, digits.data() + 1, count - 1);
      t += count - 1;
    }
    *t++ = 'e';
    *t++ = exponent < 0 ? '-' : '+';
    t = std::to_chars(t, text_end, exponent < 0 ? -exponent : exponent).ptr;
  }
  return t;
}

}  // namespace kiv::json
