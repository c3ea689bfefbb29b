// A bounded buffer of log records: where threads that may not call into the
// program's own logging (it needs a lock they must not take, or an
// interpreter they must not enter) leave their records, for a thread that
// may to take out and hand on.
//
//   RecordBuffer buffer(1024);
//   log::set_sink([&](auto level, auto target, auto message) { buffer.push(level, target, message); });
//   ...
//   if (buffer.has_records()) for (auto& record : buffer.take().records) hand_on(record);
//
// Pushing never waits for the taker: when the buffer is full the record is
// dropped and counted, and the count comes out with the next take. Checking
// for records is one atomic load, for hot paths that look on every call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace kiv::log {

struct BufferedRecord {
  Level level = Level::Off;
  std::string target;
  std::string message;
  bool operator==(const BufferedRecord&) const = default;
};

struct TakenRecords {
  std::vector<BufferedRecord> records;  // oldest first
  std::uint64_t dropped = 0;  // refused for want of room since the last take
};

class RecordBuffer {
 public:
  explicit RecordBuffer(std::size_t capacity) : capacity_(capacity) {}

  void push(Level level, std::string_view target, std::string_view message);
  TakenRecords take();
  // Puts records taken but not handed on back in front of the others,
  // room or not, so that none is lost and the order holds.
  void put_back(std::vector<BufferedRecord> records);

  bool has_records() const { return pending_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<BufferedRecord> records_;  // guarded by mutex_
  std::uint64_t dropped_ = 0;           // guarded by mutex_
  std::atomic<bool> pending_{false};    // records or a drop count wait
};

}  // namespace kiv::log
