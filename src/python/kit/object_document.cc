/*
 * Builds a json::Document from a Python record by a recursive walk that classifies each object
 * with kind_of and appends it to a builder. Each call returns the builder index of the value it
 * added, so a container collects its children between an open mark and a close. Any value that
 * cannot be settled natively yields kGivenUp, which every container passes straight up, so a
 * single such value abandons the whole document.
 */
#include "kit/object_document.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "json/reader.h"
#include "kit/errors.h"

namespace kiv::python {
namespace {

using Index = json::Document::Builder::Index;

// Not a value of the walk's: the whole walk is given up.
constexpr Index kGivenUp = std::numeric_limits<Index>::max();

class DocumentWalk {
 public:
  explicit DocumentWalk(ReadAs read_as) : builder_(kTypicalValues), read_as_(read_as) {}

  // builder_ is moved out by finish, so a walk yields one document; document_of makes a fresh walk
  // per record.
  std::optional<json::Document> document(PyObject* record) {
    const Index root = value(record, 0);
    if (root == kGivenUp) return std::nullopt;
    return std::move(builder_).finish(root);
  }

 private:
  // A realistic record holds a few hundred values.
  static constexpr std::size_t kTypicalValues = 512;

  // `depth`: the nesting level of the value's container, the record's own
  // object being the first.
  Index value(PyObject* object, unsigned depth) {
    // The record starts at depth 0, and a container opens only while depth is below
    // json::kMaxDepth, so a list holding itself recurses until that limit and is then given up
    // instead of looping forever.
    switch (kind_of(object, read_as_)) {
      case ValueKind::Null: return builder_.add_null();
      case ValueKind::True: return builder_.add_bool(true);
      case ValueKind::False: return builder_.add_bool(false);
      case ValueKind::Integer: {
        const Integer integer = integer_of(object);
        switch (integer.form) {
          case Integer::Form::Unsigned: return builder_.add_unsigned(integer.unsigned_value);
          case Integer::Form::Negative: return builder_.add_negative(integer.negative_value);
          case Integer::Form::Beyond64Bits: return kGivenUp;
        }
        // Reached only for a form value outside the listed enumerators.
        return kGivenUp;
      }
      case ValueKind::Float: {
        const double number = PyFloat_AsDouble(object);
        // NaN and infinities have no JSON text, so what they become is left to Python.
        return std::isfinite(number) ? builder_.add_float(number) : kGivenUp;
      }
      case ValueKind::String: {
        const std::optional<std::string_view> text = utf8_of(object);
        // utf8_of gives nothing for a str with a lone surrogate.
        return text ? builder_.add_string(builder_.stored_text(*text)) : kGivenUp;
      }
      case ValueKind::List:
      case ValueKind::Tuple: return depth < json::kMaxDepth ? sequence(object, depth + 1) : kGivenUp;
      case ValueKind::Dict: return depth < json::kMaxDepth ? dict(object, depth + 1) : kGivenUp;
      case ValueKind::Dataclass: return depth < json::kMaxDepth ? dataclass(object, depth + 1) : kGivenUp;
      case ValueKind::Other: break;
    }
    return kGivenUp;
  }

  // Each element is held while it is walked: read as asdict, a getattr may
  // run code that takes it out of its list. A list is measured anew at
  // every step for the same reason.
  Index sequence(PyObject* sequence, unsigned depth) {
    const bool list = PyList_CheckExact(sequence);
    const auto mark = builder_.open();
    for (Py_ssize_t i = 0; i < (list ? PyList_Size(sequence) : PyTuple_Size(sequence)); ++i) {
      Ref element = Ref::borrow(list ? PyList_GetItem(sequence, i) : PyTuple_GetItem(sequence, i));
      if (!element) raise_current();
      const Index index = value(element.get(), depth);
      // The builder's partial entries are never finished: the whole walk is dropped.
      if (index == kGivenUp) return kGivenUp;
      builder_.add_element(index);
    }
    return builder_.close_array(mark);
  }

  Index dict(PyObject* dict, unsigned depth) {
    const Py_ssize_t size = PyDict_Size(dict);
    const auto mark = builder_.open();
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *item = nullptr;
    while (PyDict_Next(dict, &position, &key, &item)) {
      // Held because the item's walk, read as asdict, may run getattr code that deletes this key
      // and item from the dict.
      Ref held_key = Ref::borrow(key), held_item = Ref::borrow(item);
      // json.dumps converts or refuses keys that are not exactly str; that choice stays with
      // Python.
      if (!PyUnicode_CheckExact(key)) return kGivenUp;
      const std::optional<std::string_view> name = utf8_of(key);
      if (!name) return kGivenUp;
      const json::Document::Builder::Text key_text = builder_.stored_text(*name);
      const Index index = value(item, depth);
      // Code run during the item's walk may resize the dict, after which PyDict_Next's position
      // can no longer be trusted.
      if (index == kGivenUp || PyDict_Size(dict) != size) return kGivenUp;
      builder_.add_member(key_text, index);
    }
    return builder_.close_object(mark);
  }

  Index dataclass(PyObject* instance, unsigned depth) {
    const std::vector<DataclassFields::Name>* names = fields_.of(Py_TYPE(instance));
    // No native field list for this type, so asdict's result cannot be known here.
    if (names == nullptr) return kGivenUp;
    const auto mark = builder_.open();
    for (const DataclassFields::Name& name : *names) {
      // getattr may run Python code; its exception propagates through Ref::check.
      Ref field = Ref::check(PyObject_GetAttr(instance, name.object.get()));
      const Index index = value(field.get(), depth);
      if (index == kGivenUp) return kGivenUp;
      builder_.add_member(builder_.stored_text(name.text), index);
    }
    return builder_.close_object(mark);
  }

  json::Document::Builder builder_;
  ReadAs read_as_;
  DataclassFields fields_;
};

}  // namespace

std::optional<json::Document> document_of(PyObject* record, ReadAs read_as) {
  return DocumentWalk(read_as).document(record);
}

}  // namespace kiv::python
