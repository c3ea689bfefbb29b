// Running native work with the GIL released, so other Python threads (the
// control loop) go on meanwhile.
//
//   auto jpeg = without_gil([&] { return encoder.encode(view); });
//
// `fn` must touch no Python object and hold no reference it did not get
// before the call. Taking the GIL back can end the thread at interpreter exit
// by unwinding it (interpreter_exit.h); that must not happen inside a
// destructor or a catch block, where a second unwinding terminates the
// process, so the GIL is taken back in straight-line code, after `fn`'s own
// failure has been put aside, and that failure is rethrown afterwards.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/python.h"

namespace kiv::python {

template <typename Fn>
auto without_gil(Fn&& fn) -> std::invoke_result_t<Fn&&> {
  using R = std::invoke_result_t<Fn&&>;
  std::exception_ptr failure;
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<Fn>(fn)();
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    try {
      result.emplace(std::forward<Fn>(fn)());
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace kiv::python
