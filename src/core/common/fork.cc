#include "common/fork.h"

#include <pthread.h>

namespace kiv::common {

namespace detail {
std::atomic<std::uint64_t> g_process_generation{0};
}  // namespace detail

namespace {

// Prefers the fork that waits over threads that come later, so a busy
// background thread cannot hold a fork off for long.
void init_gate(pthread_rwlock_t& gate) {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&gate, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

// Never destroyed: a background thread may still use it after static
// destructors have run.
pthread_rwlock_t& fork_gate() {
  static pthread_rwlock_t* const gate = [] {
    auto* made = new pthread_rwlock_t;
    init_gate(*made);
    return made;
  }();
  return *gate;
}

void before_fork() { pthread_rwlock_wrlock(&fork_gate()); }
void after_fork_in_parent() { pthread_rwlock_unlock(&fork_gate()); }
void after_fork_in_child() {
  // Made afresh rather than unlocked: the lock belongs to the forking
  // thread, which has another thread id in the child.
  init_gate(fork_gate());
  detail::g_process_generation.fetch_add(1, std::memory_order_relaxed);
}

// When the module is loaded, before any thread of ours exists. Fails only
// for want of memory, and then a child inherits everything as it was.
[[maybe_unused]] const bool g_fork_handlers_registered =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace

NoForkScope::NoForkScope() { pthread_rwlock_rdlock(&fork_gate()); }
NoForkScope::~NoForkScope() { pthread_rwlock_unlock(&fork_gate()); }

void on_fork_child(void (*reset)()) { (void)pthread_atfork(nullptr, nullptr, reset); }

}  // namespace kiv::common
