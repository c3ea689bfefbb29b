// Value-or-error return type of every fallible core operation.
//
// An error is a kind and a message text. The kind says what went wrong in
// terms of the call, for whoever decides what a failure becomes (the binding
// maps each kind to one Python exception type); the text is raised or logged
// unchanged. (std::expected is C++23; this is the small subset the core
// needs.)
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kiv::common {

enum class ErrorKind : std::uint8_t {
  // A step of the operation itself failed (an encoder, a writer): no more
  // specific kind applies.
  failed,
  // A value the caller gave cannot be taken as it is: text that does not
  // read, sizes that do not match the data, a path with a NUL.
  invalid_argument,
  // A value the caller gave reads, but lacks something the result needs (a
  // record without a field a message requires).
  incomplete,
  // The object cannot take the call in its present state or for want of
  // room: not started, queue full, its worker gone.
  refused,
  // Input or output that the call stands for cannot happen: a recording
  // that can no longer be opened, or that could not be made whole.
  io,
  // What the call waits for did not happen within the time it was given.
  timed_out,
};

struct Error {
  ErrorKind kind = ErrorKind::failed;
  std::string message;
  // The system's error number (errno) behind the failure, when one is: the
  // binding gives an `io` error with one the exception type and attributes
  // Python gives that number (FileNotFoundError, PermissionError, ...).
  int system_error = 0;
};

// Builds an error result: `return common::fail(ErrorKind::refused, "Channel closed");`
inline Error fail(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }
// The same, of kind `failed`.
inline Error fail(std::string message) { return Error{ErrorKind::failed, std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  // The error's text, and the error whole.
  const std::string& error() const { return std::get<1>(state_).message; }
  const Error& failure() const { return std::get<1>(state_); }
  Error& failure() { return std::get<1>(state_); }
  std::string&& take_error() && { return std::move(std::get<1>(state_).message); }
  Error&& take_failure() && { return std::move(std::get<1>(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.message; }
  const Error& failure() const { return error_; }
  Error& failure() { return error_; }
  std::string&& take_error() && { return std::move(error_.message); }
  Error&& take_failure() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kiv::common
