// The recorder's link to a frame store: filled (and refilled) by the handle,
// read and advanced by the worker.
//
// Lock order: the slot first, then the hub's store; never the opposite.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "frame/image_data.h"
#include "image_hub/image_hub.h"

namespace kiv::recorder {

struct ImageHubAttachment {
  image_hub::ImageHub hub;  // a share of the hub's store
  std::uint64_t cursor = 0;  // the last frame already taken
};

class AttachmentSlot {
 public:
  // Replaces the content whole; the earlier hub share is released after the
  // lock, so a store's last release never happens under it.
  void replace(ImageHubAttachment attachment);

  // Runs `fn(std::optional<ImageHubAttachment>&)` with the slot locked.
  template <typename Fn>
  decltype(auto) with_attachment(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(attachment_);
  }

 private:
  std::mutex mutex_;
  std::optional<ImageHubAttachment> attachment_;  // guarded by mutex_
};

struct DrainedFrames {
  std::vector<frame::ImageData> frames;
  // Frames numbered after the cursor that can no longer be taken: gone from
  // the hub's history, or passed over (newer than `until` while a
  // later-numbered frame was taken).
  std::uint64_t missed = 0;
};

// Every frame of the attached hub after the cursor and not newer than
// `until` (seconds), sharing its bytes with the hub; the cursor moves to the
// last frame taken, or past the frames the hub no longer holds. Holds the
// slot's lock throughout, then the hub's (in that order), and keeps fork()
// waiting meanwhile.
DrainedFrames drain_images_until(AttachmentSlot& slot, double until);

// Moves the cursor past the frames the hub no longer holds, uncounted: for
// a recording that begins now, which cannot miss what went before it.
void skip_trimmed_frames(AttachmentSlot& slot);

}  // namespace kiv::recorder
