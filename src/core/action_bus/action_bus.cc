/*
 * Lock-guarded writes and reads over a ByteRing. read() copies the oldest entry out through
 * read_with, which keeps the emptied entry's storage in spare_ for later writes.
 */
#include "action_bus/action_bus.h"

#include <algorithm>

namespace kiv::action_bus {

// Capacity 0 becomes 1 because push_copy_evicting requires capacity() > 0.
ActionBus::ActionBus(std::uint64_t capacity) : queue_(std::max<std::uint64_t>(capacity, 1)) {}

void ActionBus::write(common::ByteView entry) {
  std::lock_guard lock(mutex_);
  common::push_copy_evicting(queue_, entry, std::move(spare_));
}

std::optional<common::Bytes> ActionBus::read() {
  std::optional<common::Bytes> entry;
  read_with([&](common::ByteView oldest) { entry.emplace(oldest.begin(), oldest.end()); });
  return entry;
}

bool ActionBus::is_empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

}  // namespace kiv::action_bus
