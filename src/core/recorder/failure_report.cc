/*
 * Sorts each failure into new or repeat by its cause text; items that failed only with repeats are
 * counted, and end_item logs that count at most once per kCountInterval.
 */
#include "recorder/failure_report.h"

#include <algorithm>
#include <cmath>

namespace kiv::recorder {

bool FailureReport::is_repeat(std::string_view cause) {
  if (output_broken_) return true;
  if (std::find(causes_.begin(), causes_.end(), cause) != causes_.end()) return true;
  // Past kMaxCauses stored causes, a new cause is treated as a repeat and is not kept.
  if (causes_.size() >= kMaxCauses) return true;
  causes_.emplace_back(cause);
  return false;
}

void FailureReport::begin_item(Clock::time_point now) {
  now_ = now;
  item_failed_ = item_logged_ = item_repeated_ = false;
}

void FailureReport::end_item() {
  if (!item_failed_) return;
  ++failed_items_;
  if (item_repeated_ && !item_logged_) ++unreported_;
  // With the last report at 0 s, an item at 0.4 s keeps its count, while one at 1.2 s logs it.
  if (unreported_ == 0 || now_ - last_report_ < kCountInterval) return;
  // Tenths of a second: a count line reads "in the last 1.2 s".
  const double seconds = std::round(std::chrono::duration<double>(now_ - last_report_).count() * 10.0) / 10.0;
  log::write(log::Level::Error, kLogTarget, "McapWriter: {} more cycles failed in the last {} s ({} in all so far)",
             unreported_, seconds, failed_items_);
  unreported_ = 0;
  last_report_ = now_;
}

}  // namespace kiv::recorder
