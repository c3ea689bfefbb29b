/*
 * Instantiates the queue's sender and receiver for work items once, matching the extern
 * declarations in work_item.h.
 */
#include "recorder/work_item.h"

namespace kiv::work_queue {

template class Sender<recorder::WorkItem>;
template class Receiver<recorder::WorkItem>;

}  // namespace kiv::work_queue
