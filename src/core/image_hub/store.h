// The store behind every ImageHub handle: its frames and how they are
// trimmed. Private to this component (and its test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/text_hash.h"
#include "frame/image_data.h"
#include "image_hub/image_hub.h"

namespace kiv::image_hub {

struct SequencedImage {
  ImageData image;  // its bytes shared with the other view, and with whoever took the frame
  std::uint64_t sequence = 0;
};

// Guarded by its owner's mutex.
struct ImageHubInner {
  std::deque<SequencedImage> frames;  // ascending sequence numbers, oldest first
  common::TextMap<SequencedImage> latest;  // never trimmed
  double window_sec = kMinWindowSec;
  std::uint64_t sequence = 0;  // the last number given out; 0 before the first frame
  std::size_t history_bytes = 0;  // of `frames`, as history_bytes_of counts them
  std::size_t history_budget_bytes = kDefaultHistoryBudgetBytes;
  std::uint64_t frames_over_budget = 0;  // dropped from the history for the budget
};

struct ImageHub::Store {
  mutable std::mutex mutex;
  ImageHubInner inner;  // guarded by mutex
};

// What one stored frame counts against the budget: its bytes, its camera
// name and the entry itself. The latest map's entry shares the bytes and is
// not counted again.
std::size_t history_bytes_of(const SequencedImage& frame);

// Drops expired frames from the front of the history: those older than
// `now - window_sec`, and frames stamped NaN, which no recorder can ever take
// and which must not hold back everything behind them. Then, whatever the
// timestamps, the oldest frames until the history fits its byte budget; the
// newest frame always stays.
void trim_image_hub_locked(ImageHubInner& inner, double now);

}  // namespace kiv::image_hub
