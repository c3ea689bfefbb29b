// The recorder's worker: the one thread that writes the recording file.
//
// It takes work items off the queue in order: `Start` begins the file (the
// handle has opened it, or leaves a FIFO for the worker to open), each
// `Cycle` is recorded with the frames that belong to it (its own, or those
// the attached hub holds up to the cycle's time), `Stop` records the last
// frames and ends the loop, after which the file is finished. What goes into
// the file, and where, is the recording's (recording.h). It counts what it
// writes, misses and fails into the recording's progress; failures go to the
// log (target "mcap_writer"; failure_report.h), never to Python.
#pragma once

#include <memory>

#include "common/pending_work.h"
#include "common/result.h"
#include "recorder/attachment_slot.h"
#include "recorder/failure_report.h"
#include "recorder/progress.h"
#include "recorder/work_item.h"

namespace kiv::recorder {

// Runs until a stop request, the queue closing, or a file that cannot be
// created; the error is what ended it abnormally (already logged). The stop
// request's pending work is moved into `finishing`, for the caller to
// release once the thread has nothing left to do.
common::Status run_worker(WorkReceiver& receiver, AttachmentSlot& slot, RecordingProgress& progress,
                          common::PendingWork& finishing);

// The recorder thread's body: run_worker, then the receiving end released
// (so senders see "closed" once everything is logged), then the progress
// marked ended, and the stop request's pending work last of all, so that
// process exit, which waits for it, finds the thread done.
void worker_thread_main(WorkReceiver receiver, std::shared_ptr<AttachmentSlot> slot,
                        std::shared_ptr<RecordingProgress> progress);

}  // namespace kiv::recorder
