#include "kit/object_reader.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/float_text.h"
#include "common/format.h"
#include "kit/convert.h"
#include "kit/errors.h"
#include "kit/json_module.h"

namespace kiv::python {
namespace {

// The text of a pending Python exception, which stays set.
std::string pending_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  if (value != nullptr) {
    if (PyObject* str = PyObject_Str(value)) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) text.assign(utf8, static_cast<std::size_t>(size));
      Py_DECREF(str);
    }
    PyErr_Clear();  // of str() failing, if it did
  }
  PyErr_Restore(type, value, traceback);
  return text;
}

[[noreturn]] void misuse(const char* what) { throw std::logic_error(what); }

}  // namespace

std::string describe(const ObjectNumber& number) {
  switch (number.form) {
    case json::Number::Form::Unsigned: return common::format("integer `{}`", number.unsigned_value);
    case json::Number::Form::Negative: return common::format("integer `{}`", number.negative_value);
    case json::Number::Form::Float: break;
  }
  return json::describe_float(number.value);
}

ObjectReader::ObjectReader(PyObject* root, ReadAs read_as) : read_as_(read_as), root_(Ref::borrow(root)) {
  frames_.reserve(8);
  set_pending(root);
}

Ref& ObjectReader::pending_owner() { return frames_.empty() ? root_ : frames_.back().value; }

void ObjectReader::set_pending(PyObject* object) {
  pending_ = Pending{};
  pending_.object = object;
}

// Settles what the pending value reads as. A value that is not plain is
// replaced by what Python's json makes of it (read as asdict, the caller
// starts over instead); what JSON text cannot hold is refused here, as the
// JSON reader refuses it whatever it was about to read.
void ObjectReader::examine() {
  if (pending_.examined) return;
  if (pending_.object == nullptr) misuse("no value to read");
  ValueKind kind = kind_of(pending_.object, read_as_);
  if (kind == ValueKind::Other) {
    if (read_as_ == ReadAs::asdict) throw NeedsAsdict{};
    keep_rest_of_open_dicts();
    Ref plain;
    try {
      plain = json_round_trip(pending_.object);
    } catch (const PythonErrorSet&) {
      // What json.dumps refuses, the record refuses; anything else (an
      // interrupt, a failing allocation) is no verdict on the value.
      if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
      throw Refusal{path(), pending_exception_text(), true};
    }
    Ref& owner = pending_owner();
    owner = std::move(plain);
    pending_.object = owner.get();
    kind = kind_of(pending_.object, read_as_);
    if (kind == ValueKind::Other) {
      fail(common::format("invalid type: `{}` object, expected a JSON value", type_name_of(pending_.object)));
    }
  }
  switch (kind) {
    case ValueKind::Integer: pending_.integer = integer_of(pending_.object); break;
    case ValueKind::Float:
      pending_.number = PyFloat_AsDouble(pending_.object);
      if (!std::isfinite(pending_.number)) {
        fail(common::format("invalid value: floating point `{}`, expected a finite number",
                            common::plain_float_text(pending_.number)));
      }
      break;
    case ValueKind::String: {
      const std::optional<std::string_view> text = utf8_of(pending_.object);
      if (!text) fail("invalid value: string with a lone surrogate, expected valid Unicode");
      pending_.text = *text;
      break;
    }
    default: break;
  }
  pending_.kind = kind;
  pending_.examined = true;
}

// json.dumps takes each dict's items when it starts on it, so Python code
// run inside (a dict subclass's items(), say) cannot change what it goes on
// to write of the dicts around: the members still to come of every open
// dict are taken now, before such code first runs, and read from there.
void ObjectReader::keep_rest_of_open_dicts() {
  for (Frame& frame : frames_) {
    if (frame.kind != Frame::Kind::Dict || frame.rest) continue;
    auto& rest = frame.rest.emplace();
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(frame.container.get(), &frame.position, &key, &value)) {
      rest.emplace_back(Ref::borrow(key), Ref::borrow(value));
    }
  }
}

ObjectReader::Next ObjectReader::peek() {
  examine();
  switch (pending_.kind) {
    case ValueKind::Null: return Next::Null;
    case ValueKind::True: return Next::True;
    case ValueKind::False: return Next::False;
    case ValueKind::Integer:
    case ValueKind::Float: return Next::Number;
    case ValueKind::String: return Next::String;
    case ValueKind::List:
    case ValueKind::Tuple: return Next::Array;
    case ValueKind::Dict:
    case ValueKind::Dataclass: return Next::Object;
    case ValueKind::Other: break;
  }
  misuse("unreadable value");
}

void ObjectReader::read_null() {
  if (peek() != Next::Null) misuse("read_null without null");
  consume();
}

bool ObjectReader::read_bool() {
  const Next next = peek();
  if (next != Next::True && next != Next::False) misuse("read_bool without a boolean");
  consume();
  return next == Next::True;
}

ObjectNumber ObjectReader::read_number() {
  if (peek() != Next::Number) misuse("read_number without a number");
  ObjectNumber number;
  if (pending_.kind == ValueKind::Float) {
    number.form = json::Number::Form::Float;
    number.value = pending_.number;
  } else {
    switch (pending_.integer.form) {
      case Integer::Form::Unsigned:
        number.form = json::Number::Form::Unsigned;
        number.unsigned_value = pending_.integer.unsigned_value;
        break;
      case Integer::Form::Negative:
        number.form = json::Number::Form::Negative;
        number.negative_value = pending_.integer.negative_value;
        break;
      case Integer::Form::Beyond64Bits:
        // What the JSON reader makes of such a literal: the nearest double,
        // or a refusal past the largest one.
        number.form = json::Number::Form::Float;
        number.value = PyLong_AsDouble(pending_.object);
        if (number.value == -1.0 && PyErr_Occurred()) {
          if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise_current();
          PyErr_Clear();
          fail("number out of range");
        }
        break;
    }
  }
  consume();
  return number;
}

std::string_view ObjectReader::read_string() {
  if (peek() != Next::String) misuse("read_string without a string");
  const std::string_view text = pending_.text;
  consume();
  return text;
}

void ObjectReader::open(Frame::Kind kind, const std::vector<DataclassFields::Name>* fields) {
  if (frames_.size() == json::kMaxDepth) fail("recursion limit exceeded");
  for (const Frame& frame : frames_) {
    if (frame.container.get() == pending_.object) fail("Circular reference detected");
  }
  Frame& frame = frames_.emplace_back();
  frame.kind = kind;
  frame.container = Ref::borrow(pending_.object);
  frame.fields = fields;
  if (kind == Frame::Kind::Dict) frame.dict_size = PyDict_Size(pending_.object);
  consume();
}

ObjectReader::ArrayItems ObjectReader::begin_array() {
  if (peek() != Next::Array) misuse("begin_array without an array");
  open(Frame::Kind::Sequence, nullptr);
  return ArrayItems(*this);
}

ObjectReader::ObjectMembers ObjectReader::begin_object() {
  if (peek() != Next::Object) misuse("begin_object without an object");
  const std::vector<DataclassFields::Name>* fields = nullptr;
  if (pending_.kind == ValueKind::Dataclass) {
    fields = fields_.of(Py_TYPE(pending_.object));
    if (fields == nullptr) throw NeedsAsdict{};
  }
  open(pending_.kind == ValueKind::Dict ? Frame::Kind::Dict : Frame::Kind::Dataclass, fields);
  return ObjectMembers(*this);
}

// A list is measured anew at every step: Python code run meanwhile (json
// for a value that is not plain, a dataclass field's getattr) may change it.
bool ObjectReader::next_element() {
  Frame& frame = frames_.back();
  PyObject* sequence = frame.container.get();
  const bool list = PyList_CheckExact(sequence);
  ++frame.index;
  if (frame.index >= (list ? PyList_Size(sequence) : PyTuple_Size(sequence))) {
    frames_.pop_back();
    consume();
    return false;
  }
  frame.value = Ref::borrow(list ? PyList_GetItem(sequence, frame.index) : PyTuple_GetItem(sequence, frame.index));
  if (!frame.value) raise_current();
  set_pending(frame.value.get());
  return true;
}

std::optional<std::string_view> ObjectReader::next_member() {
  Frame& frame = frames_.back();
  PyObject* container = frame.container.get();
  ++frame.index;
  if (frame.kind == Frame::Kind::Dataclass) {
    if (static_cast<std::size_t>(frame.index) >= frame.fields->size()) {
      frames_.pop_back();
      consume();
      return std::nullopt;
    }
    const DataclassFields::Name& name = (*frame.fields)[static_cast<std::size_t>(frame.index)];
    frame.value = Ref::check(PyObject_GetAttr(container, name.object.get()));
    frame.key_text = name.text;
    set_pending(frame.value.get());
    return frame.key_text;
  }
  if (frame.rest) {
    if (frame.rest_next == frame.rest->size()) {
      frames_.pop_back();
      consume();
      return std::nullopt;
    }
    auto& [key, value] = (*frame.rest)[frame.rest_next++];
    frame.key = Ref::borrow(key.get());
    frame.value = Ref::borrow(value.get());
  } else {
    PyObject *key = nullptr, *value = nullptr;
    // As iterating the dict in Python would tell (read as asdict, a field's
    // getattr may change a dict being read, as it would under asdict's loop).
    if (PyDict_Size(container) != frame.dict_size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    if (!PyDict_Next(container, &frame.position, &key, &value)) {
      frames_.pop_back();
      consume();
      return std::nullopt;
    }
    frame.key = Ref::borrow(key);
    frame.value = Ref::borrow(value);
  }
  PyObject* key = frame.key.get();
  if (!PyUnicode_CheckExact(key)) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
  const std::optional<std::string_view> text = utf8_of(key);
  if (!text) {
    frames_.pop_back();  // the key cannot be named: the dict is where it is
    fail("invalid value: key with a lone surrogate, expected valid Unicode");
  }
  frame.key_text = *text;
  set_pending(frame.value.get());
  return frame.key_text;
}

void ObjectReader::skip_value() {
  switch (peek()) {
    case Next::Null:
    case Next::True:
    case Next::False:
    case Next::String: consume(); return;
    // Any integer reads as a number once skipped, however large.
    case Next::Number: consume(); return;
    case Next::Array:
      for (auto items = begin_array(); items.next();) skip_value();
      return;
    case Next::Object: {
      auto members = begin_object();
      while (members.next()) skip_value();
      return;
    }
  }
}

void ObjectReader::fail_invalid_type(std::string_view expected) {
  switch (peek()) {
    case Next::Null: fail_invalid_type("null", expected);
    case Next::True: fail_invalid_type("boolean `true`", expected);
    case Next::False: fail_invalid_type("boolean `false`", expected);
    case Next::Number: fail_invalid_type(describe(read_number()), expected);
    case Next::String: fail_invalid_type(json::describe_string(pending_.text), expected);
    case Next::Array: fail_invalid_type("sequence", expected);
    case Next::Object: fail_invalid_type("map", expected);
  }
  misuse("unreachable value kind");
}

void ObjectReader::fail_invalid_type(std::string_view found, std::string_view expected) {
  fail(common::format("invalid type: {}, expected {}", found, expected));
}

void ObjectReader::fail_invalid_value(std::string_view found, std::string_view expected) {
  fail(common::format("invalid value: {}, expected {}", found, expected));
}

void ObjectReader::fail(std::string message) const { throw Refusal{path(), std::move(message)}; }

void ObjectReader::fail_too_many_values(std::string_view expecting, std::size_t fields) const {
  const Frame& frame = frames_.back();
  const Py_ssize_t size = PyList_CheckExact(frame.container.get()) ? PyList_Size(frame.container.get())
                                                                    : PyTuple_Size(frame.container.get());
  std::string message = common::format("invalid length {}, expected {} with {} elements", size, expecting, fields);
  throw Refusal{path_of(frames_.size() - 1), std::move(message)};
}

std::string ObjectReader::path() const { return path_of(frames_.size()); }

std::string ObjectReader::path_of(std::size_t frames) const {
  std::string out;
  for (std::size_t i = 0; i < frames; ++i) {
    const Frame& frame = frames_[i];
    if (frame.index < 0) break;  // at the container itself
    if (frame.kind == Frame::Kind::Sequence) {
      out.append(common::format("[{}]", frame.index));
    } else {
      if (!out.empty()) out.push_back('.');
      out.append(frame.key_text);
    }
  }
  return out;
}

}  // namespace kiv::python
