// Interpreter exit as the binding sees it.
//
// CPython runs the atexit callbacks, then marks itself finalising; from then
// on any other thread that waits for the GIL is ended by unwinding it
// (pthread_exit) from inside whatever call it was in, ours included. Such a
// thread never holds the GIL again while the exiting thread tears the
// interpreter down, so on its way out it must not touch a Python object: it
// leaves what it holds alive, as CPython's own frames do. An atexit callback
// registered at import notes which thread runs the exit, before any thread
// can be ended that way.
#pragma once

#include <atomic>
#include <thread>

namespace kiv::python {

namespace detail {
// The thread running the interpreter's exit; no thread until it begins.
inline std::atomic<std::thread::id> g_exiting_thread{};
}  // namespace detail

// Registers the atexit callback. It first runs `while_python_is_whole`
// (the module's last work that needs Python: it may raise, which CPython
// reports and goes on), then notes the exiting thread. Throws PythonErrorSet.
void watch_interpreter_exit(void (*while_python_is_whole)());

// One relaxed load: cheap enough for every reference released.
inline bool interpreter_exit_began() {
  return detail::g_exiting_thread.load(std::memory_order_relaxed) != std::thread::id();
}

// True on every thread but the exiting one once the exit began: Python
// objects are out of bounds here. (A thread that still holds the GIL in the
// short time before finalisation only leaks a little at exit.)
bool cut_off_by_interpreter_exit();

}  // namespace kiv::python
