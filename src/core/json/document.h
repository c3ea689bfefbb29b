// Read-only JSON value tree, for copying values into new JSON texts.
//
// It holds the model of parse(): null, booleans, the three number forms,
// text, arrays, and objects whose members are sorted by key in byte order,
// a repeated key keeping its last value. What it adds is every scalar's
// compact JSON as the writer spells it, settled once when the value is
// added: so writing a subtree is mostly copying, and nothing is allocated
// per value.
//
// A document is read from JSON text (read(), by the same rules as parse(),
// with the same refusals and positions), or built value by value from
// another source (Builder). One read from text keeps spans of it: integers,
// and strings without escapes, are already in the writer's spelling there.
// Such a text must outlive its document, and a Node its document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/key_order.h"
#include "json/number_text.h"

namespace kiv::json {

namespace detail {
// Stable storage for the few texts that are not spans of the source:
// decoded strings with escapes, spelled floats.
class TextArena {
 public:
  std::string_view store(std::string_view text);
  // Room for `size` bytes, to be written at once and kept with commit().
  char* reserve(std::size_t size) {
    if (size > static_cast<std::size_t>(end_ - next_)) add_block(size);
    return next_;
  }
  std::string_view commit(char* begin, const char* end) {
    next_ = begin + (end - begin);
    return {begin, static_cast<std::size_t>(end - begin)};
  }

 private:
  static constexpr std::size_t kBlockSize = 4096;
  void add_block(std::size_t size);

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};
}  // namespace detail

class Document {
  struct Entry;

 public:
  class Builder;
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

  class Node {
   public:
    Kind kind() const { return entry().kind; }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_number() const { return kind() == Kind::Unsigned || kind() == Kind::Negative || kind() == Kind::Float; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_string() const { return kind() == Kind::String; }

    // The number of an Unsigned node.
    std::optional<std::uint64_t> unsigned_value() const;
    // The number of an integer node that fits a signed 64-bit integer.
    std::optional<std::int64_t> signed_value() const;
    // The decoded text of a String node (empty for other kinds).
    std::string_view text() const { return entry().text; }

    // Elements of an array, members of an object; 0 for scalars.
    std::size_t size() const { return is_array() || is_object() ? entry().size : 0; }
    Node element(std::size_t index) const;
    // Members in key order: the key, its compact JSON (quoted) and the value.
    std::string_view member_key(std::size_t index) const;
    std::string_view member_key_json(std::size_t index) const;
    Node member_value(std::size_t index) const;
    // The member of an object under `key`; none for absent keys and for
    // nodes that are not objects.
    std::optional<Node> find(Key key) const {
      std::uint32_t from = 0;
      return find(key, from);
    }
    // The same, for lookups that mostly come in ascending key order: the
    // search starts at `cursor` when the key lies beyond it, and leaves it
    // just past the key (or where the key would be).
    std::optional<Node> find(Key key, std::uint32_t& cursor) const;

    // Compact JSON of the subtree, members in key order; its length is
    // known up front, so callers can size their buffer once.
    std::size_t json_size() const { return entry().json_size; }
    void append_json(std::string& out) const;
    // Writes json_size() bytes at `out` and gives the end.
    char* write_json(char* out) const { return document_->write_json(out, index_); }

   private:
    friend class Document;
    Node(const Document* document, std::uint32_t index) : document_(document), index_(index) {}
    const Entry& entry() const { return document_->entries_[index_]; }

    const Document* document_;
    std::uint32_t index_;
  };

  // One JSON value filling the whole text, or the reader's error message
  // with its position.
  static common::Result<Document> read(std::string_view text);

  Node root() const { return Node(this, root_); }

 private:
  friend class Builder;

  struct Entry {
    Kind kind = Kind::Null;
    std::uint32_t size = 0;   // arrays and objects: elements or members
    std::uint32_t first = 0;  // their first index in elements_ or members_
    std::string_view json;    // scalars: compact JSON
    std::string_view text;    // strings: decoded text
    std::uint64_t integer = 0;  // Unsigned: the value; Negative: its two's complement
    std::size_t json_size = 0;  // length of the subtree's compact JSON
  };
  struct Member {
    Key key;                    // decoded
    std::string_view key_json;  // compact JSON, quotes included
    std::uint32_t value = 0;
  };

  Document() = default;
  char* write_json(char* out, std::uint32_t index) const;

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> elements_;  // each array's elements, in order
  std::vector<Member> members_;          // each object's members, sorted by key
  detail::TextArena arena_;
  std::uint32_t root_ = 0;
};

// Builds a document bottom up: every value added gives its index, and a
// container takes the values added to it since it was opened (so containers
// nest as the values' source does).
//
//   Document::Builder builder;
//   const auto object = builder.open();
//   builder.add_member(builder.stored_text("a"), builder.add_unsigned(1));
//   Document document = std::move(builder).finish(builder.close_object(object));
//
// Text comes in as a Text: decoded, and as compact JSON. stored_text copies
// it into the document; a text the document is read from may instead be
// viewed where it stands (source_text).
class Document::Builder {
 public:
  using Index = std::uint32_t;
  struct Text {
    std::string_view text;  // decoded
    std::string_view json;  // compact JSON, quotes included
  };
  // Where the values of a container being built begin.
  struct Mark {
    std::size_t elements = 0;
    std::size_t members = 0;
  };

  // `values`: room made up front for that many values (a hint).
  explicit Builder(std::size_t values = 0);

  Index add_null();
  Index add_bool(bool value);
  Index add_unsigned(std::uint64_t value);
  Index add_negative(std::int64_t value);  // below zero
  Index add_float(double value);           // finite, spelled by the writer's rule
  // As read from text: integers keep the literal, whose text must outlive
  // the document; floats are spelled by the writer's rule.
  Index add_number(const Number& number);
  Index add_string(Text text);

  // `text` copied into the document.
  Text stored_text(std::string_view text);
  // A string of a source text that had no escapes there, viewed in place:
  // the quotes around it are its JSON.
  static Text source_text(std::string_view text) { return {text, {text.data() - 1, text.size() + 2}}; }

  Mark open() const { return {pending_elements_.size(), pending_members_.size()}; }
  void add_element(Index value) { pending_elements_.push_back(value); }
  void add_member(Text key, Index value);
  // The container of everything added since `mark`.
  Index close_array(Mark mark);
  Index close_object(Mark mark);

  // The document whose root is `root`; the builder is spent.
  Document finish(Index root) &&;

 private:
  Entry& add_entry(Kind kind);
  Index last_entry() const;
  Index add_scalar(Kind kind, std::string_view json);
  Index add_container(Kind kind, std::uint32_t size, std::uint32_t first, std::size_t json_size);

  Document document_;
  std::vector<Index> pending_elements_;
  std::vector<Member> pending_members_;
  std::vector<std::uint32_t> order_;  // positions of an object's members in key order
};

}  // namespace kiv::json
