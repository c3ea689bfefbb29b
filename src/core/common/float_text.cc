#include "common/float_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>

namespace kiv::common {

namespace {

// The shortest digits by Giulietti's Schubfach method ("The Schubfach way to
// render doubles", 2020): the decimal of fewest digits inside the value's
// rounding interval, the one closest to it when there are two. It needs one
// 126-bit power of ten per exponent and three 64x128-bit products, where a
// general conversion takes hundreds of instructions more per value, and
// telemetry spells every float it carries.

constexpr int kPrecision = 53;
constexpr int kMinBinaryExponent = -1074;  // of the last significand bit
constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << (kPrecision - 1);
constexpr int kMinDecimalExponent = -324;

struct PowerOfTen {
  std::uint64_t high;  // bits 63..125 of g
  std::uint64_t low;   // bits 0..62
};
constexpr PowerOfTen kPowersOfTen[] = {
#include "common/pow10_table.inc"
};

// floor(q log10 2), floor(log10(3/4 2^q)) and floor(e log2 10), exact over
// the exponents of doubles.
constexpr int floor_log10_pow2(int q) { return static_cast<int>((std::int64_t{q} * 661971961083) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int q) {
  return static_cast<int>((std::int64_t{q} * 661971961083 - 274743187321) >> 41);
}
constexpr int floor_log2_pow10(int e) { return static_cast<int>((std::int64_t{e} * 913124641741) >> 38); }

std::uint64_t high_product(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

// cp * g / 2^127, rounded to odd.
std::uint64_t round_to_odd(const PowerOfTen& g, std::uint64_t cp) {
  const std::uint64_t x1 = high_product(g.low, cp);
  const std::uint64_t y0 = g.high * cp;
  const std::uint64_t y1 = high_product(g.high, cp);
  const std::uint64_t z = (y0 >> 1) + x1;
  const std::uint64_t vbp = y1 + (z >> 63);
  constexpr std::uint64_t kLow63 = (std::uint64_t{1} << 63) - 1;
  return vbp | (((z & kLow63) + kLow63) >> 63);
}

// The value is c * 2^q; the decimal found is digits * 10^exponent.
struct Decimal {
  std::uint64_t digits;
  int exponent;
};

Decimal to_decimal(int q, std::uint64_t c, int dk) {
  const std::uint64_t out = c & 1;
  const std::uint64_t cb = c << 2;
  const std::uint64_t cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  if (c != kHiddenBit || q == kMinBinaryExponent) {
    cbl = cb - 2;  // evenly spaced neighbours
    k = floor_log10_pow2(q);
  } else {
    cbl = cb - 1;  // a power of two: the neighbour below is nearer
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const PowerOfTen& g = kPowersOfTen[k - kMinDecimalExponent];
  const std::uint64_t vb = round_to_odd(g, cb << h);
  const std::uint64_t vbl = round_to_odd(g, cbl << h);
  const std::uint64_t vbr = round_to_odd(g, cbr << h);

  const std::uint64_t s = vb >> 2;
  if (s >= 10) {
    // One digit fewer, if exactly one of its two candidates is inside (s
    // has fewer than 16 digits only for subnormals).
    const std::uint64_t sp10 = 10 * (s / 10);
    const std::uint64_t tp10 = sp10 + 10;
    const bool upin = vbl + out <= sp10 << 2;
    const bool wpin = (tp10 << 2) + out <= vbr;
    if (upin != wpin) return {upin ? sp10 : tp10, k};
  }
  const std::uint64_t t = s + 1;
  const bool uin = vbl + out <= s << 2;
  const bool win = (t << 2) + out <= vbr;
  if (uin != win) return {uin ? s : t, k + dk};
  // Both inside: the closer one, the even one at a tie.
  const auto cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
  return {cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k + dk};
}

Decimal shortest_decimal(std::uint64_t bits) {
  const std::uint64_t fraction = bits & (kHiddenBit - 1);
  const int biased_exponent = static_cast<int>((bits >> (kPrecision - 1)) & 0x7ff);
  if (biased_exponent == 0) {
    // The two smallest subnormals are below what the method is exact for
    // (it would give two digits); their one-digit spellings are known.
    if (fraction == 1) return {5, -324};
    if (fraction == 2) return {1, -323};
    return to_decimal(kMinBinaryExponent, fraction, 0);
  }
  const int minus_q = -kMinBinaryExponent + 1 - biased_exponent;
  const std::uint64_t c = kHiddenBit | fraction;
  // An integer below 2^53 is its own shortest decimal.
  if (minus_q > 0 && minus_q < kPrecision) {
    const std::uint64_t integer = c >> minus_q;
    if (integer << minus_q == c) return {integer, 0};
  }
  return to_decimal(-minus_q, c, 0);
}

// Two decimal digits per byte pair, for writing digits two at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

constexpr std::uint64_t kPowersOf10[] = {1,
                                         10,
                                         100,
                                         1000,
                                         10000,
                                         100000,
                                         1000000,
                                         10000000,
                                         100000000,
                                         1000000000,
                                         10000000000,
                                         100000000000,
                                         1000000000000,
                                         10000000000000,
                                         100000000000000,
                                         1000000000000000,
                                         10000000000000000,
                                         100000000000000000};

// The decimal digits of `value` (at most 17 of them), at `out`; their count.
std::size_t write_digits(char* out, std::uint64_t value) {
  // From the bit length: the count, or one more.
  std::size_t count = static_cast<std::size_t>(((64 - std::countl_zero(value | 1)) * 1233) >> 12) + 1;
  if (value < kPowersOf10[count - 1]) --count;
  char* p = out + count;
  while (value >= 100) {
    const std::uint64_t pair = value % 100;
    value /= 100;
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * pair], 2);
  }
  if (value >= 10) {
    std::memcpy(p - 2, &kDigitPairs[2 * value], 2);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return count;
}

}  // namespace

ShortestDigits shortest_digits(double value) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  ShortestDigits shortest;
  shortest.negative = (bits >> 63) != 0;
  if ((bits << 1) == 0) {  // a zero
    shortest.digits[0] = '0';
    shortest.count = 1;
    return shortest;
  }
  Decimal decimal = shortest_decimal(bits);
  while (decimal.digits % 10 == 0) {
    decimal.digits /= 10;
    ++decimal.exponent;
  }
  shortest.count = write_digits(shortest.digits, decimal.digits);
  shortest.exponent = decimal.exponent + static_cast<int>(shortest.count) - 1;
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
