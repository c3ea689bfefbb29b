// The module's log records, handed to Python's `logging`.
//
// Records of target "kiv_rs" go to the logger "kiv_rs", those of any other
// target T to "kiv_rs.T" ("mcap_writer" to "kiv_rs.mcap_writer"), at ERROR,
// WARNING, INFO, DEBUG, or 5 for Trace. Background threads never call Python:
// the sink leaves every record in a bounded buffer (what does not fit is
// counted, and handed on as one warning), and Python threads hand them to
// `logging`: at the next call into a class that asks for it (CallHooks
// below: one atomic load when nothing waits), in McapWriter.close(), and at
// interpreter exit. The facade admits for each target only what its logger
// would emit: the loggers' levels are read at import, when such an object is
// made, at McapWriter.start(), and each time records are handed on.
#pragma once

#include "log/record_buffer.h"

namespace kiv::python {

// At import: installs the sink and reads the loggers' levels. Throws
// PythonErrorSet.
void install_log_bridge();

// Reads the loggers' levels again.
void refresh_log_levels();

namespace detail {
// Made when the module is loaded; replaced only in a forked child.
extern log::RecordBuffer* g_log_records;
void hand_records_to_logging();
}  // namespace detail

// Hands the waiting records to `logging`, in order. A failing handler is
// reported as unraisable and the others go on; KeyboardInterrupt and the
// like propagate (PythonErrorSet) and leave the records not yet handed on
// waiting. Does nothing once the interpreter's exit has begun.
inline void deliver_log_records() {
  if (detail::g_log_records->has_records()) detail::hand_records_to_logging();
}

// For ClassBuilder: every call into the class hands the waiting records on;
// making an object reads the levels first.
struct LogDelivery {
  static void on_new() {
    refresh_log_levels();
    deliver_log_records();
  }
  static void on_call() { deliver_log_records(); }
};

// At the very end of the process, with Python gone: the records still
// waiting at WARNING or above (a file finished in the interpreter's last
// moments), to stderr as "LEVEL:logger:message" lines.
void write_late_log_records();

}  // namespace kiv::python
