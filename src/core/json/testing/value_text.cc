/*
 * Spells a value tree as compact JSON by visiting its variant with AppendValue, which recurses
 * through append_value for array elements and object members, and parses a whole text into a tree
 * by handing read_value to read_text. Strings go through the writer's append_string and floats
 * through write_float, so the texts the tests compare share the writer's escapes and float
 * spelling.
 */
#include "json/testing/value_text.h"

#include <charconv>
#include <variant>

#include "json/number_text.h"
#include "json/reader.h"
#include "json/value_reader.h"
#include "json/writer.h"

namespace kiv::json {
namespace {

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // Twenty-four bytes hold any 64-bit integer in decimal: at most twenty digits plus a sign.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

struct AppendValue {
  std::string& out;
  void operator()(std::nullptr_t) const { out.append("null"); }
  void operator()(bool value) const { out.append(value ? "true" : "false"); }
  void operator()(std::uint64_t value) const { append_integer(out, value); }
  void operator()(std::int64_t value) const { append_integer(out, value); }
  void operator()(double value) const { append_float(out, value); }
  void operator()(const std::string& text) const { append_string(out, text); }
  void operator()(const Array& items) const {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      append_value(out, items[i]);
    }
    out.push_back(']');
  }
  void operator()(const Object& members) const {
    out.push_back('{');
    bool first = true;
    // Members come out in the order the Object iterates them; nothing is sorted here.
    for (const auto& [key, member] : members) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, key);
      out.push_back(':');
      append_value(out, member);
    }
    out.push_back('}');
  }
};

}  // namespace

common::Result<Value> parse(std::string_view text) { return read_text(text, [](Reader& reader) { return read_value(reader); }); }

void append_value(std::string& out, const Value& value) { std::visit(AppendValue{out}, value.data); }

std::string to_text(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

void append_float(std::string& out, double value) {
  char text[kFloatTextCapacity];
  out.append(text, write_float(text, value));
}

}  // namespace kiv::json
