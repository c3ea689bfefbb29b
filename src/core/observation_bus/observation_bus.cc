/*
 * Writes take the buffer's lock exclusively and store a copy of the entry, evicting the oldest;
 * every read takes it shared and copies what it returns, so no caller keeps a view into the ring
 * after unlocking.
 */
#include "observation_bus/observation_bus.h"

#include <algorithm>
#include <mutex>

namespace kiv::observation_bus {

// The ring gets at least one slot, while capacity_ keeps 0 as given.
ObservationBus::ObservationBus(std::uint64_t capacity)
    : buffer_(std::make_shared<Buffer>(std::max<std::uint64_t>(capacity, 1))), capacity_(capacity) {}

void ObservationBus::write(common::ByteView entry) {
  std::unique_lock lock(buffer_->mutex);
  common::push_copy_evicting(buffer_->entries, entry);
}

std::optional<common::Bytes> ObservationBus::read_latest() const {
  std::optional<common::Bytes> latest;
  // The copy is made inside visit_latest, under the read lock.
  visit_latest([&](common::ByteView entry) { latest.emplace(entry.begin(), entry.end()); });
  return latest;
}

std::vector<common::Bytes> ObservationBus::read_window(std::uint64_t n) const {
  std::vector<common::Bytes> window;
  std::shared_lock lock(buffer_->mutex);
  const auto& entries = buffer_->entries;
  // count never exceeds the size, so the start index cannot underflow: n = 10 over 3 entries
  // copies indices 0 to 2.
  const std::size_t count = std::min<std::uint64_t>(n, entries.size());
  window.reserve(count);
  for (std::size_t i = entries.size() - count; i < entries.size(); ++i) window.push_back(entries[i]);
  return window;
}

std::uint64_t ObservationBus::len() const {
  std::shared_lock lock(buffer_->mutex);
  return buffer_->entries.size();
}

bool ObservationBus::is_empty() const {
  std::shared_lock lock(buffer_->mutex);
  return buffer_->entries.empty();
}

}  // namespace kiv::observation_bus
