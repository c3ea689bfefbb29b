/*
 * Sorts Python objects into JSON value kinds by their exact type, turns exact ints and strs into
 * the forms the native readers use, and works out the true field names of dataclass types. A walk
 * calls kind_of or is_dataclass_record to decide whether it may read a value itself, then
 * integer_of and utf8_of to take out numbers and UTF-8 text; only the expected overflow or encode
 * failure is turned into a result, and any other error goes to raise_current. DataclassFields::of
 * keeps names per type for one call and, across calls, in a shared deque keyed by the held
 * __dataclass_fields__ dict and its size.
 */
#include "kit/value_kinds.h"

#include "kit/errors.h"
#include "kit/imports.h"

namespace kiv::python {
namespace {

// PyDict_Next hands out borrowed keys, and the walk stops at the first key whose type is not
// exactly str, so a str subclass counts as not str. An empty dict gives true.
bool all_keys_are_str(PyObject* dict) {
  Py_ssize_t position = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// What dataclasses.asdict takes for one: any object whose type has
// __dataclass_fields__. The lookup runs on the type, as asdict's does.
bool is_dataclass_instance(PyObject* object) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  Ref fields = Ref::steal(PyObject_GetAttr(type, interned("__dataclass_fields__")));
  if (!fields) {
    // Only AttributeError means the type is no dataclass; any other exception from the lookup is
    // passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
  }
  return static_cast<bool>(fields);
}

// An attribute of a module already imported, or null (no error left set).
Ref attribute_of_imported(const char* module, const char* name) {
  PyObject* modules = PyImport_GetModuleDict();
  // PyDict_GetItemWithError returns a borrowed entry, or null with no error for a module never
  // imported, so this lookup never imports anything.
  PyObject* found = modules ? PyDict_GetItemWithError(modules, interned(module)) : nullptr;
  if (found == nullptr) {
    if (PyErr_Occurred()) raise_current();
    return Ref();
  }
  Ref attribute = Ref::steal(PyObject_GetAttr(found, interned(name)));
  if (!attribute) PyErr_Clear();
  return attribute;
}

}  // namespace

ValueKind kind_of(PyObject* object, ReadAs read_as) {
  if (object == Py_None) return ValueKind::Null;
  if (object == Py_True) return ValueKind::True;
  if (object == Py_False) return ValueKind::False;
  // Types are compared by identity rather than with the PyXxx_Check macros, so subclasses fall
  // through to Other or Dataclass; bool never reaches here because True and False were matched
  // above.
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyFloat_Type) return ValueKind::Float;
  if (type == &PyLong_Type) return ValueKind::Integer;
  if (type == &PyUnicode_Type) return ValueKind::String;
  if (type == &PyList_Type) return ValueKind::List;
  // A dict with even one non-str key is Other; this costs one scan of the keys per dict.
  if (type == &PyDict_Type) return all_keys_are_str(object) ? ValueKind::Dict : ValueKind::Other;
  if (type == &PyTuple_Type) return ValueKind::Tuple;
  // asdict turns every dataclass instance into a dict first, whatever else it is.
  if (read_as == ReadAs::asdict && is_dataclass_instance(object)) return ValueKind::Dataclass;
  return ValueKind::Other;
}

bool is_dataclass_record(PyObject* object) {
  // These checks accept subclasses, unlike kind_of, so a dataclass that also derives from dict,
  // list, tuple, str, int or float is not counted as a record.
  const bool json_takes_it = PyDict_Check(object) || PyList_Check(object) || PyTuple_Check(object) ||
                             PyUnicode_Check(object) || PyLong_Check(object) || PyFloat_Check(object);
  return !json_takes_it && object != Py_None && is_dataclass_instance(object);
}

Integer integer_of(PyObject* exact_int) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(exact_int, &overflow);
  if (overflow == 0) {
    // Here -1 is either a real -1 or an error, and PyErr_Occurred tells which. For example, -3
    // gives {Negative, 0, -3} and 5 gives {Unsigned, 5, 0}.
    if (value == -1 && PyErr_Occurred()) raise_current();
    if (value < 0) return {Integer::Form::Negative, 0, value};
    return {Integer::Form::Unsigned, static_cast<std::uint64_t>(value), 0};
  }
  // A positive overflow is a value above LLONG_MAX, which may still fit in 64 unsigned bits: 2^63
  // gives Unsigned 9223372036854775808, while 2^64 raises OverflowError, which is cleared. A
  // negative overflow goes straight to Beyond64Bits.
  if (overflow > 0) {
    const unsigned long long value_unsigned = PyLong_AsUnsignedLongLong(exact_int);
    if (!(value_unsigned == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return {Integer::Form::Unsigned, value_unsigned, 0};
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise_current();
    PyErr_Clear();
  }
  return {Integer::Form::Beyond64Bits, 0, 0};
}

std::optional<std::string_view> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 != nullptr) return std::string_view(utf8, static_cast<std::size_t>(size));
  // Only UnicodeEncodeError, raised for a lone surrogate, becomes nullopt; other errors are passed
  // on.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_current();
  PyErr_Clear();
  return std::nullopt;
}

namespace {

// The names worked out from one __dataclass_fields__ dict, kept across calls
// with the dict itself (held, so its address is not reused).
struct RememberedFields {
  Ref fields;
  Py_ssize_t size;
  std::shared_ptr<const std::vector<DataclassFields::Name>> names;
};

// A few record types at a time; callers hold the GIL.
std::deque<RememberedFields>& remembered_fields() {
  static auto* remembered = new std::deque<RememberedFields>();  // never freed: it may hold refs at exit
  return *remembered;
}
constexpr std::size_t kRememberedTypes = 16;

}  // namespace

const std::vector<DataclassFields::Name>* DataclassFields::of(PyTypeObject* type) {
  // Types met earlier in this call come back at once, including those whose names are null because
  // an earlier attempt gave up.
  for (const Known& known : known_) {
    if (known.type == type) return known.names.get();
  }
  // The entry is added before any lookup with null names, so every early return below leaves the
  // type marked as not to be told natively. type_ref keeps the type alive, so its address stays
  // its own.
  Known& known = known_.emplace_back(Known{type, Ref::borrow(reinterpret_cast<PyObject*>(type)), nullptr});
  Ref fields = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), interned("__dataclass_fields__")));
  if (!fields) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyDict_CheckExact(fields.get())) return nullptr;
  const Py_ssize_t size = PyDict_Size(fields.get());
  // A hit needs the very same dict object and the same size; the held Ref stops the dict's address
  // from passing to another dict.
  for (const RememberedFields& remembered : remembered_fields()) {
    if (remembered.fields.get() == fields.get() && remembered.size == size) {
      known.names = remembered.names;
      return known.names.get();
    }
  }
  // dataclasses.fields() keeps the entries marked as true fields.
  if (!field_marker_) field_marker_ = attribute_of_imported("dataclasses", "_FIELD");
  // If dataclasses has not been imported, the marker stays null and the type is left to asdict.
  if (!field_marker_) return nullptr;
  std::vector<Name> names;
  Py_ssize_t position = 0;
  PyObject *key = nullptr, *field = nullptr;
  while (PyDict_Next(fields.get(), &position, &key, &field)) {
    // A non-str key, a missing _field_type or a name with a lone surrogate sends the whole type to
    // asdict; a partial list is never stored.
    if (!PyUnicode_CheckExact(key)) return nullptr;
    Ref field_type = Ref::steal(PyObject_GetAttr(field, interned("_field_type")));
    if (!field_type) {
      PyErr_Clear();
      return nullptr;
    }
    if (field_type.get() != field_marker_.get()) continue;
    const std::optional<std::string_view> text = utf8_of(key);
    if (!text) return nullptr;
    // The Ref keeps the key alive, so the view into its UTF-8 stays valid.
    names.push_back({Ref::borrow(key), *text});
  }
  auto& remembered = remembered_fields();
  // At 16 entries the oldest is dropped, releasing its dict; the shared_ptr keeps its names alive
  // for any Known still using them.
  if (remembered.size() == kRememberedTypes) remembered.pop_front();
  known.names = std::make_shared<const std::vector<Name>>(std::move(names));
  remembered.push_back({Ref::borrow(fields.get()), size, known.names});
  return known.names.get();
}

Ref dataclass_asdict(PyObject* object) {
  Ref asdict = module_attribute("dataclasses", "asdict");
  return Ref::check(PyObject_CallFunctionObjArgs(asdict.get(), object, nullptr));
}

}  // namespace kiv::python
