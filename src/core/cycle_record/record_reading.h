// How the record types are read, field by field and value by value: the
// rules written once for every source a record comes from. JSON text is
// read through json::Reader (read_cycle_record in cycle_record.h); the
// binding reads Python objects through a reader of its own with the same
// interface.
//
// A reader R offers json::Reader's pull interface: peek(), read_null(),
// read_bool(), read_number(), read_string(), begin_array(), begin_object(),
// skip_value() and the [[noreturn]] refusals fail_invalid_type (both forms),
// fail_invalid_value and fail. Its numbers have json::Number's `form`,
// `unsigned_value`, `negative_value` and `float_value()`, and describe(n)
// must be found for them. One refusal is the reader's to word:
// fail_too_many_values(reader, expecting, fields), for the array form of a
// struct given more values than it has fields.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/format.h"
#include "cycle_record/cycle_record.h"
#include "cycle_record/record_schema.h"
#include "frame/frame_bytes.h"
#include "json/number_text.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/value_reader.h"

namespace kiv::cycle_record::schema {

using Next = json::Reader::Next;
using NumberForm = json::Number::Form;

// JSON text has no array form of its own for this: what follows the last
// value is simply more text than the record.
[[noreturn]] inline void fail_too_many_values(json::Reader& reader, std::string_view, std::size_t) {
  reader.fail_at_next("trailing characters");
}

// ---- One value of each kind ----------------------------------------------------
// Declared first, since lists, maps, optionals and structs read one another.

template <typename R>
void read_into(R& reader, std::uint64_t& out);
template <typename R>
void read_into(R& reader, std::uint32_t& out);
template <typename R>
void read_into(R& reader, double& out);
template <typename R>
void read_into(R& reader, bool& out);
template <typename R>
void read_into(R& reader, std::string& out);
template <typename R>
void read_into(R& reader, frame::FrameBytes& out);  // `data`: a string or an array of bytes
template <typename R>
void read_into(R& reader, json::Value& out);
template <typename R>
void read_into(R& reader, ImageData& out);
template <typename R>
void read_into(R& reader, GuardResultData& out);
template <typename R, typename T>
void read_into(R& reader, std::vector<T>& out);
template <typename R, typename V>
void read_into(R& reader, std::unordered_map<std::string, V>& out);
template <typename R, typename T>
void read_into(R& reader, std::optional<T>& out);

template <typename R>
std::uint64_t read_unsigned(R& reader, std::string_view expected, std::uint64_t max) {
  if (reader.peek() != Next::Number) reader.fail_invalid_type(expected);
  const auto number = reader.read_number();
  switch (number.form) {
    case NumberForm::Unsigned:
      if (number.unsigned_value > max) reader.fail_invalid_value(describe(number), expected);
      return number.unsigned_value;
    case NumberForm::Negative: reader.fail_invalid_value(describe(number), expected);
    case NumberForm::Float: break;
  }
  reader.fail_invalid_type(describe(number), expected);
}

template <typename R>
void read_into(R& reader, std::uint64_t& out) {
  out = read_unsigned(reader, "u64", std::numeric_limits<std::uint64_t>::max());
}

template <typename R>
void read_into(R& reader, std::uint32_t& out) {
  out = static_cast<std::uint32_t>(read_unsigned(reader, "u32", std::numeric_limits<std::uint32_t>::max()));
}

template <typename R>
void read_into(R& reader, double& out) {
  if (reader.peek() != Next::Number) reader.fail_invalid_type("f64");
  const auto number = reader.read_number();
  switch (number.form) {
    case NumberForm::Unsigned: out = static_cast<double>(number.unsigned_value); return;
    case NumberForm::Negative: out = static_cast<double>(number.negative_value); return;
    case NumberForm::Float: out = number.float_value(); return;
  }
}

template <typename R>
void read_into(R& reader, bool& out) {
  const Next next = reader.peek();
  if (next != Next::True && next != Next::False) reader.fail_invalid_type("a boolean");
  out = reader.read_bool();
}

template <typename R>
void read_into(R& reader, std::string& out) {
  if (reader.peek() != Next::String) reader.fail_invalid_type("a string");
  out.assign(reader.read_string());
}

template <typename R>
void read_into(R& reader, frame::FrameBytes& out) {
  common::Bytes bytes;
  switch (reader.peek()) {
    case Next::String: {
      const std::string_view text = reader.read_string();
      bytes.assign(text.begin(), text.end());
      break;
    }
    case Next::Array:
      for (auto items = reader.begin_array(); items.next();) {
        bytes.push_back(static_cast<std::uint8_t>(read_unsigned(reader, "u8", 0xff)));
      }
      break;
    default: reader.fail_invalid_type("byte array");
  }
  out = std::move(bytes);
}

template <typename R>
void read_into(R& reader, json::Value& out) {
  out = json::read_value(reader);
}

// Lists take arrays; the element kind decides the rest.
template <typename R, typename T>
void read_into(R& reader, std::vector<T>& out) {
  if (reader.peek() != Next::Array) reader.fail_invalid_type("a sequence");
  out.clear();
  for (auto items = reader.begin_array(); items.next();) read_into(reader, out.emplace_back());
}

// Maps take objects; a repeated key keeps its last value.
template <typename R, typename V>
void read_into(R& reader, std::unordered_map<std::string, V>& out) {
  if (reader.peek() != Next::Object) reader.fail_invalid_type("a map");
  out.clear();
  auto members = reader.begin_object();
  while (auto key = members.next()) read_into(reader, out[std::string(*key)]);
}

// `null` means absent; anything else must fit the inner kind.
template <typename R, typename T>
void read_into(R& reader, std::optional<T>& out) {
  if (reader.peek() == Next::Null) {
    reader.read_null();
    out.reset();
    return;
  }
  read_into(reader, out.emplace());
}

// ---- Whole structs -------------------------------------------------------------

// Reads field `index` of a struct; one table per struct and reader.
template <typename Struct, typename R>
inline constexpr auto kFieldReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<void (*)(R&, Struct&), sizeof...(I)>{
      [](R& reader, Struct& out) { read_into(reader, out.*(std::get<I>(Schema<Struct>::fields).member)); }...};
}(std::make_index_sequence<kFieldCount<Struct>>{});

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// Senders list the fields in declaration order, so the field after the
// last one matched is tried first.
template <typename Struct>
std::size_t find_field(std::string_view key, std::size_t hint) {
  const auto& names = kFieldNames<Struct>;
  if (hint < names.size() && names[hint] == key) return hint;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return kNoField;
}

template <typename Struct, typename R>
void read_object_form(R& reader, Struct& out) {
  static_assert(kFieldCount<Struct> <= 64, "fields seen are kept in one 64-bit mask");
  const auto& names = kFieldNames<Struct>;
  std::uint64_t seen = 0;
  std::size_t hint = 0;
  auto members = reader.begin_object();
  while (auto key = members.next()) {
    const std::size_t index = find_field<Struct>(*key, hint);
    if (index == kNoField) {
      reader.skip_value();
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) reader.fail(common::format("duplicate field `{}`", names[index]));
    seen |= bit;
    kFieldReaders<Struct, R>[index](reader, out);
    hint = index + 1;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (kFieldPresence<Struct>[i] == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
      reader.fail(common::format("missing field `{}`", names[i]));
    }
  }
}

// The field values in declaration order; the fields after the minimum
// length keep their defaults when the array ends early.
template <typename Struct, typename R>
void read_array_form(R& reader, Struct& out) {
  constexpr std::size_t kFields = kFieldCount<Struct>;
  auto items = reader.begin_array();
  for (std::size_t count = 0; count < kFields; ++count) {
    if (!items.next()) {
      if (count < Schema<Struct>::min_array_length) {
        reader.fail(common::format("invalid length {}, expected {} with {} elements", count,
                                   Schema<Struct>::expecting, kFields));
      }
      return;
    }
    kFieldReaders<Struct, R>[count](reader, out);
  }
  if (items.next()) fail_too_many_values(reader, Schema<Struct>::expecting, kFields);
}

// A struct is an object of its fields, or the array of their values.
template <typename Struct, typename R>
void read_struct(R& reader, Struct& out) {
  switch (reader.peek()) {
    case Next::Object: read_object_form(reader, out); return;
    case Next::Array: read_array_form(reader, out); return;
    default: reader.fail_invalid_type(Schema<Struct>::expecting);
  }
}

template <typename R>
void read_into(R& reader, ImageData& out) {
  read_struct(reader, out);
}

template <typename R>
void read_into(R& reader, GuardResultData& out) {
  read_struct(reader, out);
}

}  // namespace kiv::cycle_record::schema
