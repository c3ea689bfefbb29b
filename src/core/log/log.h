// Logging facade: background threads report here, since they cannot raise
// into Python.
//
// A record has a level, a target (the reporting component: "kiv_rs",
// "mcap_writer") and a message. Levels decide which records are admitted: a
// process-wide maximum level (off by default), and, for targets given one of
// their own, that target's level. A message is formatted only when admitted.
// Admitted records go to the one optional sink; embedding programs and tests
// install it (the Python module installs one that buffers records for
// Python's `logging`).
//
// A forked child may log at once, whatever its parent's threads were doing:
// the facade's lock is made afresh in the child.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/format.h"

namespace kiv::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Installs (or, with an empty function, removes) the sink. Thread-safe. A
// delivery already under way on another thread may still run the sink this
// replaces, so a sink owns what it uses (captured by value), never a
// reference to state that its installer may free.
void set_sink(Sink sink);
// The level of every target without one of its own; records above it are
// refused before any per-target look-up.
void set_max_level(Level level);
Level max_level();

// Gives `target` a level of its own, which then applies instead of the
// maximum level (but never admits what the maximum level refuses: keep it at
// least as high). A few targets at most (kMaxTargetLevels); names up to
// kMaxTargetName bytes. Returns false when either limit is exceeded.
inline constexpr std::size_t kMaxTargetLevels = 8;
inline constexpr std::size_t kMaxTargetName = 31;
bool set_target_level(std::string_view target, Level level);
// Every target follows the maximum level again.
void clear_target_levels();

namespace detail {
extern std::atomic<int> g_max_level;
extern std::atomic<std::size_t> g_target_level_count;
bool target_admits(Level level, std::string_view target);
void deliver(Level level, std::string_view target, const std::string& message);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::g_target_level_count.load(std::memory_order_acquire) == 0 || detail::target_admits(level, target);
}

template <typename... Args>
void write(Level level, std::string_view target, std::string_view pattern, const Args&... args) {
  if (!enabled(level, target)) return;
  detail::deliver(level, target, common::format(pattern, args...));
}

}  // namespace kiv::log
