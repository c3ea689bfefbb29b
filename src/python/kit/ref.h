// Owned reference to a Python object: the reference is released exactly once,
// on every path, including the exceptional ones of the binding kit.
//
// Releasing a last reference can run Python code (a __del__), and CPython may
// end the thread from there at interpreter exit by unwinding it: so the
// destructor is not noexcept, and a reference released where that unwinding
// could not pass (while a C++ exception unwinds the stack) or where Python is
// out of bounds (a thread ended at exit) is put off or left alive instead.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "kit/interpreter_exit.h"
#include "kit/python.h"

namespace kiv::python {

class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) {
    Ref(std::move(other)).swap(*this);  // the old value goes with the temporary
    return *this;
  }
  ~Ref() noexcept(false) { drop(object_); }

  // Takes over a new reference (may be null).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference of its own.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  // Takes over a new reference from a CPython call; a null result means the
  // call failed and its exception is propagated (see errors.h).
  static Ref check(PyObject* object);

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}

  static void drop(PyObject* object) {
    if (object == nullptr) return;
    // Only a last reference can run Python code.
    if (!interpreter_exit_began() && (Py_REFCNT(object) > 1 || std::uncaught_exceptions() == 0)) {
      Py_DECREF(object);
    } else {
      drop_with_care(object);
    }
  }
  static void drop_with_care(PyObject* object);

  PyObject* object_ = nullptr;
};

// A buffer exported to the binding (PyObject_GetBuffer), released exactly
// once with the same care as a reference: the release drops a reference to
// the exporter and can run Python code (an exporter's __release_buffer__).
// The view keeps one address for its whole life, as exporters may expect.
class BufferExport {
 public:
  BufferExport(BufferExport&&) noexcept = default;
  BufferExport& operator=(BufferExport&&) = delete;
  ~BufferExport() noexcept(false);

  // `object`'s buffer as `flags` (PyBUF_*) asks for it. Throws
  // PythonErrorSet with the exporter's exception when it refuses.
  static BufferExport of(PyObject* object, int flags);

  const Py_buffer& view() const { return *view_; }

 private:
  explicit BufferExport(std::unique_ptr<Py_buffer> view) : view_(std::move(view)) {}

  std::unique_ptr<Py_buffer> view_;  // null once moved from
};

// Releases the references (and buffer exports) that were put off while a
// C++ exception unwound the stack; entry points call it once they have
// handled the exception.
void release_deferred_references();

}  // namespace kiv::python
