// Work that the process ending must not cut short, such as a detached
// recorder thread finishing its file.
//
// A PendingWork made by `begin()` holds a process-wide count up until it is
// released or destroyed; it moves with whatever carries the work (a stop
// request through a queue). `wait_for_pending_work` blocks until the count
// is zero or a deadline passes. Nothing waits by itself: whoever ends the
// process calls it (the Python module does, at interpreter exit).
//
// A forked child starts with nothing pending: the parent's work is done by
// the parent's threads, none of which the child has. Work begun before the
// fork does not count in the child, even where it is released there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kiv::common {

class PendingWork {
 public:
  PendingWork() = default;  // counts nothing
  static PendingWork begin();

  PendingWork(PendingWork&& other) noexcept
      : counted_(std::exchange(other.counted_, false)), generation_(other.generation_) {}
  PendingWork& operator=(PendingWork&& other) noexcept {
    if (this != &other) {
      release();
      counted_ = std::exchange(other.counted_, false);
      generation_ = other.generation_;
    }
    return *this;
  }
  PendingWork(const PendingWork&) = delete;
  PendingWork& operator=(const PendingWork&) = delete;
  ~PendingWork() { release(); }

  // The work is done (or dropped): it no longer holds the count up.
  void release();

 private:
  bool counted_ = false;
  std::uint64_t generation_ = 0;  // the process generation it was counted in
};

std::size_t pending_work_count();

// True once nothing is pending; false if `deadline` passed first.
bool wait_for_pending_work(std::chrono::steady_clock::time_point deadline);

}  // namespace kiv::common
