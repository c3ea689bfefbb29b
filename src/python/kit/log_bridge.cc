#include "kit/log_bridge.h"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/file_io.h"
#include "common/fork.h"
#include "common/format.h"
#include "kit/errors.h"
#include "kit/imports.h"
#include "kit/interpreter_exit.h"
#include "kit/ref.h"

namespace kiv::python {
namespace {

using log::Level;

// Plenty for what the module logs (its failures are reported once, then
// counted); a flood of debug records is cut here instead of growing memory.
constexpr std::size_t kBufferedRecords = 1024;

constexpr char kRootLogger[] = "kiv_rs";

struct Target {
  const char* name;    // the facade's
  const char* logger;  // Python's
};
constexpr std::array<Target, 2> kTargets = {{{"kiv_rs", "kiv_rs"}, {"mcap_writer", "kiv_rs.mcap_writer"}}};

// From the most verbose: the first a logger admits is its level.
constexpr std::array<Level, 5> kLevels = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};

int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 5;
    case Level::Off: break;
  }
  return 0;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "Level 5";
    case Level::Off: break;
  }
  return "NOTSET";
}

std::string logger_name(std::string_view target) {
  for (const Target& known : kTargets) {
    if (target == known.name) return known.logger;
  }
  return std::string(kRootLogger) + "." + std::string(target);
}

// A thread of the parent may have held the buffer's lock at the fork; the
// child starts with a buffer of its own (the parent hands on its records,
// and the old buffer is left behind).
void start_afresh_in_child() { detail::g_log_records = new log::RecordBuffer(kBufferedRecords); }

// A handler that fails with an ordinary exception is the program's to see,
// not the recorder's caller's: reported as unraisable, and the next record
// goes on. Anything else (KeyboardInterrupt, SystemExit) propagates.
void report_or_propagate(PyObject* context) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonErrorSet{};
  PyErr_WriteUnraisable(context);
}

bool logger_admits(PyObject* logger, Level level) {
  Ref admitted = Ref::check(PyObject_CallMethod(logger, "isEnabledFor", "i", python_level(level)));
  const int truth = PyObject_IsTrue(admitted.get());
  if (truth < 0) raise_current();
  return truth == 1;
}

Level admitted_level(PyObject* get_logger, const char* name) {
  Ref logger = Ref::check(PyObject_CallFunction(get_logger, "s", name));
  for (Level level : kLevels) {
    if (logger_admits(logger.get(), level)) return level;
  }
  return Level::Off;
}

// The loggers met while handing records on, each looked up once.
class Loggers {
 public:
  PyObject* get(std::string_view target) {
    for (auto& [name, logger] : loggers_) {
      if (name == target) return logger.get();
    }
    if (!get_logger_) get_logger_ = module_attribute("logging", "getLogger");
    const std::string name = logger_name(target);
    Ref logger = Ref::check(PyObject_CallFunction(get_logger_.get(), "s#", name.data(),
                                                  static_cast<Py_ssize_t>(name.size())));
    loggers_.emplace_back(std::string(target), std::move(logger));
    return loggers_.back().second.get();
  }

 private:
  Ref get_logger_;
  std::vector<std::pair<std::string, Ref>> loggers_;
};

void hand_on(Loggers& loggers, Level level, std::string_view target, std::string_view message) {
  PyObject* logger = loggers.get(target);
  // The text is the message itself: with no arguments, logging leaves any
  // "%" in it alone.
  Ref done = Ref::check(PyObject_CallMethod(logger, "log", "is#", python_level(level), message.data(),
                                            static_cast<Py_ssize_t>(message.size())));
}

bool g_handing_on = false;  // guarded by the GIL: one thread hands on at a time, in order

}  // namespace

namespace detail {

// Never destroyed: worker threads may log after static destructors ran.
log::RecordBuffer* g_log_records = new log::RecordBuffer(kBufferedRecords);

void hand_records_to_logging() {
  // Past the exit's start the logging machinery may already be gone; what
  // still waits then goes to stderr at the very end (write_late_log_records).
  if (g_handing_on || interpreter_exit_began()) return;
  g_handing_on = true;
  struct Done {
    ~Done() { g_handing_on = false; }
  } done;
  refresh_log_levels();
  log::TakenRecords taken = g_log_records->take();
  Loggers loggers;
  for (std::size_t i = 0; i < taken.records.size(); ++i) {
    const log::BufferedRecord& record = taken.records[i];
    try {
      try {
        hand_on(loggers, record.level, record.target, record.message);
      } catch (const PythonErrorSet&) {
        report_or_propagate(nullptr);
      }
    } catch (const PythonErrorSet&) {
      std::vector<log::BufferedRecord> rest(std::make_move_iterator(taken.records.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                                            std::make_move_iterator(taken.records.end()));
      g_log_records->put_back(std::move(rest));
      throw;
    }
  }
  if (taken.dropped > 0) {
    const std::string warning = common::format(
        "{} log records of kiv_rs were dropped: more than {} waited to be handed to logging", taken.dropped,
        g_log_records->capacity());
    try {
      hand_on(loggers, Level::Warn, kRootLogger, warning);
    } catch (const PythonErrorSet&) {
      report_or_propagate(nullptr);
    }
  }
}

}  // namespace detail

void install_log_bridge() {
  common::on_fork_child(&start_afresh_in_child);
  log::set_sink([](Level level, std::string_view target, std::string_view message) {
    detail::g_log_records->push(level, target, message);
  });
  refresh_log_levels();
}

void refresh_log_levels() {
  try {
    Ref get_logger = module_attribute("logging", "getLogger");
    Level most_verbose = Level::Off;
    for (const Target& target : kTargets) {
      const Level level = admitted_level(get_logger.get(), target.logger);
      log::set_target_level(target.name, level);
      if (static_cast<int>(level) > static_cast<int>(most_verbose)) most_verbose = level;
    }
    log::set_max_level(most_verbose);
  } catch (const PythonErrorSet&) {
    report_or_propagate(nullptr);  // the levels stay as they were
  }
}

void write_late_log_records() {
  const log::TakenRecords taken = detail::g_log_records->take();
  std::string text;
  for (const log::BufferedRecord& record : taken.records) {
    if (static_cast<int>(record.level) > static_cast<int>(Level::Warn)) continue;
    text += common::format("{}:{}:{}\n", level_name(record.level), logger_name(record.target), record.message);
  }
  if (taken.dropped > 0) {
    text += common::format("WARNING:{}:{} log records of kiv_rs were dropped\n", kRootLogger, taken.dropped);
  }
  (void)common::write_all(STDERR_FILENO, common::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kiv::python
