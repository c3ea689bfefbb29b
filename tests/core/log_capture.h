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
  explicit LogCapture(log::Level max_level = log::Level::Trace) {
    log::set_max_level(max_level);
    // The sink shares the records: a detached thread (a released writer's
    // worker) may still be inside it after this capture is gone.
    log::set_sink([records = records_](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(records->mutex);
      records->list.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() {
    log::set_sink({});
    log::set_max_level(log::Level::Off);
  }

  std::vector<LogRecord> records() const {
    std::lock_guard lock(records_->mutex);
    return records_->list;
  }

  bool contains(const LogRecord& wanted) const {
    std::lock_guard lock(records_->mutex);
    for (const auto& record : records_->list) {
      if (record == wanted) return true;
    }
    return false;
  }

 private:
  struct Records {
    std::mutex mutex;
    std::vector<LogRecord> list;  // guarded by mutex
  };
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

}  // namespace kiv::testing
