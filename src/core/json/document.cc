/*
 * Builds and reads the flat tables behind Document. Builder appends one Entry per value and keeps
 * element indices and members on pending stacks until their container closes. It then moves them
 * into elements_ or members_, sorting members and de-duplicating them by key, and sums the
 * container's compact JSON length from its children. TextReading drives a Reader recursively into
 * a Builder, so Document::read adds values in the text's order. Node accessors index those tables,
 * and write_json walks them recursively, copying each stored spelling. json_size must match
 * write_json's output exactly, because append_json sizes its string before writing.
 */
#include "json/document.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>

#include "json/reader.h"
#include "json/text_copy.h"
#include "json/writer.h"

namespace kiv::json {

// A request larger than a block gets a block of its own size, so the following reserve always has
// room. The rest of the current block is abandoned, and older blocks stay in blocks_, so earlier
// views into them stay valid.
void detail::TextArena::add_block(std::size_t size) {
  const std::size_t block = std::max(kBlockSize, size);
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
  next_ = blocks_.back().get();
  end_ = next_ + block;
}

// Uses the same reserve-then-commit pair as the number writers, so stored text and spelled numbers
// share blocks.
std::string_view detail::TextArena::store(std::string_view text) {
  char* at = reserve(text.size());
  std::memcpy(at, text.data(), text.size());
  return commit(at, at + text.size());
}

// ---- Building ----------------------------------------------------------------

Document::Builder::Builder(std::size_t values) {
  // Every value is one entry, while only some values are elements or members, so those two tables
  // get a third of the hint each.
  document_.entries_.reserve(values);
  document_.members_.reserve(values / 3 + 1);
  document_.elements_.reserve(values / 3 + 1);
  // Room for the containers records usually nest, so the stacks rarely grow.
  pending_elements_.reserve(64);
  pending_members_.reserve(64);
  order_.reserve(64);
}

// Entries are built where they are stored: a temporary struct copied in
// would cost a store-forwarding stall per value.
Document::Entry& Document::Builder::add_entry(Kind kind) {
  // Indices are 32-bit, so the count stops at 2^32 - 1 entries. The check comes before
  // emplace_back, so a throw leaves the tables unchanged.
  if (document_.entries_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("JSON document too large");
  }
  Entry& entry = document_.entries_.emplace_back();
  entry.kind = kind;
  return entry;
}

Document::Builder::Index Document::Builder::last_entry() const {
  // Valid only right after add_entry, which is how every caller uses it.
  return static_cast<Index>(document_.entries_.size() - 1);
}

Document::Builder::Index Document::Builder::add_scalar(Kind kind, std::string_view json) {
  Entry& entry = add_entry(kind);
  entry.json = json;
  entry.json_size = json.size();
  return last_entry();
}

Document::Builder::Index Document::Builder::add_null() { return add_scalar(Kind::Null, "null"); }

Document::Builder::Index Document::Builder::add_bool(bool value) {
  return add_scalar(Kind::Bool, value ? "true" : "false");
}

Document::Builder::Index Document::Builder::add_unsigned(std::uint64_t value) {
  // digits10 + 1 is 20 bytes, enough for 18446744073709551615. commit keeps only what to_chars
  // wrote; for example, 42 keeps 2 bytes and leaves 18 for the next reserve.
  char* text = document_.arena_.reserve(std::numeric_limits<std::uint64_t>::digits10 + 1);
  const Index index = add_scalar(Kind::Unsigned, document_.arena_.commit(text, std::to_chars(text, text + 20, value).ptr));
  document_.entries_.back().integer = value;
  return index;
}

Document::Builder::Index Document::Builder::add_negative(std::int64_t value) {
  // digits10 + 2 is 20 bytes: the 19 digits of the most negative value plus its sign.
  char* text = document_.arena_.reserve(std::numeric_limits<std::int64_t>::digits10 + 2);
  const Index index = add_scalar(Kind::Negative, document_.arena_.commit(text, std::to_chars(text, text + 20, value).ptr));
  // The value is kept as a bit pattern, and signed_value casts it back. Example: -5 is stored as
  // 2^64 - 5.
  document_.entries_.back().integer = static_cast<std::uint64_t>(value);
  return index;
}

Document::Builder::Index Document::Builder::add_float(double value) {
  char* text = document_.arena_.reserve(kFloatTextCapacity);
  return add_scalar(Kind::Float, document_.arena_.commit(text, write_float(text, value)));
}

// Integers keep the literal exactly as read, which is a view into the source. Floats are respelled
// into the arena, so their JSON follows the writer's spelling, not the source's. Only the integer
// forms reach the assignment of integer below; the Float case returns early.
Document::Builder::Index Document::Builder::add_number(const Number& number) {
  switch (number.form) {
    case Number::Form::Unsigned: add_scalar(Kind::Unsigned, number.literal); break;
    case Number::Form::Negative: add_scalar(Kind::Negative, number.literal); break;
    case Number::Form::Float: {
      char* text = document_.arena_.reserve(kFloatTextCapacity);
      return add_scalar(Kind::Float, document_.arena_.commit(text, number.write_json(text)));
    }
  }
  document_.entries_.back().integer =
      number.form == Number::Form::Unsigned ? number.unsigned_value : static_cast<std::uint64_t>(number.negative_value);
  return last_entry();
}

Document::Builder::Index Document::Builder::add_string(Text text) {
  Entry& entry = add_entry(Kind::String);
  entry.text = text.text;
  entry.json = text.json;
  entry.json_size = text.json.size();
  return last_entry();
}

Document::Builder::Text Document::Builder::stored_text(std::string_view text) {
  detail::TextArena& arena = document_.arena_;
  if (!needs_escapes(text)) {
    // One copy serves both: the text is its JSON without the quotes.
    char* at = arena.reserve(text.size() + 2);
    at[0] = '"';
    std::memcpy(at + 1, text.data(), text.size());
    at[text.size() + 1] = '"';
    const std::string_view json = arena.commit(at, at + text.size() + 2);
    return {json.substr(1, text.size()), json};
  }
  // When escaping is needed the text is stored twice: once decoded, and once as the escaped JSON
  // built in a temporary string and then copied in.
  const std::string_view stored = arena.store(text);
  std::string escaped;
  append_string(escaped, stored);
  return {stored, arena.store(escaped)};
}

void Document::Builder::add_member(Text key, Index value) {
  Member& member = pending_members_.emplace_back();
  member.key = Key(key.text);
  member.key_json = key.json;
  member.value = value;
}

Document::Builder::Index Document::Builder::add_container(Kind kind, std::uint32_t size, std::uint32_t first,
                                                          std::size_t json_size) {
  Entry& entry = add_entry(kind);
  entry.size = size;
  entry.first = first;
  entry.json_size = json_size;
  return last_entry();
}

Document::Builder::Index Document::Builder::close_array(Mark mark) {
  auto& elements = document_.elements_;
  const auto first = static_cast<std::uint32_t>(elements.size());
  // Containers nested in this one were closed earlier and already removed their indices, so only
  // this array's direct children lie above the mark. They end up contiguous in elements_ from
  // first.
  elements.insert(elements.end(), pending_elements_.begin() + static_cast<std::ptrdiff_t>(mark.elements),
                  pending_elements_.end());
  const auto size = static_cast<std::uint32_t>(pending_elements_.size() - mark.elements);
  pending_elements_.resize(mark.elements);
  // An array of n elements needs two brackets and n - 1 commas. Example: [1,22] is 3 + 1 + 2 = 6
  // bytes.
  std::size_t json_size = size > 0 ? 1 + size : 2;  // brackets and commas
  for (std::uint32_t i = 0; i < size; ++i) json_size += document_.entries_[elements[first + i]].json_size;
  return add_container(Kind::Array, size, first, json_size);
}

Document::Builder::Index Document::Builder::close_object(Mark mark) {
  const std::span<const Member> added(pending_members_.data() + mark.members, pending_members_.size() - mark.members);
  auto less = [&](std::uint32_t a, std::uint32_t b) { return added[a].key < added[b].key; };
  // Positions are sorted rather than members, and equal keys keep the order they were added in.
  // The dedup loop below relies on that order.
  detail::order_positions(order_, added.size(), less);  // ties in the order added
  auto& sorted = document_.members_;
  const auto first = static_cast<std::uint32_t>(sorted.size());
  for (std::size_t i = 0; i < order_.size(); ++i) {
    // Of equal keys the one added last comes last, and it alone is kept.
    if (i + 1 < order_.size() && !less(order_[i], order_[i + 1])) continue;
    sorted.push_back(added[order_[i]]);
  }
  const auto size = static_cast<std::uint32_t>(sorted.size() - first);
  pending_members_.resize(mark.members);
  std::size_t json_size = size > 0 ? 1 + size : 2;  // braces and commas
  for (std::uint32_t i = 0; i < size; ++i) {
    const Member& member = sorted[first + i];
    // Each member adds its quoted key, a colon and its value's length, on top of the braces and
    // commas counted above.
    json_size += member.key_json.size() + 1 + document_.entries_[member.value].json_size;
  }
  return add_container(Kind::Object, size, first, json_size);
}

Document Document::Builder::finish(Index root) && {
  document_.root_ = root;
  return std::move(document_);
}

// ---- Reading text ----------------------------------------------------------------

namespace {

// Walks the reader's values into a builder.
class TextReading {
 public:
  TextReading(Document::Builder& builder, Reader& reader) : builder_(builder), reader_(reader) {}

  // Each container takes a mark before reading its children and closes after them, so nested
  // containers finish first and leave only the direct children above the mark.
  Document::Builder::Index value(Reader::Next next) {
    switch (next) {
      case Reader::Next::Null: reader_.read_null(); return builder_.add_null();
      case Reader::Next::True:
      case Reader::Next::False: return builder_.add_bool(reader_.read_bool());
      case Reader::Next::Number: return builder_.add_number(reader_.read_number());
      case Reader::Next::String: return builder_.add_string(text(reader_.read_string()));
      case Reader::Next::Array: {
        const auto mark = builder_.open();
        for (auto items = reader_.begin_array(); items.next();) builder_.add_element(value(reader_.peek()));
        return builder_.close_array(mark);
      }
      case Reader::Next::Object: {
        const auto mark = builder_.open();
        auto members = reader_.begin_object();
        while (auto key = members.next()) {
          const Document::Builder::Text name = text(*key);  // before the value reuses the reader's scratch
          builder_.add_member(name, value(reader_.peek()));
        }
        return builder_.close_object(mark);
      }
    }
    throw std::logic_error("unreachable value kind");
  }

 private:
  // A string's compact JSON is its source span unless it held escapes.
  Document::Builder::Text text(std::string_view read) {
    // Escaped strings come back decoded in the reader's scratch buffer and must be copied. Others
    // are views into the source, and the quotes just around them form their JSON.
    return reader_.last_string_escaped() ? builder_.stored_text(read) : Document::Builder::source_text(read);
  }

  Document::Builder& builder_;
  Reader& reader_;
};

}  // namespace

common::Result<Document> Document::read(std::string_view text) {
  // A rough count of values from the text, so the tables rarely grow.
  Builder builder(text.size() / 8 + 1);
  auto root = read_text(text, [&](Reader& reader) { return TextReading(builder, reader).value(reader.peek()); });
  // On a reader error the partly built builder is discarded along with its arena.
  if (!root.ok()) return common::fail(std::move(root).take_error());
  return std::move(builder).finish(*root);
}

// ---- Nodes ----------------------------------------------------------------------

std::optional<std::uint64_t> Document::Node::unsigned_value() const {
  if (kind() != Kind::Unsigned) return std::nullopt;
  return entry().integer;
}

std::optional<std::int64_t> Document::Node::signed_value() const {
  // A Negative entry holds its two's complement, so the cast gives back the negative value.
  if (kind() == Kind::Negative) return static_cast<std::int64_t>(entry().integer);
  // Unsigned values above the signed maximum, such as 2^63, give none.
  if (kind() == Kind::Unsigned && entry().integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(entry().integer);
  }
  return std::nullopt;
}

Document::Node Document::Node::element(std::size_t index) const {
  if (!is_array() || index >= entry().size) throw std::out_of_range("no such array element");
  return Node(document_, document_->elements_[entry().first + index]);
}

std::string_view Document::Node::member_key(std::size_t index) const {
  if (!is_object() || index >= entry().size) throw std::out_of_range("no such object member");
  return document_->members_[entry().first + index].key.name;
}

std::string_view Document::Node::member_key_json(std::size_t index) const {
  if (!is_object() || index >= entry().size) throw std::out_of_range("no such object member");
  return document_->members_[entry().first + index].key_json;
}

Document::Node Document::Node::member_value(std::size_t index) const {
  if (!is_object() || index >= entry().size) throw std::out_of_range("no such object member");
  return Node(document_, document_->members_[entry().first + index].value);
}

std::optional<Document::Node> Document::Node::find(Key key, std::uint32_t& cursor) const {
  if (!is_object()) return std::nullopt;
  const Member* const begin = document_->members_.data() + entry().first;
  const Member* const end = begin + entry().size;
  // The cursor is clamped to the member count. If the member just before it has a key not below
  // the wanted one, the key cannot lie at or after the cursor, so the search restarts at the
  // front. Example: with members a, b, c, d and cursor 2, looking up c scans from c, while looking
  // up a or b restarts at 0.
  const Member* found = begin + std::min<std::uint32_t>(cursor, entry().size);
  if (found != begin && !(found[-1].key < key)) found = begin;  // the key lies before the cursor
  if (end - found <= 32) {
    // Few members, the usual case: a scan branches predictably, where a
    // binary search would not.
    while (found != end && found->key < key) ++found;
  } else {
    found = std::lower_bound(found, end, key, [](const Member& member, const Key& k) { return member.key < k; });
  }
  const bool hit = found != end && found->key == key;
  // A hit moves the cursor one past the member found. A miss leaves it at the insertion point,
  // where a larger key's search can begin.
  cursor = static_cast<std::uint32_t>(found - begin) + (hit ? 1 : 0);
  if (!hit) return std::nullopt;
  return Node(document_, found->value);
}

void Document::Node::append_json(std::string& out) const {
  const std::size_t size = out.size();
  // The string is resized first and then written in place, which is correct only because json_size
  // counts exactly the bytes write_json emits.
  out.resize(size + json_size());
  write_json(out.data() + size);
}

// Containers recurse into their children, and scalars copy their stored JSON. Objects are written
// from members_, so they come out sorted by key and without repeated keys.
char* Document::write_json(char* out, std::uint32_t index) const {
  const Entry& entry = entries_[index];
  auto copy = [&out](std::string_view text) { detail::copy_text(out, text); };
  switch (entry.kind) {
    case Kind::Array:
      *out++ = '[';
      for (std::uint32_t i = 0; i < entry.size; ++i) {
        if (i) *out++ = ',';
        out = write_json(out, elements_[entry.first + i]);
      }
      *out++ = ']';
      return out;
    case Kind::Object:
      *out++ = '{';
      for (std::uint32_t i = 0; i < entry.size; ++i) {
        const Member& member = members_[entry.first + i];
        if (i) *out++ = ',';
        copy(member.key_json);
        *out++ = ':';
        out = write_json(out, member.value);
      }
      *out++ = '}';
      return out;
    default: copy(entry.json); return out;
  }
}

}  // namespace kiv::json
