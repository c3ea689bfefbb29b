#include "json/value_reader.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kiv::json {
namespace {

Value number_value(const Number& number) {
  switch (number.form) {
    case Number::Form::Unsigned: return Value(number.unsigned_value);
    case Number::Form::Negative: return Value(number.negative_value);
    case Number::Form::Float: break;
  }
  return Value(number.float_value());
}

// Elements and members of every open container wait on one stack each, so
// nested containers share the storage and each takes an exact-size range
// of it when it closes.
struct TreeStacks {
  // What small trees need stays between trees; more is given back.
  static constexpr std::size_t kKept = 64;

  std::vector<Value> elements;
  std::vector<Object::Member> members;

  // Empty again after a tree, also one whose reading was refused midway.
  void reset() {
    elements.clear();
    members.clear();
    if (elements.capacity() > kKept) std::vector<Value>().swap(elements);
    if (members.capacity() > kKept) std::vector<Object::Member>().swap(members);
  }
};

// Kept per thread: a record holds a tree per guard result, mostly small
// ones, and reading each must not allocate the stacks anew.
thread_local TreeStacks t_stacks;

class TreeBuilder {
 public:
  TreeBuilder(Reader& reader, TreeStacks& stacks) : reader_(reader), stacks_(stacks) {}
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  ~TreeBuilder() { stacks_.reset(); }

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

  Reader& reader_;
  TreeStacks& stacks_;
};

}  // namespace

Value read_value(Reader& reader) {
  TreeBuilder builder(reader, t_stacks);
  return builder.value(reader.peek());
}

}  // namespace kiv::json
