#include "mcap/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"

namespace kiv::mcap {

common::Result<std::unique_ptr<FileSink>> FileSink::create(const std::string& path, std::size_t buffer_size,
                                                           unsigned mode, ReaderWait reader_wait) {
  const bool refuse = reader_wait == ReaderWait::refuse;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (refuse ? O_NONBLOCK : 0);
  const int fd = common::open_file(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return common::os_failure(errno);
  // O_NONBLOCK was for the open alone: writes to a FIFO must wait for room.
  if (refuse && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return common::os_failure(error);
  }
  return std::unique_ptr<FileSink>(new FileSink(fd, buffer_size));
}

FileSink::FileSink(int fd, std::size_t buffer_size) : fd_(fd), buffer_size_(buffer_size > 0 ? buffer_size : 1) {
  buffer_.reserve(buffer_size_);
}

FileSink::~FileSink() { (void)close(); }

common::Status FileSink::write(common::ByteView bytes) {
  if (fd_ < 0) return common::fail("file already closed");
  if (buffer_.size() + bytes.size() > buffer_size_) {
    if (auto status = flush(); !status) return status;
  }
  if (bytes.size() >= buffer_size_) return write_through(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

common::Status FileSink::flush() {
  if (fd_ < 0) return common::fail("file already closed");
  auto status = write_through(buffer_);
  // What could not be written is not retried: the caller treats a failed
  // write as the end of trustworthy output.
  buffer_.clear();
  return status;
}

common::Status FileSink::close() {
  if (fd_ < 0) return {};
  auto status = flush();
  const int fd = fd_;
  fd_ = -1;
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0 && status.ok() && errno != EINTR) return common::os_failure(errno);
  return status;
}

common::Status FileSink::write_through(common::ByteView bytes) {
  return common::write_all(fd_, bytes, &bytes_written_);
}

}  // namespace kiv::mcap
