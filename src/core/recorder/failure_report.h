// How the recorder's worker reports what goes wrong, so that a failure that
// repeats (a full disk fails every cycle, a thousand times a second) is
// logged once with its cause, then as counts at most once a second while it
// lasts; the worker's summary at the end gives the totals. The first failure
// of all is also the recording's error (RecordingProgress::fail).
//
// A failure repeats when its cause was reported before, or when the output
// had already failed for good: every later write then fails for that one
// reason, whatever the step reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "log/log.h"
#include "recorder/progress.h"

namespace kiv::recorder {

inline constexpr char kLogTarget[] = "mcap_writer";

class FailureReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kCountInterval = std::chrono::seconds(1);
  static constexpr std::size_t kMaxCauses = 16;  // beyond them every failure counts as a repeat

  explicit FailureReport(RecordingProgress& progress) : progress_(progress) {}

  // One failure of the item in hand (a cycle, the stop, the file's start or
  // finish). `cause` is the same text each time the same thing fails (no
  // cycle number in it). The message is formatted only to be logged or to
  // become the recording's error.
  template <typename... Args>
  void failed(log::Level level, std::string_view cause, std::string_view pattern, const Args&... args) {
    item_failed_ = true;
    const bool repeat = is_repeat(cause);
    const bool first_error = progress_.first_error() == nullptr;
    if (!repeat) {
      item_logged_ = true;
      last_report_ = now_;
      if (!log::enabled(level, kLogTarget) && !first_error) return;
      std::string message = common::format(pattern, args...);
      log::write(level, kLogTarget, "{}", message);
      if (first_error) progress_.fail(std::move(message));
    } else {
      item_repeated_ = true;
      if (first_error) progress_.fail(common::format(pattern, args...));
    }
  }

  // From here on every failure is a repeat: the output has failed for good.
  void output_broken() { output_broken_ = true; }

  // Before each item, with the time it is handled at.
  void begin_item(Clock::time_point now);
  // After each item: counts it, and logs the repeats not yet reported once
  // kCountInterval has passed since the last report.
  void end_item();

  // Items with at least one failure.
  std::uint64_t failed_items() const { return failed_items_; }

 private:
  bool is_repeat(std::string_view cause);

  RecordingProgress& progress_;
  std::vector<std::string> causes_;  // reported in full
  bool output_broken_ = false;
  Clock::time_point now_{};
  Clock::time_point last_report_{};
  bool item_failed_ = false;
  bool item_logged_ = false;
  bool item_repeated_ = false;
  std::uint64_t failed_items_ = 0;
  std::uint64_t unreported_ = 0;  // items that failed only with repeats, since the last report
};

}  // namespace kiv::recorder
