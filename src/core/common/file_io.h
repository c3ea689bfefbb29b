// File-descriptor calls that a signal may interrupt, retried until they
// finish, with the operating system's error text on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/result.h"

namespace kiv::common {

// "No such file or directory (errno 2)".
std::string os_error_text(int error_number);
// "No such file or directory": the system's text alone.
std::string os_error_message(int error_number);
// An error of kind `failed` with os_error_text and the number.
Error os_failure(int error_number);

// open(2), retried when interrupted: the descriptor, or -1 with errno set.
int open_file(const char* path, int flags, mode_t mode);

// Writes all of `bytes` at the file position. `written`, if given, grows by
// what reached the file, also when a later part fails.
Status write_all(int fd, ByteView bytes, std::uint64_t* written = nullptr);
// Writes all of `bytes` at `offset`, leaving the file position alone.
Status pwrite_all(int fd, ByteView bytes, off_t offset);
// Reads at most `into.size()` bytes at `offset`: how many, 0 at the end.
Result<std::size_t> pread_some(int fd, std::span<std::uint8_t> into, off_t offset);

}  // namespace kiv::common
