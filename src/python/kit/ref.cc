#include "kit/ref.h"

#include <exception>
#include <new>
#include <vector>

namespace kiv::python {
namespace {

// A __del__ run while a C++ exception unwinds the stack could end the thread
// there (interpreter_exit.h), and a second unwinding inside the first one
// terminates the process: such references wait for the entry point.
std::vector<PyObject*>& deferred_references() {
  thread_local std::vector<PyObject*> references;
  return references;
}

}  // namespace

void Ref::drop_with_care(PyObject* object) {
  if (cut_off_by_interpreter_exit()) return;  // left alive, as CPython leaves those of its frames
  if (std::uncaught_exceptions() > 0) {
    try {
      deferred_references().push_back(object);
      return;
    } catch (const std::bad_alloc&) {
      // No memory to put it off: released now after all.
    }
  }
  Py_DECREF(object);
}

void release_deferred_references() {
  std::vector<PyObject*> references = std::exchange(deferred_references(), {});
  for (PyObject* object : references) {
    Ref released = Ref::steal(object);
  }
}

}  // namespace kiv::python
