/*
 * Sets Python exceptions and throws PythonErrorSet, which unwinds binding code back to guarded(),
 * where the error return is produced. exception_type_for maps each core ErrorKind to a Python
 * type, and the io overload of raise builds a real OSError subclass from the system error number.
 * InternalFault is created lazily as a process-wide BaseException subclass for C++ faults. The
 * remaining helpers take the pending exception and either re-raise it under a prefixed message or
 * add it as a note to another exception. Every function here calls the C API and needs the GIL.
 */
#include "kit/errors.h"

#include <string>

#include "common/file_io.h"
#include "kit/ref.h"

namespace kiv::python {
namespace {

constexpr char kInternalFaultDoc[] =
    "Raised when the native code of kiv_rs, called from Python, hits an internal fault.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "typically propagates all the way through the stack and causes the interpreter to exit.";
// Used when a caught exception gives no text, or an empty one.
constexpr char kUnnamedFault[] = "internal fault in kiv_rs native code";

// Returns null with an exception set if the text cannot be built, and callers test for that.
PyObject* text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

}  // namespace

Ref Ref::check(PyObject* object) {
  // A null result from a C API call means its exception is pending, and it is raised as is.
  if (object == nullptr) raise_current();
  return Ref(object);
}

void raise(PyObject* type, std::string_view message) {
  // If building the message fails, that failure's exception stays pending and is the one raised.
  Ref value = Ref::steal(text(message));
  if (value) PyErr_SetObject(type, value.get());
  throw PythonErrorSet{};
}

void raise_from_pending(PyObject* type, std::string_view message) {
  PyObject *cause_type = nullptr, *cause = nullptr, *cause_traceback = nullptr;
  PyErr_Fetch(&cause_type, &cause, &cause_traceback);
  // Normalising turns the fetched value into an exception instance, so it can carry a traceback
  // and serve as __cause__.
  PyErr_NormalizeException(&cause_type, &cause, &cause_traceback);
  if (cause != nullptr && cause_traceback != nullptr) PyException_SetTraceback(cause, cause_traceback);
  Ref owned_type = Ref::steal(cause_type), owned_cause = Ref::steal(cause), owned_traceback = Ref::steal(cause_traceback);
  Ref text_object = Ref::check(text(message));
  // Builds the new exception by calling type(message). If that call fails, its own error is raised
  // and the fetched cause is dropped.
  Ref raised = Ref::check(PyObject_CallFunctionObjArgs(type, text_object.get(), nullptr));
  if (owned_cause) PyException_SetCause(raised.get(), owned_cause.release());  // steals the reference
  PyErr_SetObject(type, raised.get());
  throw PythonErrorSet{};
}

PyObject* exception_type_for(common::ErrorKind kind) {
  using common::ErrorKind;
  switch (kind) {
    case ErrorKind::invalid_argument: return PyExc_ValueError;
    case ErrorKind::incomplete: return PyExc_RuntimeError;
    case ErrorKind::refused: return PyExc_RuntimeError;
    case ErrorKind::io: return PyExc_OSError;
    case ErrorKind::timed_out: return PyExc_TimeoutError;
    case ErrorKind::failed: return PyExc_RuntimeError;
  }
  // Reached only by a value outside the enum.
  return PyExc_RuntimeError;  // not a kind: as `failed`
}

void raise(const common::Error& error) { raise(exception_type_for(error.kind), error.message); }

void raise(const common::Error& error, std::string_view filename) {
  // Only an io error with a nonzero system number gets the OSError treatment. Any other error is
  // raised by kind and message.
  if (error.kind != common::ErrorKind::io || error.system_error == 0) raise(error);
  const std::string reason = common::os_error_message(error.system_error);
  Ref args = Ref::check(Py_BuildValue("(is#s#)", error.system_error, reason.data(),
                                      static_cast<Py_ssize_t>(reason.size()), filename.data(),
                                      static_cast<Py_ssize_t>(filename.size())));
  // OSError's constructor picks the subclass for the number.
  Ref exception = Ref::check(PyObject_Call(exception_type_for(error.kind), args.get(), nullptr));
  // The exception is set under its actual type, so the subclass, not OSError, is what Python sees.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  throw PythonErrorSet{};
}

void raise_current() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw PythonErrorSet{};
}

PyObject* internal_fault_type() {
  // Created once and kept for the life of the process; callers hold the GIL.
  // Not a guarded static: creating it can run Python code that lets another
  // thread in, which would then wait at the guard holding the GIL.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    Ref created = Ref::steal(
        PyErr_NewExceptionWithDoc("kiv_rs.InternalFault", kInternalFaultDoc, PyExc_BaseException, nullptr));
    // Creation can run Python code and let another thread in. Reading type again keeps the first
    // type stored, and the duplicate is dropped by the Ref.
    if (type == nullptr) type = created.release();  // else another thread made it meanwhile
  }
  return type;
}

void set_internal_fault(std::string_view message) {
  PyObject* type = internal_fault_type();
  // No type means its creation failed, and that error stays pending instead.
  if (type == nullptr) return;  // its creation failed and set that error
  Ref value = Ref::steal(text(message.empty() ? std::string_view(kUnnamedFault) : message));
  if (value) PyErr_SetObject(type, value.get());
}

void prefix_argument_error(std::string_view name) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(traceback);
  // An identity test, so TypeError subclasses and every other type are restored untouched.
  if (type != PyExc_TypeError || value == nullptr) {
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_tb.release());
    return;
  }
  // If str() of the exception or its UTF-8 form fails, that error is cleared and the original
  // exception goes back unchanged.
  Ref original = Ref::steal(PyObject_Str(value));
  Py_ssize_t size = 0;
  const char* utf8 = original ? PyUnicode_AsUTF8AndSize(original.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_tb.release());
    return;
  }
  // Example: name "data" and message "a bytes-like object is required, not 'str'" give "argument
  // 'data': a bytes-like object is required, not 'str'".
  std::string message = "argument '";
  message.append(name).append("': ").append(utf8, static_cast<std::size_t>(size));
  Ref replacement = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s#", message.data(),
                                                     static_cast<Py_ssize_t>(message.size())));
  if (!replacement) return;  // that failure's exception is now pending
  // PyException_GetCause returns a new reference, which PyException_SetCause takes over.
  if (PyObject* cause = PyException_GetCause(value)) {
    PyException_SetCause(replacement.get(), cause);  // steals the reference
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

void note_pending_exception_on(PyObject* target, std::string_view context) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(traceback);
  // From here on nothing is left pending: the fetched exception is only read for its text and then
  // dropped.
  if (type == nullptr || value == nullptr || target == nullptr || target == Py_None) return;
  Ref message = Ref::steal(PyObject_Str(value));
  Ref name = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
  Py_ssize_t message_size = 0, name_size = 0;
  const char* message_text = message ? PyUnicode_AsUTF8AndSize(message.get(), &message_size) : nullptr;
  const char* name_text = name ? PyUnicode_AsUTF8AndSize(name.get(), &name_size) : nullptr;
  if (message_text == nullptr || name_text == nullptr) {
    PyErr_Clear();
    return;
  }
  // Example: context "closing" with a pending TypeError("x") gives the note "closing: TypeError:
  // x".
  std::string note(context);
  note.append(": ").append(name_text, static_cast<std::size_t>(name_size));
  note.append(": ").append(message_text, static_cast<std::size_t>(message_size));
  Ref added = Ref::steal(
      PyObject_CallMethod(target, "add_note", "s#", note.data(), static_cast<Py_ssize_t>(note.size())));
  // A target without add_note, or one whose add_note fails, just loses the note.
  if (!added) PyErr_Clear();
}

namespace detail {
void set_error_from_current_exception() {
  try {
    // Rethrows to sort the exception by type. std::bad_alloc is caught before std::exception, its
    // base, or it would become InternalFault.
    throw;
  } catch (const PythonErrorSet&) {
    // A PythonErrorSet thrown without a pending exception still yields a valid error return.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    set_internal_fault(fault.what());
  } catch (...) {
    set_internal_fault({});
  }
}
}  // namespace detail

}  // namespace kiv::python
