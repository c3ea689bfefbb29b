#include "kit/ref.h"

#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "kit/errors.h"

namespace kiv::python {
namespace {

// A __del__ run while a C++ exception unwinds the stack could end the thread
// there (interpreter_exit.h), and a second unwinding inside the first one
// terminates the process: such references wait for the entry point.
std::vector<PyObject*>& deferred_references() {
  thread_local std::vector<PyObject*> references;
  return references;
}

std::vector<std::unique_ptr<Py_buffer>>& deferred_buffers() {
  thread_local std::vector<std::unique_ptr<Py_buffer>> buffers;
  return buffers;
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

BufferExport BufferExport::of(PyObject* object, int flags) {
  auto view = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(object, view.get(), flags) != 0) raise_current();
  return BufferExport(std::move(view));
}

BufferExport::~BufferExport() noexcept(false) {
  if (!view_) return;
  if (cut_off_by_interpreter_exit()) {
    view_.release();  // left exported, as CPython leaves the objects of its frames
    return;
  }
  if (std::uncaught_exceptions() > 0) {
    try {
      deferred_buffers().push_back(std::move(view_));
      return;
    } catch (const std::bad_alloc&) {
      // No memory to put it off: released now after all.
    }
  }
  PyBuffer_Release(view_.get());
}

void release_deferred_references() {
  std::vector<PyObject*> references = std::exchange(deferred_references(), {});
  for (PyObject* object : references) {
    Ref released = Ref::steal(object);
  }
  std::vector<std::unique_ptr<Py_buffer>> buffers = std::exchange(deferred_buffers(), {});
  for (auto& view : buffers) PyBuffer_Release(view.get());
}

}  // namespace kiv::python
