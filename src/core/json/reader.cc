/*
 * Pulls JSON values out of the text one at a time: each *_here scanner starts at a value's first
 * byte and moves the shared `pos_` past it. Numbers are split into an integer shape and a Decimal.
 * Strings come back either as a view into the text or, once an escape appears, decoded into
 * `scratch_`. Every refusal throws ReadError carrying the byte offset of `pos_` (or one past it),
 * and error_text later turns that offset into a line and column.
 */
#include "json/reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/byte_scan.h"
#include "common/format.h"
#include "common/quoted_text.h"
#include "common/utf8.h"
#include "json/string_bytes.h"

namespace kiv::json {
namespace {

constexpr std::string_view kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

// Gives -1 for any byte that is not a hex digit, which read_hex_unit turns into "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as one to four UTF-8 bytes; for example, 0xE9 becomes 0xC3 0xA9.
// read_escape passes only non-surrogates here, either a single unit or a combined surrogate pair.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

// ---- Failures ------------------------------------------------------------------

std::string describe_string(std::string_view text) { return common::format("string {}", common::Quoted{text}); }

std::string error_text(std::string_view text, const ReadError& error) {
  const std::string_view before = text.substr(0, std::min(error.offset, text.size()));
  const std::size_t last_line_feed = before.rfind('\n');
  const std::size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  return common::format("{} at line {} column {}", error.message, line, before.size() - line_start);
}

void Reader::fail(std::string message) const {
  throw ReadError{std::move(message), static_cast<std::size_t>(pos_ - begin_)};
}

void Reader::fail_at_next(std::string message) const {
  // Counts the byte at `pos_` as consumed, so the column includes the offending byte; at the end
  // of the text the offset stays at the text's length.
  throw ReadError{std::move(message), static_cast<std::size_t>(std::min(pos_ + 1, end_) - begin_)};
}

void Reader::fail_invalid_type(std::string_view found, std::string_view expected) {
  fail(common::format("invalid type: {}, expected {}", found, expected));
}

void Reader::fail_invalid_value(std::string_view found, std::string_view expected) {
  fail(common::format("invalid value: {}, expected {}", found, expected));
}

// Scalars are read so they can be described, and a word is checked in full first, so a malformed
// "nul" throws a syntax error rather than a type error. Every call inside the switch throws, so no
// case falls through into the next.
void Reader::fail_invalid_type(std::string_view expected) {
  switch (peek()) {
    case Next::Null: expect_word("ull"); fail_invalid_type("null", expected);
    case Next::True:
    case Next::False: fail_invalid_type(read_bool() ? "boolean `true`" : "boolean `false`", expected);
    case Next::Number: fail_invalid_type(describe(number_here()), expected);
    case Next::String: fail_invalid_type(describe_string(string_here()), expected);
    case Next::Array: fail_invalid_type("sequence", expected);
    case Next::Object: fail_invalid_type("map", expected);
  }
  misuse("unreachable value kind");
}

// ---- Scalars -------------------------------------------------------------------

void Reader::expect_word(std::string_view rest) {
  // Only the remaining letters of "null", "true" or "false" are compared, one byte at a time.
  ++pos_;  // the first letter, already seen
  for (char expected : rest) {
    if (pos_ == end_) fail("EOF while parsing a value");
    if (*pos_++ != expected) fail("expected ident");
  }
}

void Reader::misuse(const char* what) { throw std::logic_error(what); }

// Checks the literal's form and takes it apart: the integer part (for the
// integer forms) and the decimal significand and exponent (for floats).
Reader::NumberShape Reader::scan_number_here(Decimal& decimal) {
  // Worked example: "123.45e2" gives significand 123 with digits 3, then the fraction makes
  // significand 12345 with exponent -2 and digits 5, and e2 brings the exponent to 0. integer is
  // false.
  NumberShape literal;
  decimal.negative = *pos_ == '-';
  if (decimal.negative) ++pos_;
  if (pos_ == end_) fail("EOF while parsing a value");
  if (*pos_ == '0') {
    ++pos_;
    // A leading zero cannot be followed by another digit. A bare "0" leaves digits at 0, which is
    // how Decimal marks zero.
    if (pos_ != end_ && detail::is_digit(*pos_)) fail_at_next("invalid number");
  } else if (detail::is_digit(*pos_)) {
    // The first 19 digits always fit in 64 bits and are the significand.
    const char* const digits = pos_;
    do {
      literal.integer_part = literal.integer_part * 10 + static_cast<std::uint64_t>(*pos_ - '0');
      ++pos_;
    } while (pos_ != end_ && detail::is_digit(*pos_) && pos_ - digits < Decimal::kSignificandDigits);
    decimal.significand = literal.integer_part;
    const char* const left_out = pos_;
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
    // Digits past the nineteenth keep building integer_part, flagging overflow before it wraps,
    // but they are left out of the significand. Each one raises the exponent by one, so a 20-digit
    // integer ends with exponent 1.
    for (; pos_ != end_ && detail::is_digit(*pos_); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(*pos_ - '0');
      if (literal.integer_part > (kLimit - digit) / 10) literal.overflow = true;
      literal.integer_part = literal.integer_part * 10 + digit;
    }
    decimal.digits = (pos_ - digits);
    decimal.exponent = pos_ - left_out;
  } else {
    ++pos_;
    fail("invalid number");
  }
  if (pos_ != end_ && *pos_ == '.') {
    literal.integer = false;
    ++pos_;
    if (pos_ == end_) fail_at_next("EOF while parsing a value");
    if (!detail::is_digit(*pos_)) fail_at_next("invalid number");
    // With a zero integer part, leading fractional zeros are not significant digits and only lower
    // the exponent. "0.00012" skips three zeros and then takes significand 12 with exponent -5.
    if (decimal.is_zero()) {
      const char* const zeros = pos_;
      while (pos_ != end_ && *pos_ == '0') ++pos_;
      decimal.exponent -= pos_ - zeros;
    }
    const char* const digits = pos_;
    // A fast path that reads eight digits per word, but only while the total kept stays within the
    // 19 that fit in the significand.
    if constexpr (std::endian::native == std::endian::little) {
      while (end_ - pos_ >= 8 && decimal.digits + (pos_ - digits) + 8 <= Decimal::kSignificandDigits &&
             common::all_eight_digits(common::load_word(pos_))) {
        decimal.significand = decimal.significand * 100000000 + common::eight_digits_value(common::load_word(pos_));
        pos_ += 8;
      }
    }
    while (pos_ != end_ && detail::is_digit(*pos_) && decimal.digits + (pos_ - digits) < Decimal::kSignificandDigits) {
      decimal.significand = decimal.significand * 10 + static_cast<std::uint64_t>(*pos_ - '0');
      ++pos_;
    }
    // Only the digits actually kept lower the exponent. Skipped digits still count in `digits`, so
    // exact() turns false and float_value converts from the literal itself.
    decimal.exponent -= pos_ - digits;
    while (pos_ != end_ && detail::is_digit(*pos_)) ++pos_;
    decimal.digits += (pos_ - digits);
  }
  if (pos_ != end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    literal.integer = false;
    ++pos_;
    bool negative_exponent = false;
    if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-')) negative_exponent = *pos_++ == '-';
    if (pos_ == end_) fail("EOF while parsing a value");
    if (!detail::is_digit(*pos_)) {
      ++pos_;
      fail("invalid number");
    }
    // Far beyond any double's range, an exponent only needs to stay so.
    constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
    std::int64_t exponent = 0;
    // Saturating at 2^40 keeps the int64 exponent from overflowing on absurdly long exponents,
    // while leaving it far outside any double's range.
    for (; pos_ != end_ && detail::is_digit(*pos_); ++pos_) exponent = std::min(exponent * 10 + (*pos_ - '0'), kSaturated);
    decimal.exponent += negative_exponent ? -exponent : exponent;
  }
  return literal;
}

// An integer that did not overflow becomes Unsigned or Negative. Negative reaches down to -2^63,
// since 0 - 2^63 in unsigned arithmetic casts to the most negative int64. Everything else,
// including an overflowing integer and "-0", is a Float.
Number Reader::number_here() {
  const char* const begin = pos_;
  Number number;
  const NumberShape literal = scan_number_here(number.decimal);
  number.literal = std::string_view(begin, static_cast<std::size_t>(pos_ - begin));
  if (literal.integer && !literal.overflow) {
    constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
    if (!number.decimal.negative) {
      number.form = Number::Form::Unsigned;
      number.unsigned_value = literal.integer_part;
      return number;
    }
    // "-0" has no negative integer form; it is the float -0.0.
    if (literal.integer_part != 0 && literal.integer_part <= kMostNegative) {
      number.form = Number::Form::Negative;
      number.negative_value = static_cast<std::int64_t>(0 - literal.integer_part);
      return number;
    }
  }
  number.form = Number::Form::Float;
  // Doubles end just below 1.8e308: only a literal of that magnitude needs
  // converting to tell.
  if (!number.decimal.is_zero()) {
    const std::int64_t magnitude = number.decimal.magnitude();
    // Values too small for a double are not refused here; float_value turns them into a signed
    // zero.
    if (magnitude > 308 || (magnitude == 308 && std::isinf(number.float_value()))) fail("number out of range");
  }
  return number;
}

// ---- Strings -------------------------------------------------------------------

// The plain bytes of a string up to the first that is not: a local
// pointer, since the text's bytes might alias the reader's members.
inline const char* Reader::skip_plain(const char* p) const {
  const char* const end = end_;
  // Tests eight bytes per step. On big-endian the word holding a special byte is left to the byte
  // loop below.
  while (end - p >= 8) {
    const std::uint64_t ends = detail::special_byte_marks(common::load_word(p));
    if constexpr (std::endian::native == std::endian::little) {
      if (ends != 0) return p + common::first_marked_byte(ends);
    } else if (ends != 0) {
      break;
    }
    p += 8;
  }
  while (p != end && detail::string_byte(*p) == detail::kPlain) ++p;
  return p;
}

// Without escapes, the result is a view into the text itself. The first backslash clears
// `scratch_` and copies the plain run before it, and later runs are appended after it. An escaped
// result is therefore a view of `scratch_`, which stays valid only until the next string is read.
std::string_view Reader::string_here() {
  ++pos_;
  const char* run = pos_;  // start of the bytes not yet copied
  bool escaped = false;
  while (true) {
    pos_ = skip_plain(pos_);
    if (pos_ == end_) fail("EOF while parsing a string");
    switch (detail::string_byte(*pos_)) {
      case detail::kQuote: {
        std::string_view text(run, static_cast<std::size_t>(pos_ - run));
        ++pos_;
        last_string_escaped_ = escaped;
        if (!escaped) return text;
        scratch_.append(text);
        return scratch_;
      }
      case detail::kBackslash:
        if (!escaped) scratch_.clear();
        escaped = true;
        scratch_.append(run, pos_);
        ++pos_;
        read_escape();
        run = pos_;
        break;
      case detail::kNonAscii: {
        // A length of 0 marks a malformed UTF-8 sequence.
        const std::size_t length = common::utf8_sequence_length(pos_, end_);
        if (length == 0) fail_at_next("invalid unicode code point");
        pos_ += length;
        break;
      }
      case detail::kControl: ++pos_; fail(std::string(kControlInString));
    }
  }
}

// Runs with `pos_` just after the backslash. Single-letter escapes map through kEscapedBytes,
// where 0 means no such escape.
void Reader::read_escape() {
  if (pos_ == end_) fail("EOF while parsing a string");
  const char letter = *pos_++;
  if (letter != 'u') {
    const char byte = detail::kEscapedBytes[static_cast<unsigned char>(letter)];
    if (byte == 0) fail("invalid escape");
    scratch_.push_back(byte);
    return;
  }
  std::uint32_t unit = read_hex_unit();
  if (unit >= 0xDC00 && unit <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A leading surrogate must be followed at once by a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (pos_ == end_) fail("EOF while parsing a string");
      if (*pos_++ != expected) fail("unexpected end of hex escape");
    }
    const std::uint32_t low = read_hex_unit();
    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
    // Combines the two units: D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch_, unit);
}

std::uint32_t Reader::read_hex_unit() {
  std::uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ == end_) fail("EOF while parsing a string");
    const int digit = hex_value(*pos_++);
    if (digit < 0) fail("invalid escape");
    unit = unit * 16 + static_cast<std::uint32_t>(digit);
  }
  return unit;
}

// ---- Whole values ----------------------------------------------------------------

void Reader::skip_value() {
  // Checks the syntax of the value it drops. A skipped number never reaches number_here, so its
  // magnitude goes unchecked and "number out of range" cannot arise here.
  switch (peek()) {
    case Next::Null: read_null(); return;
    case Next::True:
    case Next::False: read_bool(); return;
    // A skipped number needs no value, so it is checked for form only.
    case Next::Number: {
      Decimal unused;
      scan_number_here(unused);
      return;
    }
    case Next::String: string_here(); return;
    case Next::Array:
      // Each `next()` must come before the element it announces is skipped.
      for (auto items = begin_array(); items.next();) skip_value();
      return;
    case Next::Object: {
      auto object = begin_object();
      while (object.next()) skip_value();
      return;
    }
  }
}

void Reader::finish() {
  skip_whitespace();
  // Only whitespace may follow the value; any other byte is refused, and the reported column
  // includes that byte.
  if (pos_ != end_) fail_at_next("trailing characters");
}

}  // namespace kiv::json
