// How failures reach Python.
//
// A core failure carries a kind (common/result.h); `exception_type_for` is
// the one table that turns each kind into its Python exception type, and
// `raise(error)`, `value_or_raise` and `ok_or_raise` raise through it with
// the text unchanged. No binding names an exception type for a core failure.
//
// Binding code signals "a Python exception is set" by throwing PythonErrorSet;
// `guarded` at every entry point turns that into the CPython error return and
// keeps every other C++ exception from crossing into the interpreter:
// std::bad_alloc becomes MemoryError, anything else InternalFault. The one
// thing it lets through is CPython ending the thread at interpreter exit by
// unwinding it (interpreter_exit.h): that must reach the thread's start, and
// Python is out of bounds on the way, so nothing here may be noexcept.
#pragma once

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>

#include "common/result.h"
#include "kit/python.h"
#include "kit/ref.h"

namespace kiv::python {

struct PythonErrorSet {};

// Sets `type(message)` and throws PythonErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Sets `type(message)` with the pending exception as its cause (as `raise
// ... from` would), and throws PythonErrorSet.
[[noreturn]] void raise_from_pending(PyObject* type, std::string_view message);
// Throws PythonErrorSet for a CPython call that reported failure; if it set
// no exception, SystemError is set first.
[[noreturn]] void raise_current();

// The Python exception type of a core failure of `kind` (a borrowed reference).
PyObject* exception_type_for(common::ErrorKind kind);
// Raises `error` as exception_type_for(error.kind), its text unchanged.
[[noreturn]] void raise(const common::Error& error);
// The same, but an io error that carries the system's error number is
// raised as Python's open() would raise it: the OSError subclass for that
// number (FileNotFoundError, PermissionError, ...), with errno, the system's
// text as strerror, and `filename`.
[[noreturn]] void raise(const common::Error& error, std::string_view filename);

template <typename T>
T value_or_raise(common::Result<T>&& result) {
  if (!result) raise(result.failure());
  return std::move(result).value();
}

inline void ok_or_raise(const common::Status& status) {
  if (!status) raise(status.failure());
}

// The BaseException subclass for internal faults, created on first use.
PyObject* internal_fault_type();
void set_internal_fault(std::string_view message);

// Takes the pending exception and adds it to `target`'s notes as
// "{context}: {Type}: {message}", for an exception that must not replace
// the one already on its way; if `target` takes no notes, it is dropped.
void note_pending_exception_on(PyObject* target, std::string_view context);

// Replaces a pending exception of exactly TypeError by
// TypeError("argument '{name}': {message}"), keeping its cause.
void prefix_argument_error(std::string_view name);

namespace detail {
// Called in the catch block of a C++ exception.
void set_error_from_current_exception();
}  // namespace detail

template <typename Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  try {
    return fn();
  } catch (...) {
    // An unwinding that is no C++ exception (current_exception() is empty
    // for those): the thread's end, abi::__forced_unwind, which must go on.
    if (!std::current_exception()) throw;
    detail::set_error_from_current_exception();
  }
  release_deferred_references();
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

}  // namespace kiv::python
