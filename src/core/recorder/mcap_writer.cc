#include "recorder/mcap_writer.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/format.h"
#include "log/log.h"
#include "mcap/sink.h"
#include "recorder/recording.h"
#include "recorder/worker.h"

namespace kiv::recorder {
namespace {

// Every writer of the process, for stop_all.
struct LiveWriters {
  std::mutex mutex;
  std::vector<McapWriter*> writers;  // guarded by mutex
};

LiveWriters& live_writers();

// The parent's writers are not the child's to stop, and the list's lock may
// have been held at the fork. (The old list's storage is left behind.)
void start_afresh_in_child() { std::construct_at(&live_writers()); }

// Never destroyed: a writer may be released after static destructors have run.
LiveWriters& live_writers() {
  static LiveWriters* const live = [] {
    auto* made = new LiveWriters;
    common::on_fork_child(&start_afresh_in_child);
    return made;
  }();
  return *live;
}

}  // namespace

using common::ErrorKind;
using work_queue::PutOutcome;

McapWriter::McapWriter() : McapWriter(make_work_queue()) {}

McapWriter::McapWriter(std::pair<WorkSender, WorkReceiver> queue)
    : sender_(std::move(queue.first)),
      slot_(std::make_shared<AttachmentSlot>()),
      progress_(std::make_shared<RecordingProgress>()) {
  try {
    std::thread(worker_thread_main, std::move(queue.second), slot_, progress_).detach();
  } catch (const std::system_error& error) {
    throw std::runtime_error(common::format("failed to spawn thread: {}", error.what()));
  }
  LiveWriters& live = live_writers();
  std::lock_guard lock(live.mutex);
  live.writers.push_back(this);
}

McapWriter::~McapWriter() {
  {
    LiveWriters& live = live_writers();
    std::lock_guard lock(live.mutex);
    std::erase(live.writers, this);
  }
  stop();
  if (inherited()) sender_.abandon();  // closing would take a lock the parent's worker may hold
}

common::Status McapWriter::start(std::string path) {
  if (path.find('\0') != std::string::npos) return common::fail(ErrorKind::invalid_argument, "embedded null byte");
  if (inherited()) return common::fail(ErrorKind::io, "Channel closed");
  std::lock_guard lock(start_mutex_);
  const State state = state_.load(std::memory_order_acquire);
  if (state == State::recording) return {};
  if (state == State::stopped) return common::fail(ErrorKind::io, "Channel closed");  // the worker ends with that request
  // One open, here, so that the caller learns at once why a file cannot be
  // made. A FIFO waits in open() for its reader: that wait is the worker's.
  auto file = open_recording_file(path, mcap::ReaderWait::refuse);
  if (!file && file.failure().system_error != ENXIO) {
    common::Error error = file.failure();
    error.kind = ErrorKind::io;
    error.message = creation_failure(path, file.error());
    log::write(log::Level::Error, kLogTarget, "{}", error.message);
    start_error_ = error;
    return error;
  }
  Start start{std::move(path), file ? std::move(*file) : nullptr};
  // Under the lock only start and close move the state on from idle.
  State expected = State::idle;
  if (!state_.compare_exchange_strong(expected, State::recording, std::memory_order_acq_rel)) {
    return common::fail(ErrorKind::io, "Channel closed");
  }
  start_error_.reset();
  began_ = true;
  // The frames the hub dropped before now are not this recording's to miss.
  skip_trimmed_frames(*slot_);
  // Full is out of reach: the reserve holds this Start and the one Stop.
  if (sender_.put_reserved(std::move(start)).outcome != PutOutcome::accepted) {
    return common::fail(ErrorKind::io, "Channel closed");
  }
  return {};
}

common::Result<std::uint64_t> McapWriter::write_cycle(cycle_record::CycleRecordData record) {
  if (state_.load(std::memory_order_acquire) != State::recording || inherited()) [[unlikely]] {
    return common::fail(ErrorKind::refused, inherited() ? "Channel closed" : "McapWriter not started");
  }
  const std::uint64_t sequence = sequence_.fetch_add(1, std::memory_order_relaxed);
  progress_->cycle_accepted();  // before the put: the worker may write it at once
  auto put = sender_.try_put(
      Cycle{std::make_unique<cycle_record::CycleRecordData>(std::move(record)), sequence});
  if (put.outcome == PutOutcome::accepted) return sequence;
  progress_->cycle_refused();
  if (put.outcome == PutOutcome::full) return common::fail(ErrorKind::refused, "McapWriter queue full; dropping cycle");
  return common::fail(ErrorKind::refused, "Channel closed");
}

void McapWriter::attach_image_hub(const image_hub::ImageHub& hub, std::optional<std::uint64_t> cursor) {
  // Nobody here would read it, and the parent's worker may hold its lock.
  if (inherited()) return;
  // Frames gone from the hub before it was attached are none of this
  // recording's; only those that go while attached count as missed.
  slot_->replace({hub, std::max(cursor.value_or(0), hub.trimmed_through())});
}

void McapWriter::stop() { stop_at(std::numeric_limits<double>::infinity()); }

void McapWriter::stop_at(double stop_timestamp) {
  // A closed queue means the worker is gone; the request is dropped, and
  // with it what kept process exit waiting.
  if (auto request = take_stop_request(stop_timestamp)) (void)sender_.put_reserved(std::move(*request));
}

std::optional<Stop> McapWriter::take_stop_request(double stop_timestamp) {
  if (inherited()) return std::nullopt;
  // Of two stop requests only one finds the writer recording.
  State expected = State::recording;
  if (!state_.compare_exchange_strong(expected, State::stopped, std::memory_order_acq_rel)) return std::nullopt;
  const std::uint64_t sequence = sequence_.fetch_add(1, std::memory_order_relaxed);
  return Stop{sequence, stop_timestamp, common::PendingWork::begin()};
}

void McapWriter::stop_all() {
  LiveWriters& live = live_writers();
  std::lock_guard lock(live.mutex);  // no writer goes meanwhile
  for (McapWriter* writer : live.writers) writer->stop();
}

std::uint64_t McapWriter::current_sequence() const { return sequence_.load(std::memory_order_relaxed); }

void McapWriter::close() {
  if (inherited()) return;
  stop();
  std::lock_guard lock(start_mutex_);
  State expected = State::idle;
  if (state_.compare_exchange_strong(expected, State::stopped, std::memory_order_acq_rel)) {
    // No recording, so no number: the request only ends the worker.
    (void)sender_.put_reserved(Stop{current_sequence(), std::numeric_limits<double>::infinity(),
                                    common::PendingWork::begin()});
  }
}

bool McapWriter::wait_closed_for(std::chrono::nanoseconds limit) {
  // In a forked child the parent's worker is not there to wait for.
  return inherited() || progress_->wait_for_end(limit);
}

common::Status McapWriter::outcome() const {
  if (inherited()) return {};
  const RecordingStats stats = this->stats();
  if (stats.error) return common::fail(ErrorKind::io, *stats.error);
  std::lock_guard lock(start_mutex_);
  if (began_ && !stats.finished) return common::fail(ErrorKind::io, "McapWriter: the recording was not finished");
  return {};
}

RecordingStats McapWriter::stats() const {
  RecordingStats stats = progress_->snapshot();
  // A forked child leaves the handle's lock alone, as every call does there.
  if (!stats.error && !inherited()) {
    std::lock_guard lock(start_mutex_);
    if (start_error_) stats.error = start_error_->message;
  }
  return stats;
}

}  // namespace kiv::recorder
