// Test helper: records every log record while alive, at every level.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace kiv::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

class LogCapture {
 public:
  // The sink owns the records with the capture: a worker thread may still be
  // delivering through it after the capture is gone.
  explicit LogCapture(log::Level max_level = log::Level::Trace) {
    log::set_max_level(max_level);
    log::set_sink([state = state_](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(state->mutex);
      state->records.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() {
    log::set_sink({});
    log::set_max_level(log::Level::Off);
  }

  std::vector<LogRecord> records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
  }

  bool contains(const LogRecord& wanted) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& record : state_->records) {
      if (record == wanted) return true;
    }
    return false;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<LogRecord> records;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kiv::testing
