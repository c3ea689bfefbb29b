// What a forked child inherits of its parent's threads: nothing but their
// traces. A lock such a thread held at the fork stays held for good in the
// child, and work it would have finished never will be. So the child must
// neither wait for that work nor use what those threads share with it.
//
// Three tools for that:
//   - process_generation(): one more in each child than in its parent; an
//     object that notes it at construction knows, by comparing, whether it
//     was inherited (a cheap load, fit for hot paths);
//   - NoForkScope: held by a background thread while it holds a lock that
//     objects of the rest of the process take too; fork() waits until no
//     thread is inside one;
//   - on_fork_child(reset): runs `reset` in every child, right after the
//     fork, for process-wide state to be made afresh.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv::common {

namespace detail {
extern std::atomic<std::uint64_t> g_process_generation;
}  // namespace detail

inline std::uint64_t process_generation() { return detail::g_process_generation.load(std::memory_order_relaxed); }

class NoForkScope {
 public:
  NoForkScope();
  ~NoForkScope();
  NoForkScope(const NoForkScope&) = delete;
  NoForkScope& operator=(const NoForkScope&) = delete;
};

// `reset` runs in the child's only thread, before anything else the child
// does; it must take no lock that another thread may have held.
void on_fork_child(void (*reset)());

}  // namespace kiv::common
