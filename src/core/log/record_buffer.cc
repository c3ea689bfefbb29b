/*
 * Each of the three operations runs under mutex_; push and put_back raise pending_ and take lowers
 * it, so has_records can read it without the lock.
 */
#include "log/record_buffer.h"

#include <iterator>
#include <utility>

namespace kiv::log {

void RecordBuffer::push(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  // A full buffer still raises pending_, so a drop alone is reported by the next take.
  if (records_.size() >= capacity_) {
    ++dropped_;
  } else {
    records_.push_back({level, std::string(target), std::string(message)});
  }
  pending_.store(true, std::memory_order_relaxed);
}

TakenRecords RecordBuffer::take() {
  TakenRecords taken;
  std::lock_guard lock(mutex_);
  taken.records.assign(std::make_move_iterator(records_.begin()), std::make_move_iterator(records_.end()));
  records_.clear();
  taken.dropped = std::exchange(dropped_, 0);
  pending_.store(false, std::memory_order_relaxed);
  return taken;
}

void RecordBuffer::put_back(std::vector<BufferedRecord> records) {
  if (records.empty()) return;
  std::lock_guard lock(mutex_);
  // put_back may grow the deque past capacity_; every push is then dropped until a take empties
  // it.
  records_.insert(records_.begin(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  pending_.store(true, std::memory_order_relaxed);
}

}  // namespace kiv::log
