// Runs a check in a forked child of the test process and reports how the
// child ended, for what a child inherits. The check must not use the test
// framework's assertions (the child's copy of it reports to nobody).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kiv::testing {

inline constexpr int kChildHung = -1;

// The child's exit status (0 when `check()` returned true, 1 when false), or
// kChildHung when it had not ended after 20 s and was killed.
template <typename Check>
int run_in_child(Check check) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check() ? 0 : 1);
  if (pid < 0) return -2;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kChildHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

}  // namespace kiv::testing
