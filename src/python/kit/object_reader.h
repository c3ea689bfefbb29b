// Python objects read through json::Reader's pull interface, for the typed
// readers of the record model (cycle_record/record_reading.h): a value reads
// as the JSON text of json.dumps(value) would, read as asdict also through
// dataclass instances (value_kinds.h). Plain values are read natively; any
// other value is handed to Python first, as json.loads(json.dumps(value)),
// and what comes back is read instead.
//
// Refusals name where the value sits in the record ("guard_results[2].layer";
// the empty path is the record itself) and word what was found and what
// was expected as the JSON reader does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/number_text.h"
#include "json/reader.h"
#include "kit/python.h"
#include "kit/ref.h"
#include "kit/value_kinds.h"

namespace kiv::python {

// A number as the JSON reader's forms hold it.
struct ObjectNumber {
  json::Number::Form form = json::Number::Form::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double value = 0.0;  // Form::Float
  double float_value() const { return value; }
};
std::string describe(const ObjectNumber& number);

class ObjectReader {
 public:
  using Next = json::Reader::Next;

  // A refusal: what was wrong and where. With `python_cause`, the Python
  // exception behind it (raised by json.dumps) is still set.
  struct Refusal {
    std::string path;
    std::string message;
    bool python_cause = false;
  };
  // Read as asdict, a value that only dataclasses.asdict can decide: the
  // caller reads asdict(record) as json_dumps instead.
  struct NeedsAsdict {};

  class ArrayItems {
   public:
    bool next() { return reader_->next_element(); }

   private:
    friend class ObjectReader;
    explicit ArrayItems(ObjectReader& reader) : reader_(&reader) {}
    ObjectReader* reader_;
  };

  class ObjectMembers {
   public:
    std::optional<std::string_view> next() { return reader_->next_member(); }

   private:
    friend class ObjectReader;
    explicit ObjectMembers(ObjectReader& reader) : reader_(&reader) {}
    ObjectReader* reader_;
  };

  // `root` must outlive the reader.
  ObjectReader(PyObject* root, ReadAs read_as);
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  Next peek();
  void read_null();
  bool read_bool();
  ObjectNumber read_number();
  std::string_view read_string();  // valid until the next read
  ArrayItems begin_array();
  ObjectMembers begin_object();
  // Checks the value as reading it would, and drops it.
  void skip_value();

  [[noreturn]] void fail_invalid_type(std::string_view expected);
  [[noreturn]] void fail_invalid_type(std::string_view found, std::string_view expected);
  [[noreturn]] void fail_invalid_value(std::string_view found, std::string_view expected);
  [[noreturn]] void fail(std::string message) const;
  // The array form of a struct with more values than its fields.
  [[noreturn]] void fail_too_many_values(std::string_view expecting, std::size_t fields) const;

 private:
  // An open container, and its value being read.
  struct Frame {
    enum class Kind : std::uint8_t { Sequence, Dict, Dataclass } kind;
    Ref container;
    Py_ssize_t index = -1;   // the element or field being read
    Py_ssize_t position = 0;  // PyDict_Next's
    Py_ssize_t dict_size = 0;
    const std::vector<DataclassFields::Name>* fields = nullptr;
    Ref key;
    std::string_view key_text;
    Ref value;  // the value being read, or what Python made of it
    // A dict's members still to come, taken before Python code first ran
    // while it was open; read from here from then on.
    std::optional<std::vector<std::pair<Ref, Ref>>> rest;
    std::size_t rest_next = 0;
  };

  // The next value, looked at once: its kind, and for scalars what reading
  // needs of it.
  struct Pending {
    PyObject* object = nullptr;
    bool examined = false;
    ValueKind kind = ValueKind::Null;
    std::string_view text;  // String
    Integer integer{};      // Integer
    double number = 0.0;    // Float
  };

  void examine();
  void keep_rest_of_open_dicts();
  Ref& pending_owner();
  void set_pending(PyObject* object);
  void consume() { pending_ = Pending{}; }
  void open(Frame::Kind kind, const std::vector<DataclassFields::Name>* fields);
  bool next_element();
  std::optional<std::string_view> next_member();
  // Where the pending value sits; of the first `frames` frames only.
  std::string path() const;
  std::string path_of(std::size_t frames) const;

  ReadAs read_as_;
  Ref root_;  // the root, or what Python made of it
  std::vector<Frame> frames_;
  Pending pending_;
  DataclassFields fields_;
};

// JSON text's wording for the same refusal is "trailing characters"; a
// sequence has no characters after it.
[[noreturn]] inline void fail_too_many_values(ObjectReader& reader, std::string_view expecting, std::size_t fields) {
  reader.fail_too_many_values(expecting, fields);
}

}  // namespace kiv::python
