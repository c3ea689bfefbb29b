/*
 * Keeps the chunk index records produced while a file is written until the summary replays them,
 * either in memory or in an unnamed temporary file. Both spools take appended bytes in order, and
 * replay hands them back to a callback: the memory spool in one piece, the file spool in reads of
 * up to 64 KiB after flushing its write buffer. The file spool owns its descriptor and closes it
 * when destroyed.
 */
#include "mcap/index_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/file_io.h"

namespace kiv::mcap {
namespace {

class MemorySpool final : public IndexSpool {
 public:
  common::Status append(common::ByteView records) override {
    records_.insert(records_.end(), records.begin(), records.end());
    return {};
  }
  common::Status replay(const std::function<common::Status(common::ByteView)>& out) override {
    return out(records_);
  }

 private:
  common::Bytes records_;
};

class FileSpool final : public IndexSpool {
 public:
  explicit FileSpool(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  FileSpool(const FileSpool&) = delete;
  FileSpool& operator=(const FileSpool&) = delete;
  ~FileSpool() override { ::close(fd_); }

  common::Status append(common::ByteView records) override {
    // Flushing before the insert keeps the buffer within kBufferSize unless a single append is
    // larger by itself.
    if (buffer_.size() + records.size() > kBufferSize) {
      if (auto status = write_buffer(); !status) return status;
    }
    buffer_.insert(buffer_.end(), records.begin(), records.end());
    return {};
  }

  common::Status replay(const std::function<common::Status(common::ByteView)>& out) override {
    if (auto status = write_buffer(); !status) return status;
    common::Bytes piece(kBufferSize);
    // A short read advances `at` only by what it got; a read of zero before written_ means the
    // file holds less than was written to it.
    for (off_t at = 0; at < written_;) {
      auto got = common::pread_some(fd_, piece, at);
      if (!got) return common::fail(std::move(got).take_error());
      if (*got == 0) return common::fail("chunk index spool ended early");
      if (auto status = out(common::ByteView(piece.data(), *got)); !status) return status;
      at += static_cast<off_t>(*got);
    }
    return {};
  }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  common::Status write_buffer() {
    // Each flush lands at written_, directly after the previous one.
    if (auto status = common::pwrite_all(fd_, buffer_, written_); !status) return status;
    written_ += static_cast<off_t>(buffer_.size());
    buffer_.clear();
    return {};
  }

  int fd_;
  off_t written_ = 0;
  common::Bytes buffer_;
};

// O_TMPFILE where the file system has it; otherwise a named file removed at once.
int open_unnamed(const std::string& directory) {
  int fd = common::open_file(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only these errors fall back to a named file; any other failure is returned as the -1 it is,
  // with errno intact for the caller.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = directory + "/.kiv-index-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

std::unique_ptr<IndexSpool> make_memory_spool() { return std::make_unique<MemorySpool>(); }

common::Result<std::unique_ptr<IndexSpool>> make_file_spool(const std::string& directory) {
  const int fd = open_unnamed(directory);
  if (fd < 0) return common::fail(common::os_error_text(errno));
  return std::unique_ptr<IndexSpool>(new FileSpool(fd));
}

}  // namespace kiv::mcap
