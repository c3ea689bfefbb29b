/*
 * Keeps the hub's two views under one mutex. submit_jpeg numbers each non-empty frame and stores
 * it in the per-camera latest map unless that map holds a newer one. It then appends the frame to
 * the history and trims that history, first by time and then by byte budget, using the submitted
 * frame's timestamp as the current time. The readers lock the same mutex and return ImageData
 * copies. trimmed_through and frames_after_until together let a caller resume after the last
 * number it took and see which numbers have already left.
 */
#include "image_hub/image_hub.h"

#include <algorithm>
#include <cmath>

#include "image_hub/store.h"

namespace kiv::image_hub {

namespace {

// The caller must make sure frames is not empty. This subtracts exactly what submit_jpeg added for
// the frame, so history_bytes stays the sum over the frames still held.
void pop_oldest(ImageHubInner& inner) {
  inner.history_bytes -= history_bytes_of(inner.frames.front());
  inner.frames.pop_front();
}

}  // namespace

// Example: a 40,000-byte frame from camera "front" counts sizeof(SequencedImage) + 5 + 40000.
std::size_t history_bytes_of(const SequencedImage& frame) {
  return sizeof(SequencedImage) + frame.image.camera_name.size() + frame.image.data.size();
}

void trim_image_hub_locked(ImageHubInner& inner, double now) {
  // Example: a window of 2.0 and now = 10.0 give a cutoff of 8.0, so a front frame at 7.9 goes and
  // one at exactly 8.0 stays. A frame stamped far ahead expires the older ones early.
  const double cutoff = now - inner.window_sec;
  while (!inner.frames.empty()) {
    const double timestamp = inner.frames.front().image.timestamp;
    // A NaN cutoff matches nothing, so only NaN frames go then.
    if (!std::isnan(timestamp) && !(timestamp < cutoff)) break;
    pop_oldest(inner);
  }
  // Keeping more than one frame means the newest frame survives even when it alone exceeds the
  // budget, so history_bytes can stay above the budget.
  while (inner.history_bytes > inner.history_budget_bytes && inner.frames.size() > 1) {
    pop_oldest(inner);
    inner.frames_over_budget += 1;
  }
}

ImageHub::ImageHub(double window_sec, std::size_t history_budget_bytes) : store_(std::make_shared<Store>()) {
  // std::fmax prefers the number over a NaN.
  store_->inner.window_sec = std::fmax(window_sec, kMinWindowSec);
  store_->inner.history_budget_bytes = history_budget_bytes;
}

void ImageHub::submit_jpeg(std::string camera_name, double timestamp, std::uint32_t width, std::uint32_t height,
                           frame::FrameBytes data) {
  if (data.empty()) return;
  SequencedImage frame{ImageData{std::move(camera_name), timestamp, width, height, std::move(data)}, 0};
  std::lock_guard lock(store_->mutex);
  ImageHubInner& inner = store_->inner;
  // The counter is bumped only after the push, under the same lock, so sequence numbers ascend
  // along the deque. frames_after_until's partition_point depends on that order.
  frame.sequence = inner.sequence + 1;

  // An equal timestamp replaces; a NaN on either side keeps the stored frame.
  // The entry shares the frame's bytes with the history.
  auto entry = inner.latest.find(frame.image.camera_name);
  if (entry == inner.latest.end()) {
    inner.latest.emplace(frame.image.camera_name, frame);
  } else if (timestamp >= entry->second.image.timestamp) {
    entry->second = frame;
  }
  // The count is added before the frame is moved into the deque, while its name and bytes are
  // still readable.
  inner.history_bytes += history_bytes_of(frame);
  inner.frames.push_back(std::move(frame));
  inner.sequence += 1;
  // The trimming runs after the push, so the new frame counts toward the budget; as the newest
  // frame, the budget loop never removes it.
  trim_image_hub_locked(inner, timestamp);
}

std::optional<ImageData> ImageHub::latest_for(std::string_view camera_name) const {
  std::lock_guard lock(store_->mutex);
  const auto& latest = store_->inner.latest;
  auto entry = latest.find(camera_name);
  if (entry == latest.end()) return std::nullopt;
  return entry->second.image;
}

std::vector<ImageData> ImageHub::latest_all() const {
  std::lock_guard lock(store_->mutex);
  std::vector<ImageData> frames;
  frames.reserve(store_->inner.latest.size());
  for (const auto& [name, entry] : store_->inner.latest) frames.push_back(entry.image);
  return frames;
}

std::uint64_t ImageHub::current_sequence() const {
  std::lock_guard lock(store_->mutex);
  return store_->inner.sequence;
}

std::uint64_t ImageHub::frames_over_budget() const {
  std::lock_guard lock(store_->mutex);
  return store_->inner.frames_over_budget;
}

std::size_t ImageHub::history_bytes() const {
  std::lock_guard lock(store_->mutex);
  return store_->inner.history_bytes;
}

std::uint64_t ImageHub::trimmed_through() const {
  std::lock_guard lock(store_->mutex);
  const ImageHubInner& inner = store_->inner;
  // Example: with frames 5 to 9 held this gives 4; with the history empty, every number given out
  // has left, so it is the counter itself.
  return inner.frames.empty() ? inner.sequence : inner.frames.front().sequence - 1;
}

std::vector<std::pair<std::uint64_t, ImageData>> ImageHub::frames_after_until(std::uint64_t after_sequence,
                                                                              double until_timestamp) const {
  std::lock_guard lock(store_->mutex);
  const auto& history = store_->inner.frames;
  // Sequence numbers ascend, so the frames still to be taken are a suffix.
  auto first = std::partition_point(history.begin(), history.end(),
                                    [&](const SequencedImage& frame) { return frame.sequence <= after_sequence; });
  std::vector<std::pair<std::uint64_t, ImageData>> frames;
  for (auto frame = first; frame != history.end(); ++frame) {
    // The whole suffix is scanned rather than stopping at the first later timestamp, because
    // arrival order need not follow timestamps. The result can therefore skip sequence numbers.
    if (frame->image.timestamp <= until_timestamp) frames.emplace_back(frame->sequence, frame->image);
  }
  return frames;
}

}  // namespace kiv::image_hub
