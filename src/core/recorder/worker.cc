#include "recorder/worker.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/format.h"
#include "log/log.h"
#include "mcap/index_spool.h"
#include "mcap/sink.h"
#include "recorder/recording.h"

namespace kiv::recorder {
namespace {

using log::Level;
using work_queue::ReceiveOutcome;

constexpr auto kReceiveSlice = std::chrono::milliseconds(50);

// The summary's chunk indexes (one per cycle) wait on disk beside the
// recording, so a long recording's memory stays flat; in memory where no
// temporary file can be made there.
std::unique_ptr<mcap::IndexSpool> index_spool_beside(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto spool = mcap::make_file_spool(directory);
  return spool ? std::move(*spool) : mcap::make_memory_spool();
}

// What the worker keeps between items: the open recording, if any, and
// what it has reported.
class Worker {
 public:
  Worker(AttachmentSlot& slot, RecordingProgress& progress) : slot_(slot), progress_(progress), report_(progress) {}

  // An error ends the worker: the file cannot be created.
  common::Status open(Start& start) {
    log::write(Level::Info, kLogTarget, "McapWriter: starting file {}", quoted_path(start.path));
    report_.begin_item(Clock::now());
    path_ = start.path;
    std::unique_ptr<mcap::FileSink> file = std::move(start.file);
    if (!file) {
      auto created = open_recording_file(start.path, mcap::ReaderWait::wait);  // for a FIFO's reader
      if (!created) {
        std::string failure = creation_failure(start.path, created.error());
        report_.failed(Level::Error, "create", "{}", failure);
        report_.end_item();
        return common::fail(std::move(failure));
      }
      file = std::move(*created);
    }
    began_ = true;
    const mcap::FileSink* sink = file.get();
    auto recording = Recording::create(std::move(file), index_spool_beside(start.path));
    if (!recording) {
      report_.failed(Level::Error, "writer", "Failed to create MCAP writer: {}", recording.error());
      report_.output_broken();
      report_.end_item();
      output_.reset();
      file_ = nullptr;
      return {};
    }
    output_ = std::move(*recording);  // finishes any earlier file
    file_ = sink;
    progress_.set_bytes_written(file_->bytes_written());
    report_.end_item();
    return {};
  }

  void record(Cycle& cycle) {
    report_.begin_item(Clock::now());
    cycle_record::CycleRecordData& record = *cycle.record;
    if (!output_) {
      progress_.add(0, 1, 0, record.image_data.size());
      report_.failed(Level::Warn, "no file", "McapWriter: received cycle but file not started");
      report_.end_item();
      return;
    }
    // A record that brings frames of its own keeps them; the hub is not visited.
    std::uint64_t passed_over = 0;
    if (record.image_data.empty()) {
      auto drained = drain_images_until(slot_, record.obs_timestamp);
      record.image_data = std::move(drained.frames);
      passed_over = drained.missed;
    }
    const WrittenMessages before = output_->written();
    if (auto status = output_->write_cycle(record, cycle.sequence); !status) {
      report_.failed(Level::Error, status.error(), "Failed to process cycle {}: {}", record.cycle_id, status.error());
    }
    if (auto status = output_->end_cycle(); !status) {
      report_.failed(Level::Error, "flush: " + status.error(), "Failed to flush: {}", status.error());
    }
    account(before, 1, record.image_data.size(), passed_over);
    report_.end_item();
  }

  // The stop's frames, ended as a cycle is.
  void stop(const Stop& stop) {
    if (!output_) return;
    report_.begin_item(Clock::now());
    const auto drained = drain_images_until(slot_, stop.stop_timestamp);
    const WrittenMessages before = output_->written();
    if (auto status = output_->write_images(stop.sequence, drained.frames); !status) {
      report_.failed(Level::Error, "stop images: " + status.error(), "Failed to flush stop images: {}", status.error());
    }
    if (auto status = output_->end_cycle(); !status) {
      report_.failed(Level::Error, "stop flush: " + status.error(), "Failed to flush stop: {}", status.error());
    }
    account(before, 0, drained.frames.size(), drained.missed);
    report_.end_item();
  }

  common::Status close() {
    common::Status outcome;
    if (output_) {
      report_.begin_item(Clock::now());
      auto finished = output_->finish();
      progress_.set_bytes_written(file_->bytes_written());
      if (finished) {
        progress_.finished();
      } else {
        report_.failed(Level::Error, "finish", "McapWriter worker failed: Finish failed: {}", finished.error());
        outcome = common::fail(common::format("Finish failed: {}", finished.error()));
      }
      report_.end_item();
      output_.reset();
      file_ = nullptr;
    }
    if (began_) log_summary();
    if (outcome) log::write(Level::Info, kLogTarget, "McapWriter worker stopped");
    return outcome;
  }

 private:
  using Clock = FailureReport::Clock;

  // Counts what one item brought: `cycles` and `frames` handed to the
  // recording (written, or not), and frames of the hub passed over.
  void account(const WrittenMessages& before, std::uint64_t cycles, std::uint64_t frames, std::uint64_t passed_over) {
    const WrittenMessages after = output_->written();
    const std::uint64_t cycles_written = after.cycles - before.cycles;
    const std::uint64_t frames_written = after.frames - before.frames;
    progress_.add(cycles_written, cycles - cycles_written, frames_written, passed_over + (frames - frames_written));
    progress_.set_bytes_written(file_->bytes_written());
    if (!output_->usable()) report_.output_broken();
    if (passed_over > 0 && !warned_passed_over_) {
      warned_passed_over_ = true;  // then only counted: a slow worker may miss some every cycle
      log::write(Level::Warn, kLogTarget,
                 "McapWriter: {} frames of the image hub were never recorded: gone from its history, or passed over, "
                 "before the worker came to them; counted as missed from now on",
                 passed_over);
    }
  }

  void log_summary() {
    const RecordingStats stats = progress_.snapshot();
    if (stats.error) {
      log::write(Level::Error, kLogTarget,
                 "McapWriter: recording {} incomplete: {} cycles written, {} not written, {} frames written, "
                 "{} missed, {} bytes; first error: {}",
                 quoted_path(path_), stats.cycles_written, stats.cycles_not_written, stats.frames_written,
                 stats.frames_missed, stats.bytes_written, *stats.error);
    } else if (stats.frames_missed > 0) {
      log::write(Level::Warn, kLogTarget,
                 "McapWriter: finished {}: {} cycles, {} frames, {} bytes; {} frames of the image hub missed",
                 quoted_path(path_), stats.cycles_written, stats.frames_written, stats.bytes_written, stats.frames_missed);
    } else {
      log::write(Level::Info, kLogTarget, "McapWriter: finished {}: {} cycles, {} frames, {} bytes", quoted_path(path_),
                 stats.cycles_written, stats.frames_written, stats.bytes_written);
    }
  }

  AttachmentSlot& slot_;
  RecordingProgress& progress_;
  FailureReport report_;
  std::string path_;
  bool began_ = false;  // a file was opened
  bool warned_passed_over_ = false;
  std::unique_ptr<Recording> output_;  // releasing it finishes its file
  const mcap::FileSink* file_ = nullptr;  // output_'s file, for its byte count
};

}  // namespace

common::Status run_worker(WorkReceiver& receiver, AttachmentSlot& slot, RecordingProgress& progress,
                          common::PendingWork& finishing) {
  Worker worker(slot, progress);
  for (;;) {
    auto received = receiver.receive_for(kReceiveSlice);
    if (received.outcome == ReceiveOutcome::timed_out) continue;
    if (received.outcome == ReceiveOutcome::closed) break;
    WorkItem& item = *received.item;
    if (auto* start = std::get_if<Start>(&item)) {
      if (auto status = worker.open(*start); !status) return status;
    } else if (auto* cycle = std::get_if<Cycle>(&item)) {
      worker.record(*cycle);
    } else {
      auto& stop = std::get<Stop>(item);
      finishing = std::move(stop.finishing);  // held until the file is finished
      worker.stop(stop);
      break;  // a writer records one file in its life
    }
  }
  return worker.close();
}

void worker_thread_main(WorkReceiver receiver, std::shared_ptr<AttachmentSlot> slot,
                        std::shared_ptr<RecordingProgress> progress) {
  common::PendingWork finishing;
  (void)run_worker(receiver, *slot, *progress, finishing);
  { auto closing = std::move(receiver); }  // drops what is left in the queue
  slot.reset();
  progress->end();
}  // `finishing` goes last

}  // namespace kiv::recorder
