// The recorder's worker: the one thread that touches the recording file.
//
// It takes work items off the queue in order: `Start` opens the file, each
// `Cycle` is recorded with the frames that belong to it (its own, or those
// the attached hub holds up to the cycle's time), `Stop` records the last
// frames and ends the loop, after which the file is finished. What goes into
// the file, and where, is the recording's (recording.h). Failures go to the
// log (target "mcap_writer"), never to Python.
#pragma once

#include <memory>

#include "common/pending_work.h"
#include "common/result.h"
#include "recorder/attachment_slot.h"
#include "recorder/work_item.h"

namespace kiv::recorder {

inline constexpr char kLogTarget[] = "mcap_writer";

// Runs until a stop request, the queue closing, or a file that cannot be
// created; the error is what ended it abnormally. The stop request's
// pending work is moved into `finishing`, for the caller to release once
// the thread has nothing left to do.
common::Status run_worker(WorkReceiver& receiver, AttachmentSlot& slot, common::PendingWork& finishing);

// The recorder thread's body: run_worker, its failure logged, and only then
// the receiving end released, so senders see "closed" after the log has it;
// the stop request's pending work last of all, so that process exit, which
// waits for it, finds the thread done.
void worker_thread_main(WorkReceiver receiver, std::shared_ptr<AttachmentSlot> slot);

}  // namespace kiv::recorder
