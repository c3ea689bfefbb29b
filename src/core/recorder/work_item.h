// What the recorder's handle sends its worker, through a bounded queue of
// its own (work_queue/bounded_queue.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "common/pending_work.h"
#include "cycle_record/cycle_record.h"
#include "mcap/sink.h"
#include "work_queue/bounded_queue.h"

namespace kiv::recorder {

struct Start {
  std::string path;
  // Opened by the handle, so that a path that cannot be created fails the
  // call that names it. Null when the worker must open the path itself: a
  // FIFO without a reader yet, whose open waits for one.
  std::unique_ptr<mcap::FileSink> file = nullptr;
};

struct Cycle {
  // Behind one pointer, so that an item stays small and moving it through
  // the queue copies no record data.
  std::unique_ptr<cycle_record::CycleRecordData> record;
  std::uint64_t sequence = 0;
};

struct Stop {
  std::uint64_t sequence = 0;
  double stop_timestamp = std::numeric_limits<double>::infinity();  // seconds
  // Keeps process exit waiting until the worker has finished the file, or
  // until the request is dropped unhandled.
  common::PendingWork finishing{};
};

using WorkItem = std::variant<Start, Cycle, Stop>;

// Bounds what a stalled worker can make the handle hold.
inline constexpr std::size_t kWorkQueueCapacity = 1024;
// Room beyond that for the one Start and the one Stop a handle sends in its
// life, so that neither ever waits for the worker (see put_reserved).
inline constexpr std::size_t kControlReserve = 2;

using WorkSender = work_queue::Sender<WorkItem>;
using WorkReceiver = work_queue::Receiver<WorkItem>;

inline std::pair<WorkSender, WorkReceiver> make_work_queue() {
  return work_queue::make_bounded_queue<WorkItem>(kWorkQueueCapacity, kControlReserve);
}

}  // namespace kiv::recorder

// Compiled once, in work_item.cc.
namespace kiv::work_queue {
extern template class Sender<recorder::WorkItem>;
extern template class Receiver<recorder::WorkItem>;
}  // namespace kiv::work_queue
