/*
 * Exposes the asynchronous MCAP recorder to Python. start opens the file, and write_cycle or
 * write_record hand the writer one cycle each and return its sequence number. stop or stop_at ends
 * the recording, and close waits until the file is finished. Records are parsed or read in full
 * before the writer is touched, and each failure the core reports becomes a Python exception.
 * close also serves as the context manager's exit; it waits in short GIL-free slices so that
 * Ctrl-C and log records are handled meanwhile.
 */
#include "recorder/mcap_writer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bindings/classes.h"
#include "bindings/cycle_record_argument.h"
#include "common/format.h"
#include "cycle_record/cycle_record.h"
#include "kit/gil.h"
#include "kit/log_bridge.h"
#include "kit/type_builder.h"

namespace kiv::python {
namespace {

using image_hub::ImageHub;
using recorder::McapWriter;

constexpr char kClassDoc[] =
    "McapWriter()\n--\n\n"
    "High-performance MCAP writer for KIV cycle records.\n\n"
    "Handles serialization (JSON for metadata, MessagePack for data) and\n"
    "MCAP channel/schema registration. Designed for fire-and-forget from Python.\n\n"
    "Constructor: ``McapWriter()``\n\n"
    "Methods:\n"
    "  - start(path: str) -> None  (starts writing to file)\n"
    "  - write_cycle(record: dict) -> int  (returns sequence number)\n"
    "  - stop() -> None\n"
    "  - current_sequence() -> int\n\n"
    "Example (Python):\n"
    "```python\n"
    "from kiv_rs import McapWriter\n"
    "writer = McapWriter()\n"
    "writer.start(\"/tmp/session.mcap\")\n"
    "seq = writer.write_cycle(record_dict)  # Returns sequence number\n"
    "```";
constexpr char kStartDoc[] =
    "start($self, path)\n--\n\n"
    "Start writing to the MCAP file.\n\n"
    "Args:\n"
    "  path: Path to the MCAP file to create\n\n"
    "Raises:\n"
    "  OSError: the file cannot be created; the subclass, errno, text and\n"
    "    filename are those open() gives, and the writer stays unstarted";
constexpr char kWriteCycleDoc[] =
    "write_cycle($self, record_json)\n--\n\n"
    "Write a complete cycle to MCAP.\n\n"
    "Args:\n"
    "  record: Dictionary representation of CycleRecord (as JSON string from Python)\n\n"
    "Returns:\n"
    "  Sequence number (u64) for ordering verification";
constexpr char kWriteRecordDoc[] =
    "write_record($self, record)\n--\n\n"
    "Write a complete cycle to MCAP, read straight from the record (no JSON text).\n\n"
    "Args:\n"
    "  record: CycleRecord dataclass instance, or its dict as dataclasses.asdict() makes it\n\n"
    "Returns:\n"
    "  Sequence number (u64) for ordering verification\n\n"
    "The record is read by the rules of write_cycle(json.dumps(record)), and the file\n"
    "gets the same bytes. A record that does not read raises ValueError naming the\n"
    "field, e.g. \"Failed to read CycleRecord: guard_results[2].layer: invalid type:\n"
    "floating point `1.5`, expected u32\"; refusals by the recorder are those of write_cycle.";
constexpr char kAttachImageHubDoc[] =
    "attach_image_hub($self, image_hub, window_sec, capture_images_on_clamp, cursor=None)\n--\n\n";
constexpr char kStopDoc[] =
    "stop($self, stop_timestamp=None)\n--\n\n"
    "Stop writing and close the MCAP file after draining images up to stop_timestamp.";
constexpr char kCurrentSequenceDoc[] =
    "current_sequence($self)\n--\n\n"
    "Get the current sequence counter.";
constexpr char kCloseDoc[] =
    "close($self, timeout=None)\n--\n\n"
    "Stop recording (as stop() does) and wait until the file is finished.\n\n"
    "Waits with the GIL released; Ctrl-C interrupts the wait. A second call\n"
    "gives the same outcome. Also called when a ``with McapWriter() as w:``\n"
    "block ends.\n\n"
    "Args:\n"
    "  timeout: Seconds to wait at most (None: until done)\n\n"
    "Raises:\n"
    "  OSError: the recording is not whole (the file could not be created,\n"
    "    writes failed, or finishing it failed); the message is the first\n"
    "    error the recorder met\n"
    "  TimeoutError: the file was not finished within timeout seconds";
constexpr char kStatsDoc[] =
    "stats($self)\n--\n\n"
    "What the recording has come to so far; cheap enough to call every cycle.\n\n"
    "Returns:\n"
    "  dict with cycles_accepted, cycles_written, cycles_not_written,\n"
    "  frames_written, frames_missed (numbered by the image hub but never\n"
    "  recorded), bytes_written (ints), finished (bool: the file is complete)\n"
    "  and error (the first error met, or None)";

// Between two looks at Ctrl-C and the log records.
constexpr auto kCloseWaitSlice = std::chrono::milliseconds(50);

std::unique_ptr<McapWriter> make() { return std::make_unique<McapWriter>(); }

// Opens the file here: a path that cannot be created raises as open() would.
// The failure's log record is handed on before the exception.
void start(McapWriter& writer, std::string_view path) {
  refresh_log_levels();
  auto status = writer.start(std::string(path));
  deliver_log_records();
  // The path goes with the failure so that the OSError names the file; on failure the writer stays
  // unstarted.
  if (!status) raise(status.failure(), path);
}

// The record is read before anything else happens, so bad JSON leaves the
// writer untouched.
std::uint64_t write_cycle(McapWriter& writer, std::string_view record_json) {
  auto record = cycle_record::read_cycle_record(record_json);
  // A parse failure keeps the core's error kind but gets a prefixed message; a well-formed record
  // that the writer refuses raises through value_or_raise instead.
  if (!record) raise({record.failure().kind, common::format("Failed to parse CycleRecord JSON: {}", record.error())});
  return value_or_raise(writer.write_cycle(std::move(record).value()));
}

// Read on the way in (cycle_record_argument.h), so a record that does not
// read leaves the writer untouched, as with write_cycle.
std::uint64_t write_record(McapWriter& writer, cycle_record::CycleRecordData record) {
  return value_or_raise(writer.write_cycle(std::move(record)));
}

// `window_sec` and `capture_images_on_clamp` are part of the Python
// signature, and converted (so checked) as such, but what is recorded depends
// only on the hub, the cursor and the cycle records.
void attach_image_hub(McapWriter& writer, InstanceOf<ImageHub> image_hub, [[maybe_unused]] double window_sec,
                      [[maybe_unused]] bool capture_images_on_clamp, std::optional<std::uint64_t> cursor) {
  // Only the hub's core object and the cursor reach the writer; a cursor of None arrives as an
  // empty optional.
  writer.attach_image_hub(image_hub.core, cursor);
}

void stop(McapWriter& writer, std::optional<double> stop_timestamp) {
  // With no stop_timestamp, stop() runs, so any bound on draining is the writer's own; a number
  // goes to stop_at.
  if (stop_timestamp) {
    writer.stop_at(*stop_timestamp);
  } else {
    writer.stop();
  }
}

std::uint64_t current_sequence(McapWriter& writer) { return writer.current_sequence(); }

void close(McapWriter& writer, std::optional<double> timeout) {
  // The negated comparison also rejects NaN, which fails every comparison, so
  // close(timeout=float('nan')) raises ValueError instead of waiting.
  if (timeout && !(*timeout >= 0.0)) {
    raise({common::ErrorKind::invalid_argument, "'timeout' must be a non-negative number"});
  }
  using Clock = std::chrono::steady_clock;
  // Beyond any real wait (and beyond what a time point can hold): no limit.
  const bool bounded = timeout && *timeout < 1e9;
  const auto deadline =
      bounded ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout))
              : Clock::time_point::max();
  // Requests the stop before waiting; a second call waits on the same recording and so gives the
  // same outcome.
  writer.close();
  for (;;) {
    // Each slice lasts at most 50 ms and never less than zero: with 120 ms left it is 50 ms, with
    // 20 ms left it is 20 ms, and past the deadline it is 0 ms, which just polls once more.
    const auto slice = std::min<Clock::duration>(kCloseWaitSlice, std::max(deadline - Clock::now(), Clock::duration(0)));
    // Only the wait runs without the GIL; signal checks and log delivery need the GIL and happen
    // between slices.
    if (without_gil([&] { return writer.wait_closed_for(slice); })) break;
    // A pending signal whose handler raised, such as KeyboardInterrupt on Ctrl-C, ends the wait
    // with that exception.
    if (PyErr_CheckSignals() != 0) raise_current();
    deliver_log_records();
    // Checked only after a slice that did not finish, so a recording done just in time still
    // succeeds; timeout 0 waits one zero-length slice and raises TimeoutError unless the file is
    // already finished.
    if (Clock::now() >= deadline) {
      raise({common::ErrorKind::timed_out,
             common::format("McapWriter.close(): the recording was not finished within {} s", *timeout)});
    }
  }
  deliver_log_records();
  // Finished is not the same as whole: if the recorder met an error, the first one raises OSError
  // now.
  ok_or_raise(writer.outcome());
}

void close_at_exit(McapWriter& writer) { close(writer, std::nullopt); }

// Takes the stats once and copies them field by field into a new dict; error goes in as given,
// None when no error was met.
Ref stats(McapWriter& writer) {
  const recorder::RecordingStats stats = writer.stats();
  return DictBuilder()
      .set("cycles_accepted", stats.cycles_accepted)
      .set("cycles_written", stats.cycles_written)
      .set("cycles_not_written", stats.cycles_not_written)
      .set("frames_written", stats.frames_written)
      .set("frames_missed", stats.frames_missed)
      .set("bytes_written", stats.bytes_written)
      .set("finished", stats.finished)
      .set("error", stats.error)
      .release();
}

std::string repr(McapWriter&) { return "McapWriter(async)"; }

}  // namespace

// context_manager makes leaving a with block call close_at_exit, so the block's end waits without
// limit for the file and raises its failure.
PyTypeObject* build_mcap_writer_class() {
  return ClassBuilder<McapWriter, kClassDoc, LogDelivery>()
      .constructor<&make>()
      .method<&start, kStartDoc>()
      .method<&write_cycle, kWriteCycleDoc>()
      .method<&write_record, kWriteRecordDoc>()
      .method<&attach_image_hub, kAttachImageHubDoc>()
      .method<&stop, kStopDoc>()
      .method<&current_sequence, kCurrentSequenceDoc>()
      .method<&close, kCloseDoc>()
      .method<&stats, kStatsDoc>()
      .context_manager<&close_at_exit>()
      .repr<&repr>()
      .build();
}

}  // namespace kiv::python
