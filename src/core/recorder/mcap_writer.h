// The recorder's handle: what the control loop calls on its hot path.
//
// The recorder component, one decision per unit: this handle (the calls and
// their refusals), work_item.h (what it sends the worker, through a bounded
// queue), attachment_slot.h (the link to a frame store and the frames taken
// from it), worker.h (the thread: which item, which frames, what is logged)
// and recording.h (what the file holds: topics, schemas, chunking). A new
// recorded topic or another chunking policy is recording.h/.cc's alone.
//
// Its calls do not write the file. `start` opens it (so that a path that
// cannot be created fails there, with the system's reason) and hands it to
// the worker; `write_cycle` and `stop` check a little state and put a work
// item on the bounded queue; `attach_image_hub` replaces the worker's link
// to a frame store. The worker thread, started by the constructor and never
// waited for by stop or release, does the rest (see worker.h), counting what
// it does into the recording's progress, which `stats` reads and `close`
// waits on. A writer records one file in its life. Each stop request is
// pending work (common/pending_work.h) until the worker has finished the
// file, so that process exit can wait for it.
//
// No call ever waits for the worker: `start` and `stop` put their one item
// each into room the queue keeps for them, so a worker stalled on its output
// (a FIFO nobody reads, a hung network file system) holds up no caller.
//
// A writer inherited by a forked child has no worker there: it is closed
// for good ("Channel closed" from start and write_cycle; stop and
// attach_image_hub do nothing), and it never touches the queue or slot that
// the parent's worker may have left locked. The parent's recording goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/fork.h"
#include "common/result.h"
#include "cycle_record/cycle_record.h"
#include "image_hub/image_hub.h"
#include "recorder/attachment_slot.h"
#include "recorder/progress.h"
#include "recorder/work_item.h"

namespace kiv::recorder {

class McapWriter {
 public:
  // Starts the worker thread; throws std::runtime_error("failed to spawn
  // thread: ...") when the system refuses one.
  McapWriter();
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;
  // Does what stop() does, then closes the queue; the worker finishes the
  // file on its own thread.
  ~McapWriter();

  // Creates (or truncates) the file at `path` and starts recording into it.
  // Ignored while recording. Refused, before anything else, with "embedded
  // null byte" (invalid_argument) for a path with a NUL, which the system
  // would cut short there: the file would be made elsewhere. A file that
  // cannot be created fails with `Failed to create file "{path}": {reason}`
  // (io, with the system's error number), also logged; the writer stays
  // idle, and a later start may try again. A FIFO without a reader is left
  // for the worker to open, which waits for one, so start never waits.
  // "Channel closed" (io: the file can no longer be opened) once the worker
  // is gone or a stop request has been sent: the worker ends with that
  // request, so a later recording could never happen.
  common::Status start(std::string path);

  // Queues the record without waiting and returns its sequence number.
  // Errors (all refused): "McapWriter not started", "McapWriter queue full;
  // dropping cycle", "Channel closed"; the last two use up a sequence number.
  common::Result<std::uint64_t> write_cycle(cycle_record::CycleRecordData record);

  // The worker takes frames from this hub from now on, starting after frame
  // number `cursor` (0: from the first it still holds).
  void attach_image_hub(const image_hub::ImageHub& hub, std::optional<std::uint64_t> cursor);

  // Queues a stop request (with the frames up to `stop_timestamp`) if
  // recording; returns without waiting for the worker.
  void stop();
  void stop_at(double stop_timestamp);

  // The number the next accepted cycle or stop request would get.
  std::uint64_t current_sequence() const;

  // Ends the writer for good without waiting: what stop() does while
  // recording; an idle writer is closed too, so that its worker ends.
  void close();
  // Waits up to `limit` for the worker to have ended (the file finished or
  // given up); true once it has. Call close() first, or it may never end.
  bool wait_closed_for(std::chrono::nanoseconds limit);
  // Once closed: what became of the recording. An error (io) with the first
  // failure's text when it is not whole: not created, cycles or frames not
  // written, not finished. Success when it is whole, or was never asked for.
  common::Status outcome() const;

  // The recording's counts and first error so far (a start that failed
  // included); cheap: no file access, no lock the worker takes.
  RecordingStats stats() const;

  // Sends every writer of the process that is still recording its stop
  // request, as releasing it would. For process exit, where a writer still
  // referenced would never be released (and its file never finished).
  static void stop_all();

 private:
  // Each state is left only forward, so a writer sends one Start and one
  // Stop at most.
  enum class State : std::uint8_t { idle, recording, stopped };

  explicit McapWriter(std::pair<WorkSender, WorkReceiver> queue);
  // Made in another process, whose worker this one does not have.
  bool inherited() const { return generation_ != common::process_generation(); }
  // Ends the recording; the request to send if there was one.
  std::optional<Stop> take_stop_request(double stop_timestamp);
  std::optional<common::Error> start_error() const;

  WorkSender sender_;
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<State> state_{State::idle};
  const std::uint64_t generation_ = common::process_generation();
  std::shared_ptr<AttachmentSlot> slot_;
  std::shared_ptr<RecordingProgress> progress_;
  // Taken by callers only, never by the worker: one start at a time, so
  // that a second start never creates (and truncates) a file in vain.
  mutable std::mutex start_mutex_;
  std::optional<common::Error> start_error_;  // guarded: the last start's failure
  bool began_ = false;  // guarded: a start succeeded
};

}  // namespace kiv::recorder
