#include "common/fork.h"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kiv::common {

namespace detail {
std::atomic<std::uint64_t> g_process_generation{0};
}  // namespace detail

namespace {

// fork() waits here until no thread is inside a NoForkScope. Threads that
// come while it waits wait for it in turn, so a busy background thread
// cannot hold a fork off for long.
struct ForkGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t inside = 0;     // guarded by mutex
  bool fork_waiting = false;  // guarded by mutex
};

// Never destroyed: a background thread may still use it after static
// destructors have run.
ForkGate& fork_gate() {
  static ForkGate* const gate = new ForkGate;
  return *gate;
}

// The gate's lock is kept from here through the fork, in both processes.
void before_fork() {
  ForkGate& gate = fork_gate();
  std::unique_lock lock(gate.mutex);
  gate.fork_waiting = true;
  gate.changed.wait(lock, [&] { return gate.inside == 0; });
  gate.fork_waiting = false;
  lock.release();
}

void after_fork_in_parent() {
  ForkGate& gate = fork_gate();
  gate.mutex.unlock();
  gate.changed.notify_all();
}

void after_fork_in_child() {
  ForkGate& gate = fork_gate();
  // Threads of the parent may have been waiting on it; none of them is here.
  std::construct_at(&gate.changed);
  gate.mutex.unlock();  // this thread's own, from before_fork
  detail::g_process_generation.fetch_add(1, std::memory_order_relaxed);
}

// When the module is loaded, before any thread of ours exists. Fails only
// for want of memory, and then a child inherits everything as it was.
[[maybe_unused]] const bool g_fork_handlers_registered =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace

NoForkScope::NoForkScope() {
  ForkGate& gate = fork_gate();
  std::unique_lock lock(gate.mutex);
  gate.changed.wait(lock, [&] { return !gate.fork_waiting; });
  ++gate.inside;
}

NoForkScope::~NoForkScope() {
  ForkGate& gate = fork_gate();
  std::lock_guard lock(gate.mutex);
  if (--gate.inside == 0) gate.changed.notify_all();
}

void on_fork_child(void (*reset)()) { (void)pthread_atfork(nullptr, nullptr, reset); }

}  // namespace kiv::common
