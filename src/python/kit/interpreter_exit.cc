/*
 * Registers a native atexit callback that first runs the module's last Python work through guarded
 * and then stores the running thread's id; cut_off_by_interpreter_exit compares that id with the
 * caller's. watch_interpreter_exit has to run before the exit begins, since it sets the pointer
 * the callback calls.
 */
#include "kit/interpreter_exit.h"

#include "kit/errors.h"
#include "kit/ref.h"

namespace kiv::python {
namespace {

void (*g_while_python_is_whole)() = nullptr;

PyObject* at_exit(PyObject*, PyObject*) {
  PyObject* result = guarded([]() -> PyObject* {
    g_while_python_is_whole();
    Py_RETURN_NONE;
  });
  // Noted whatever happened above: the other threads must be kept off Python.
  detail::g_exiting_thread.store(std::this_thread::get_id());
  return result;
}

PyMethodDef g_at_exit = {"kiv_rs_at_exit", &at_exit, METH_NOARGS, nullptr};

}  // namespace

void watch_interpreter_exit(void (*while_python_is_whole)()) {
  g_while_python_is_whole = while_python_is_whole;
  Ref callback = Ref::check(PyCFunction_New(&g_at_exit, nullptr));
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
}

// A default id means the exit has not begun; the exiting thread itself still holds Python.
bool cut_off_by_interpreter_exit() {
  const std::thread::id exiting = detail::g_exiting_thread.load();
  return exiting != std::thread::id() && exiting != std::this_thread::get_id();
}

}  // namespace kiv::python
