// What a recording has come to, for the program to read at any time: how
// many cycles were accepted, written and not written, how many frames were
// written and missed, how many bytes the file holds, whether it is finished,
// and the first error met.
//
// The handle counts accepted cycles; the worker counts the rest as it goes
// and marks the end. Everything is read without a lock the worker takes
// (atomics, and an error text published once), so reading is cheap enough
// for every cycle and safe in a forked child whose parent's worker was
// mid-update.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::recorder {

struct RecordingStats {
  std::uint64_t cycles_accepted = 0;     // by write_cycle, numbered and queued
  std::uint64_t cycles_written = 0;      // in the file
  std::uint64_t cycles_not_written = 0;  // accepted, and failed or dropped
  std::uint64_t frames_written = 0;
  // Frames the attached hub numbered while recording that never reached the
  // file: gone from its history before the worker came to them, passed over
  // (newer than their cycle while a later-numbered frame was taken), or
  // taken and not written. Frames a cycle brought along and that were not
  // written count here too.
  std::uint64_t frames_missed = 0;
  std::uint64_t bytes_written = 0;  // what the file holds
  bool finished = false;            // summary and footer written
  bool ended = false;               // the worker has nothing left to do
  std::optional<std::string> error;  // the first error met, as logged
};

class RecordingProgress {
 public:
  RecordingProgress() = default;
  RecordingProgress(const RecordingProgress&) = delete;
  RecordingProgress& operator=(const RecordingProgress&) = delete;
  ~RecordingProgress() { delete first_error_.load(std::memory_order_acquire); }

  // The handle, around each put: counted before, so that the worker never
  // writes more than was accepted; taken back when the put is refused.
  void cycle_accepted() { cycles_accepted_.fetch_add(1, std::memory_order_relaxed); }
  void cycle_refused() { cycles_accepted_.fetch_sub(1, std::memory_order_relaxed); }

  // The worker.
  void add(std::uint64_t cycles_written, std::uint64_t cycles_not_written, std::uint64_t frames_written,
           std::uint64_t frames_missed);
  void set_bytes_written(std::uint64_t bytes) { bytes_written_.store(bytes, std::memory_order_relaxed); }
  // Keeps the first error only; true if this was it.
  bool fail(std::string message);
  void finished() { finished_.store(true, std::memory_order_release); }
  // The worker has ended: wakes whoever waits.
  void end();

  // Waits up to `limit` for the end; true once it came.
  bool wait_for_end(std::chrono::nanoseconds limit);
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  const std::string* first_error() const { return first_error_.load(std::memory_order_acquire); }

  // Once the worker has ended, every accepted cycle that is not in the file
  // counts as not written, those dropped unhandled with the queue included.
  RecordingStats snapshot() const;

 private:
  std::atomic<std::uint64_t> cycles_accepted_{0};
  std::atomic<std::uint64_t> cycles_written_{0};
  std::atomic<std::uint64_t> cycles_not_written_{0};
  std::atomic<std::uint64_t> frames_written_{0};
  std::atomic<std::uint64_t> frames_missed_{0};
  std::atomic<std::uint64_t> bytes_written_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> ended_{false};
  std::atomic<const std::string*> first_error_{nullptr};  // set once, owned
  // Only for waiting: the worker takes it once, at its end.
  std::mutex end_mutex_;
  std::condition_variable end_changed_;
};

}  // namespace kiv::recorder
