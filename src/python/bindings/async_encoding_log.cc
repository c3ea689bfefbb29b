/*
 * Writes one log record per finished background encoding: Debug with the byte count on success,
 * Error with the failure otherwise.
 */
#include "bindings/async_encoding_log.h"

#include "log/log.h"

namespace kiv::python {

void log_async_outcome(const common::Result<common::Bytes>& outcome) {
  if (outcome) {
    log::write(log::Level::Debug, "kiv_rs", "ImageWriter: encoded {} bytes async", outcome->size());
  } else {
    log::write(log::Level::Error, "kiv_rs", "ImageWriter: async encoding failed: {}", outcome.error());
  }
}

}  // namespace kiv::python
