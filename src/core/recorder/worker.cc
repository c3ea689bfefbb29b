#include "recorder/worker.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/format.h"
#include "common/quoted_text.h"
#include "log/log.h"
#include "mcap/index_spool.h"
#include "mcap/sink.h"
#include "recorder/recording.h"

namespace kiv::recorder {
namespace {

using log::Level;
using work_queue::ReceiveOutcome;

constexpr auto kReceiveSlice = std::chrono::milliseconds(50);
constexpr std::size_t kFileBufferSize = 8192;
constexpr unsigned kFileMode = 0666;

// The path as it appears in the log: quoted, NUL and DEL escaped too.
// Spelled out by the log facade only when the message is admitted.
constexpr common::QuoteRule kPathQuoting{.nul_by_name = true, .escape_delete = true};

// The summary's chunk indexes (one per cycle) wait on disk beside the
// recording, so a long recording's memory stays flat; in memory where no
// temporary file can be made there.
std::unique_ptr<mcap::IndexSpool> index_spool_beside(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto spool = mcap::make_file_spool(directory);
  return spool ? std::move(*spool) : mcap::make_memory_spool();
}

// What the worker keeps between items: the open recording, if any.
class Worker {
 public:
  explicit Worker(AttachmentSlot& slot) : slot_(slot) {}

  // An error ends the worker: the file cannot be created.
  common::Status open(const std::string& path) {
    log::write(Level::Info, kLogTarget, "McapWriter: starting file {}", common::Quoted{path, kPathQuoting});
    auto file = mcap::FileSink::create(path, kFileBufferSize, kFileMode);
    if (!file) {
      output_.reset();
      return common::fail(common::format("Failed to create file: {}", file.error()));
    }
    auto recording = Recording::create(std::move(*file), index_spool_beside(path));
    if (!recording) {
      log::write(Level::Error, kLogTarget, "Failed to create MCAP writer: {}", recording.error());
      output_.reset();
      return {};
    }
    output_ = std::move(*recording);  // finishes any earlier file
    return {};
  }

  void record(Cycle& cycle) {
    if (!output_) {
      log::write(Level::Warn, kLogTarget, "McapWriter: received cycle but file not started");
      return;
    }
    cycle_record::CycleRecordData& record = *cycle.record;
    // A record that brings frames of its own keeps them; the hub is not visited.
    if (record.image_data.empty()) record.image_data = drain_images_until(slot_, record.obs_timestamp);
    if (auto status = output_->write_cycle(record, cycle.sequence); !status) {
      log::write(Level::Error, kLogTarget, "Failed to process cycle {}: {}", record.cycle_id, status.error());
    }
    if (auto status = output_->end_cycle(); !status) {
      log::write(Level::Error, kLogTarget, "Failed to flush: {}", status.error());
    }
  }

  // The stop's frames, ended as a cycle is.
  void stop(const Stop& stop) {
    if (!output_) return;
    const auto frames = drain_images_until(slot_, stop.stop_timestamp);
    if (auto status = output_->write_images(stop.sequence, frames); !status) {
      log::write(Level::Error, kLogTarget, "Failed to flush stop images: {}", status.error());
    }
    if (auto status = output_->end_cycle(); !status) {
      log::write(Level::Error, kLogTarget, "Failed to flush stop: {}", status.error());
    }
  }

  common::Status close() {
    if (output_) {
      auto finished = output_->finish();
      output_.reset();
      if (!finished) return common::fail(common::format("Finish failed: {}", finished.error()));
    }
    log::write(Level::Info, kLogTarget, "McapWriter worker stopped");
    return {};
  }

 private:
  AttachmentSlot& slot_;
  std::unique_ptr<Recording> output_;  // releasing it finishes its file
};

}  // namespace

common::Status run_worker(WorkReceiver& receiver, AttachmentSlot& slot, common::PendingWork& finishing) {
  Worker worker(slot);
  for (;;) {
    auto received = receiver.receive_for(kReceiveSlice);
    if (received.outcome == ReceiveOutcome::timed_out) continue;
    if (received.outcome == ReceiveOutcome::closed) break;
    WorkItem& item = *received.item;
    if (auto* start = std::get_if<Start>(&item)) {
      if (auto status = worker.open(start->path); !status) return status;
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

void worker_thread_main(WorkReceiver receiver, std::shared_ptr<AttachmentSlot> slot) {
  common::PendingWork finishing;
  auto status = run_worker(receiver, *slot, finishing);
  if (!status) log::write(Level::Error, kLogTarget, "McapWriter worker failed: {}", status.error());
  { auto closing = std::move(receiver); }  // drops what is left in the queue
  slot.reset();
}  // `finishing` goes last

}  // namespace kiv::recorder
