// Reading any JSON value as a tree (value.h) from a pull reader: for the
// record fields that hold arbitrary JSON. The reader is json::Reader over
// text, or any reader with its interface (see cycle_record/record_reading.h).
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "json/number_text.h"
#include "json/reader.h"
#include "json/value.h"

namespace kiv::json {

namespace detail {

// Elements and members of every open container wait on one stack each, so
// nested containers share the storage and each takes an exact-size range
// of it when it closes.
struct TreeStacks {
  // What small trees need stays between trees; more is given back.
  static constexpr std::size_t kKept = 64;

  std::vector<Value> elements;
  std::vector<Object::Member> members;
};

// Kept per thread: a record holds a tree per guard result, mostly small
// ones, and reading each must not allocate the stacks anew.
TreeStacks& tree_stacks();

template <typename N>
Value number_value(const N& number) {
  switch (number.form) {
    case Number::Form::Unsigned: return Value(number.unsigned_value);
    case Number::Form::Negative: return Value(number.negative_value);
    case Number::Form::Float: break;
  }
  return Value(number.float_value());
}

template <typename R>
class TreeBuilder {
 public:
  TreeBuilder(R& reader, TreeStacks& stacks)
      : reader_(reader), stacks_(stacks), elements_base_(stacks.elements.size()), members_base_(stacks.members.size()) {}
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  // Back to where it started, also after a refusal midway. A reader may run
  // code that reads another tree meanwhile (the binding's may run Python),
  // so only the outermost tree gives the stacks' storage back.
  ~TreeBuilder() {
    stacks_.elements.resize(elements_base_);
    stacks_.members.resize(members_base_);
    if (elements_base_ == 0 && stacks_.elements.capacity() > TreeStacks::kKept) std::vector<Value>().swap(stacks_.elements);
    if (members_base_ == 0 && stacks_.members.capacity() > TreeStacks::kKept) {
      std::vector<Object::Member>().swap(stacks_.members);
    }
  }

  Value value(Reader::Next next) {
    switch (next) {
      case Reader::Next::Null: reader_.read_null(); return Value();
      case Reader::Next::True:
      case Reader::Next::False: return Value(reader_.read_bool());
      case Reader::Next::Number: return number_value(reader_.read_number());
      case Reader::Next::String: return Value(std::string(reader_.read_string()));
      case Reader::Next::Array: return array();
      case Reader::Next::Object: return object();
    }
    return Value();
  }

 private:
  Value array() {
    auto& elements = stacks_.elements;
    const std::size_t base = elements.size();
    for (auto items = reader_.begin_array(); items.next();) {
      Value element = value(reader_.peek());
      elements.push_back(std::move(element));
    }
    const auto begin = elements.begin() + static_cast<std::ptrdiff_t>(base);
    Array array(std::make_move_iterator(begin), std::make_move_iterator(elements.end()));
    elements.erase(begin, elements.end());
    return Value(std::move(array));
  }

  Value object() {
    auto& members = stacks_.members;
    const std::size_t base = members.size();
    auto cursor = reader_.begin_object();
    while (auto key = cursor.next()) {
      std::string name(*key);  // the key's view ends with the next read
      Value member = value(reader_.peek());
      members.emplace_back(std::move(name), std::move(member));
    }
    const auto begin = members.begin() + static_cast<std::ptrdiff_t>(base);
    Object object = Object::from_member_range(begin, members.end());
    members.erase(begin, members.end());
    return Value(std::move(object));
  }

  R& reader_;
  TreeStacks& stacks_;
  const std::size_t elements_base_;
  const std::size_t members_base_;
};

}  // namespace detail

// The next value of `reader`, whole, by the reader's rules and refusals.
template <typename R>
Value read_value(R& reader) {
  detail::TreeBuilder<R> builder(reader, detail::tree_stacks());
  return builder.value(reader.peek());
}

}  // namespace kiv::json
