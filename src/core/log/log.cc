#include "log/log.h"

#include <array>
#include <memory>
#include <mutex>

#include "common/fork.h"

namespace kiv::log {
namespace {

// Entries are published by the count: a name is written before the count
// that makes it visible and never changed afterwards, so readers take no
// lock. A target without a level of its own keeps its entry, marked kNoLevel.
constexpr int kNoLevel = -1;

struct TargetLevel {
  std::array<char, kMaxTargetName + 1> name{};
  std::size_t name_size = 0;
  std::atomic<int> level{kNoLevel};
};

struct Facade {
  std::mutex mutex;                     // guards sink and target updates
  std::shared_ptr<const Sink> sink;     // guarded by mutex
  std::array<TargetLevel, kMaxTargetLevels> targets;  // see TargetLevel
  std::size_t targets_used = 0;         // guarded by mutex; readers use the count
};

Facade& facade();

// A thread of the parent may have held the lock at the fork. The sink and
// the levels carry over; only the lock is made afresh.
void start_afresh_in_child() { std::construct_at(&facade().mutex); }

// Never destroyed: background threads may log after static destructors ran.
Facade& facade() {
  static Facade* const made = [] {
    auto* facade = new Facade;
    common::on_fork_child(&start_afresh_in_child);
    return facade;
  }();
  return *made;
}

std::string_view name_of(const TargetLevel& entry) { return {entry.name.data(), entry.name_size}; }

}  // namespace

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
std::atomic<std::size_t> g_target_level_count{0};

bool target_admits(Level level, std::string_view target) {
  const Facade& all = facade();
  const std::size_t count = g_target_level_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (name_of(all.targets[i]) == target) {
      const int own = all.targets[i].level.load(std::memory_order_relaxed);
      return own == kNoLevel || static_cast<int>(level) <= own;
    }
  }
  return true;  // the maximum level, already checked, applies
}

void deliver(Level level, std::string_view target, const std::string& message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(facade().mutex);
    sink = facade().sink;
  }
  // Called outside the lock so a sink may log or replace itself.
  if (sink) (*sink)(level, target, message);
}
}  // namespace detail

void set_sink(Sink sink) {
  auto shared = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(facade().mutex);
  facade().sink = std::move(shared);
}

void set_max_level(Level level) {
  detail::g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

bool set_target_level(std::string_view target, Level level) {
  Facade& all = facade();
  std::lock_guard lock(all.mutex);
  for (std::size_t i = 0; i < all.targets_used; ++i) {
    if (name_of(all.targets[i]) == target) {
      all.targets[i].level.store(static_cast<int>(level), std::memory_order_relaxed);
      return true;
    }
  }
  if (all.targets_used == kMaxTargetLevels || target.size() > kMaxTargetName) return false;
  // Past the published count: no reader looks at this entry yet.
  TargetLevel& entry = all.targets[all.targets_used++];
  target.copy(entry.name.data(), target.size());
  entry.name_size = target.size();
  entry.level.store(static_cast<int>(level), std::memory_order_relaxed);
  detail::g_target_level_count.store(all.targets_used, std::memory_order_release);
  return true;
}

void clear_target_levels() {
  Facade& all = facade();
  std::lock_guard lock(all.mutex);
  for (std::size_t i = 0; i < all.targets_used; ++i) all.targets[i].level.store(kNoLevel, std::memory_order_relaxed);
}

}  // namespace kiv::log
