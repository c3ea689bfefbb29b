/*
 * Converts Python arguments into C++ values and C++ results into Python objects for the binding
 * layer. Each Arg<T>::from checks its object, sets the exception CPython itself would set
 * (TypeError, OverflowError), and throws through raise or raise_current, so callers never test
 * return codes. The string_view, ByteView and ByteBuffer results view the Python object's memory
 * and are valid only while that object, or the held buffer export, lives. common::Bytes is a copy.
 * The to_python and to_bytes functions return new references, or null with an exception set.
 */
#include "kit/convert.h"

#include <climits>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "common/format.h"

namespace kiv::python {
namespace {

// CPython caches the UTF-8 form inside the str, so the view lives as long as the str. The size
// counts embedded NUL bytes. A str holding lone surrogates fails to encode and is raised.
std::string_view utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) raise_current();
  return {utf8, static_cast<std::size_t>(size)};
}

// int or __index__ as a C long, then checked against the narrower width.
template <typename Narrow>
Narrow narrow_unsigned(PyObject* object) {
  // PyNumber_Index accepts int or any object with __index__, and raises TypeError for anything
  // else.
  Ref index = Ref::check(PyNumber_Index(object));
  long value = PyLong_AsLong(index.get());
  // -1 is both a valid value and the error sentinel, so only a pending exception marks failure.
  // Ints beyond a C long already fail here with OverflowError.
  if (value == -1 && PyErr_Occurred()) raise_current();
  // For uint8: 255 passes, while 256 and -1 both raise OverflowError.
  if (value < 0 || static_cast<unsigned long>(value) > std::numeric_limits<Narrow>::max()) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<Narrow>(value);
}

// Recognises numpy bool scalars by their type's __module__ being "numpy" and name "bool_" or
// "bool", so numpy is never imported.
bool is_numpy_bool(PyObject* object) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    // A type without a usable __module__ just isn't a numpy bool, so the lookup error is cleared.
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

// A one-dimensional buffer of unsigned bytes reads exactly like iterating
// it element by element, only without a Python int per byte.
bool copy_byte_buffer(PyObject* object, common::Bytes& out) {
  if (PyObject_CheckBuffer(object) == 0) return false;
  Py_buffer view;
  // PyBUF_ND without strides makes a non-contiguous exporter refuse. That refusal is cleared and
  // the caller falls back to iterating, so such objects still convert.
  if (PyObject_GetBuffer(object, &view, PyBUF_FORMAT | PyBUF_ND) != 0) {
    PyErr_Clear();
    return false;
  }
  // Only exactly "B" or no format counts here. Any other format, including "<B", returns false and
  // takes the element-by-element path.
  const bool unsigned_bytes = view.ndim == 1 && view.itemsize == 1 &&
                              (view.format == nullptr || std::strcmp(view.format, "B") == 0);
  if (unsigned_bytes) {
    const auto* begin = static_cast<const std::uint8_t*>(view.buf);
    out.assign(begin, begin + view.len);
  }
  // The buffer is released whether or not its bytes were copied.
  PyBuffer_Release(&view);
  return unsigned_bytes;
}

// "B", with or without a byte-order character, which means nothing for
// single bytes; no format at all means "B" too.
bool is_unsigned_byte_format(const char* format) {
  if (format == nullptr) return true;
  std::string_view text(format);
  // Example: "<B" loses its "<" and matches, while "b", "H" and "BB" do not.
  if (!text.empty() && std::string_view("@=<>!").find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  return text == "B";
}

// Spells a shape or strides like a Python tuple: {3, 1} with count 2 gives "(3, 1)", {2} with
// count 1 gives "(2,)", and count 0 gives "()".
std::string dimensions_text(const Py_ssize_t* values, int count) {
  std::string text = "(";
  for (int i = 0; i < count; ++i) text += common::format(i == 0 ? "{}" : ", {}", values[i]);
  return text + (count == 1 ? ",)" : ")");
}

}  // namespace

std::string qualified_name(PyTypeObject* type) {
  Ref name = Ref::steal(PyType_GetQualName(type));
  if (!name) raise_current();
  return std::string(utf8_view(name.get()));
}

void raise_cannot_convert(PyObject* object, std::string_view target) {
  std::string message = "'";
  message.append(type_name_of(object)).append("' object cannot be converted to '").append(target).append("'");
  raise(PyExc_TypeError, message);
}

std::uint64_t Arg<std::uint64_t>::from(PyObject* object) {
  Ref index = Ref::check(PyNumber_Index(object));
  // The full 64-bit range is accepted. Negative ints raise OverflowError inside
  // PyLong_AsUnsignedLongLong, and all ones is both the maximum value and the error sentinel,
  // hence the check of the pending exception.
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_current();
  return value;
}

std::uint32_t Arg<std::uint32_t>::from(PyObject* object) { return narrow_unsigned<std::uint32_t>(object); }

std::uint8_t Arg<std::uint8_t>::from(PyObject* object) { return narrow_unsigned<std::uint8_t>(object); }

double Arg<double>::from(PyObject* object) {
  // Besides float, any object PyFloat_AsDouble can convert through __float__ is accepted. -1.0 is
  // ambiguous the same way as in the integer cases.
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) raise_current();
  return value;
}

bool Arg<bool>::from(PyObject* object) {
  // Identity checks, so 0, 1 and other truthy objects reach the TypeError below.
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  if (is_numpy_bool(object)) {
    // The numpy scalar's own truth value gives the result, and a negative return is a Python
    // error.
    int truth = PyObject_IsTrue(object);
    if (truth < 0) raise_current();
    return truth == 1;
  }
  raise_cannot_convert(object, "PyBool");
}

std::string_view Arg<std::string_view>::from(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_cannot_convert(object, "PyString");
  return utf8_view(object);
}

common::ByteView Arg<common::ByteView>::from(PyObject* object) {
  // PyBytes_Check accepts bytes subclasses but refuses bytearray and memoryview, which are handled
  // by Arg<ByteBuffer>.
  if (!PyBytes_Check(object)) raise_cannot_convert(object, "PyBytes");
  const char* data = PyBytes_AsString(object);
  if (data == nullptr) raise_current();
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(PyBytes_Size(object))};
}

ByteBuffer Arg<ByteBuffer>::from(PyObject* object) {
  if (PyObject_CheckBuffer(object) == 0) {
    raise(PyExc_TypeError, common::format("a bytes-like object is required, not '{}'", type_name_of(object)));
  }
  // Strides and format are asked for so that any layout is exported and the
  // refusals below are ours, the same for every exporter.
  BufferExport exported = BufferExport::of(object, PyBUF_RECORDS_RO);
  const Py_buffer& view = exported.view();
  // Example: array('H') exports 2-byte items and is refused here, before any contiguity check.
  if (view.itemsize != 1 || !is_unsigned_byte_format(view.format)) {
    raise(PyExc_TypeError, common::format("expected a buffer of unsigned bytes (format 'B'), got format '{}' ({}-byte items)",
                                          view.format ? view.format : "B", view.itemsize));
  }
  // A C-contiguous layout guarantees that buf..buf+len holds every byte in row order. Sliced views
  // such as memoryview(b)[::2] fail here.
  if (PyBuffer_IsContiguous(&view, 'C') == 0) {
    raise(PyExc_TypeError, view.suboffsets != nullptr
                               ? std::string("expected a C-contiguous buffer, got an indirect one (suboffsets)")
                               : common::format("expected a C-contiguous buffer, got strides {}",
                                                dimensions_text(view.strides, view.ndim)));
  }
  const common::ByteView bytes(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
  // An exporter may give no shape (shape is null), and the span is then empty rather than reading
  // ndim entries from null.
  const std::span<const Py_ssize_t> shape(view.shape, view.shape ? static_cast<std::size_t>(view.ndim) : 0);
  return ByteBuffer{std::move(exported), bytes, shape};
}

common::Bytes Arg<common::Bytes>::from(PyObject* object) {
  // A str is a sequence of one-character strs, so it would otherwise fail per item with a less
  // direct message.
  if (PyUnicode_Check(object)) raise(PyExc_TypeError, "a str cannot be taken as a byte sequence");
  if (!PySequence_Check(object)) raise_cannot_convert(object, "Sequence");
  common::Bytes out;
  if (copy_byte_buffer(object, out)) return out;
  // The length is only a reservation hint; the loop below decides the actual contents.
  Py_ssize_t length = PySequence_Size(object);
  if (length < 0) raise_current();
  out.reserve(static_cast<std::size_t>(length));
  Ref iterator = Ref::check(PyObject_GetIter(object));
  // PyIter_Next returns null both at the end and on error, so the check after the loop tells them
  // apart. Each item is range-checked: [1, 300] raises OverflowError at 300.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    out.push_back(Arg<std::uint8_t>::from(item.get()));
  }
  if (PyErr_Occurred()) raise_current();
  return out;
}

PyObject* to_python(bool value) {
  // True and False are shared singletons, and a returned new reference needs its own increment.
  PyObject* result = value ? Py_True : Py_False;
  Py_INCREF(result);
  return result;
}

PyObject* to_python(double value) { return PyFloat_FromDouble(value); }

PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* to_python(std::int64_t value) { return PyLong_FromLongLong(value); }

PyObject* to_python(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* to_bytes(common::ByteView bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* to_int_list(common::ByteView bytes) {
  // list(bytes) in C: CPython's own loop over a bytes iterator beats filling
  // the list item by item through the stable ABI.
  Ref as_bytes = Ref::check(to_bytes(bytes));
  return PySequence_List(as_bytes.get());
}

PyObject* to_bytes(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

}  // namespace kiv::python
