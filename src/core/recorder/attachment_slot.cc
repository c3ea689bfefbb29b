#include "recorder/attachment_slot.h"

#include "common/fork.h"

namespace kiv::recorder {

void AttachmentSlot::replace(ImageHubAttachment attachment) {
  std::optional<ImageHubAttachment> previous(std::move(attachment));
  std::lock_guard lock(mutex_);
  attachment_.swap(previous);
}  // `previous`, now the earlier content, goes after the lock

std::vector<frame::ImageData> drain_images_until(AttachmentSlot& slot, double until) {
  // The hub's lock is taken by Python-side objects too, which a forked child
  // keeps using: no fork while this thread holds it.
  const common::NoForkScope no_fork;
  return slot.with_attachment([&](std::optional<ImageHubAttachment>& attachment) {
    std::vector<frame::ImageData> frames;
    if (!attachment) return frames;
    auto taken = attachment->hub.frames_after_until(attachment->cursor, until);
    // Jumping to the last frame taken skips, for good, any earlier-numbered
    // frame that was newer than `until`.
    if (!taken.empty()) attachment->cursor = taken.back().first;
    frames.reserve(taken.size());
    for (auto& [sequence, frame] : taken) frames.push_back(std::move(frame));
    return frames;
  });
}

}  // namespace kiv::recorder
