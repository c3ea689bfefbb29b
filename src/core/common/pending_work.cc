#include "common/pending_work.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/fork.h"

namespace kiv::common {
namespace {

struct PendingCount {
  std::mutex mutex;
  std::condition_variable drained;
  std::size_t count = 0;  // guarded by mutex
};

PendingCount& pending();

// The parent's count, and its lock, which a thread of the parent may have
// held at the fork, are not the child's.
void start_afresh_in_child() { std::construct_at(&pending()); }

// Never destroyed: a thread may release its work after the process has begun
// to run static destructors (when the exit stopped waiting for it).
PendingCount& pending() {
  static PendingCount* const count = [] {
    auto* made = new PendingCount;
    on_fork_child(&start_afresh_in_child);
    return made;
  }();
  return *count;
}

}  // namespace

PendingWork PendingWork::begin() {
  PendingWork work;
  work.generation_ = process_generation();
  {
    std::lock_guard lock(pending().mutex);
    ++pending().count;
  }
  work.counted_ = true;
  return work;
}

void PendingWork::release() {
  if (!std::exchange(counted_, false)) return;
  if (generation_ != process_generation()) return;  // begun before a fork: the parent's
  PendingCount& count = pending();
  std::lock_guard lock(count.mutex);
  if (--count.count == 0) count.drained.notify_all();
}

std::size_t pending_work_count() {
  std::lock_guard lock(pending().mutex);
  return pending().count;
}

bool wait_for_pending_work(std::chrono::steady_clock::time_point deadline) {
  PendingCount& count = pending();
  std::unique_lock lock(count.mutex);
  return count.drained.wait_until(lock, deadline, [&] { return count.count == 0; });
}

}  // namespace kiv::common
