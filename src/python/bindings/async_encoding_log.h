// What ImageWriter.submit_async reports of each encoding: Python hands it no
// callback, so the outcome goes to the log, under the binding's target.
// Plain C++: the encoding thread calls it without the interpreter.
#pragma once

#include "common/bytes.h"
#include "common/result.h"

namespace kiv::python {

// A Debug record with the stream's length, or an Error record with the
// failure, target "kiv_rs".
void log_async_outcome(const common::Result<common::Bytes>& outcome);

}  // namespace kiv::python
