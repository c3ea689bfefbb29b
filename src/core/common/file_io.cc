/*
 * Wraps open, write, pwrite and pread so that an EINTR interruption is retried rather than
 * reported, and any other errno becomes an Error carrying the system's text and number. The write
 * loops keep going past partial writes until nothing is left.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"

namespace kiv::common {

std::string os_error_message(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, not always in `buffer`.
  return strerror_r(error_number, buffer, sizeof buffer);
}

std::string os_error_text(int error_number) {
  return format("{} (errno {})", os_error_message(error_number), error_number);
}

Error os_failure(int error_number) {
  // The one-argument fail gives kind failed; the errno is also kept in system_error, so the
  // binding can pick an OS-specific exception.
  Error error = fail(os_error_text(error_number));
  error.system_error = error_number;
  return error;
}

int open_file(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status write_all(int fd, ByteView bytes, std::uint64_t* written) {
  while (!bytes.empty()) {
    const ssize_t done = ::write(fd, bytes.data(), bytes.size());
    if (done < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // Counted after each successful call, so bytes already written stay counted if a later call
    // fails. For example, with 10 bytes where the first write takes 6, written grows by 6 and 4
    // bytes remain.
    if (written != nullptr) *written += static_cast<std::uint64_t>(done);
    bytes = bytes.subspan(static_cast<std::size_t>(done));
  }
  return {};
}

Status pwrite_all(int fd, ByteView bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    offset += written;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::size_t> pread_some(int fd, std::span<std::uint8_t> into, off_t offset) {
  while (true) {
    const ssize_t got = ::pread(fd, into.data(), into.size(), offset);
    // A short count, including 0 at end of file, is returned as it is rather than retried.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return os_failure(errno);
  }
}

}  // namespace kiv::common
