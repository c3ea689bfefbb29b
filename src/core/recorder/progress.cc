/*
 * Holds the counters and the first error that the worker publishes, with a mutex and condition
 * variable used only so that wait_for_end can sleep until end().
 */
#include "recorder/progress.h"

#include <algorithm>
#include <utility>

namespace kiv::recorder {

void RecordingProgress::add(std::uint64_t cycles_written, std::uint64_t cycles_not_written,
                            std::uint64_t frames_written, std::uint64_t frames_missed) {
  cycles_written_.fetch_add(cycles_written, std::memory_order_relaxed);
  cycles_not_written_.fetch_add(cycles_not_written, std::memory_order_relaxed);
  frames_written_.fetch_add(frames_written, std::memory_order_relaxed);
  frames_missed_.fetch_add(frames_missed, std::memory_order_relaxed);
}

bool RecordingProgress::fail(std::string message) {
  // A plain load skips the allocation once an error is set; the compare-exchange settles racing
  // callers, and the loser deletes its copy.
  if (first_error_.load(std::memory_order_relaxed) != nullptr) return false;
  auto* made = new std::string(std::move(message));
  const std::string* expected = nullptr;
  if (first_error_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return true;
  delete made;
  return false;
}

void RecordingProgress::end() {
  {
    // Storing under the lock stops a waiter from checking ended() and then sleeping through the
    // notify.
    std::lock_guard lock(end_mutex_);
    ended_.store(true, std::memory_order_release);
  }
  end_changed_.notify_all();
}

bool RecordingProgress::wait_for_end(std::chrono::nanoseconds limit) {
  std::unique_lock lock(end_mutex_);
  // The predicate covers spurious wakeups; false means the limit passed before end().
  return end_changed_.wait_for(lock, limit, [&] { return ended(); });
}

RecordingStats RecordingProgress::snapshot() const {
  RecordingStats stats;
  stats.ended = ended();  // first: what the worker did before its end is seen below
  stats.cycles_accepted = cycles_accepted_.load(std::memory_order_relaxed);
  stats.cycles_written = cycles_written_.load(std::memory_order_relaxed);
  stats.cycles_not_written = cycles_not_written_.load(std::memory_order_relaxed);
  // Once ended, accepted cycles not in the file count as not written: 10 accepted, 7 written and 2
  // reported gives max(2, 3) = 3; the min keeps the subtraction from wrapping.
  if (stats.ended) {
    stats.cycles_not_written =
        std::max(stats.cycles_not_written, stats.cycles_accepted - std::min(stats.cycles_accepted, stats.cycles_written));
  }
  stats.frames_written = frames_written_.load(std::memory_order_relaxed);
  stats.frames_missed = frames_missed_.load(std::memory_order_relaxed);
  stats.bytes_written = bytes_written_.load(std::memory_order_relaxed);
  stats.finished = finished_.load(std::memory_order_acquire);
  if (const std::string* error = first_error()) stats.error = *error;
  return stats;
}

}  // namespace kiv::recorder
