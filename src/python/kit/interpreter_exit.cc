#include "kit/interpreter_exit.h"

#include "kit/errors.h"
#include "kit/ref.h"

namespace kiv::python {
namespace {

PyObject* note_exiting_thread(PyObject*, PyObject*) {
  detail::g_exiting_thread.store(std::this_thread::get_id());
  Py_RETURN_NONE;
}

PyMethodDef g_note_exiting_thread = {"kiv_rs_note_exiting_thread", &note_exiting_thread, METH_NOARGS, nullptr};

}  // namespace

void watch_interpreter_exit() {
  Ref callback = Ref::check(PyCFunction_New(&g_note_exiting_thread, nullptr));
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
}

bool cut_off_by_interpreter_exit() {
  const std::thread::id exiting = detail::g_exiting_thread.load();
  return exiting != std::thread::id() && exiting != std::this_thread::get_id();
}

}  // namespace kiv::python
