#include "recorder/attachment_slot.h"

#include <algorithm>

#include "common/fork.h"

namespace kiv::recorder {

void AttachmentSlot::replace(ImageHubAttachment attachment) {
  std::optional<ImageHubAttachment> previous(std::move(attachment));
  std::lock_guard lock(mutex_);
  attachment_.swap(previous);
}  // `previous`, now the earlier content, goes after the lock

DrainedFrames drain_images_until(AttachmentSlot& slot, double until) {
  // The hub's lock is taken by Python-side objects too, which a forked child
  // keeps using: no fork while this thread holds it.
  const common::NoForkScope no_fork;
  return slot.with_attachment([&](std::optional<ImageHubAttachment>& attachment) {
    DrainedFrames drained;
    if (!attachment) return drained;
    // Read first: a frame trimmed after it shows as a gap among those taken.
    const std::uint64_t trimmed = attachment->hub.trimmed_through();
    if (trimmed > attachment->cursor) {
      drained.missed = trimmed - attachment->cursor;
      attachment->cursor = trimmed;
    }
    auto taken = attachment->hub.frames_after_until(attachment->cursor, until);
    drained.frames.reserve(taken.size());
    for (auto& [sequence, frame] : taken) {
      // Numbers ascend; each one skipped is a frame trimmed meanwhile or
      // passed over for good, since the cursor jumps to the last frame taken.
      drained.missed += sequence - attachment->cursor - 1;
      attachment->cursor = sequence;
      drained.frames.push_back(std::move(frame));
    }
    return drained;
  });
}

void skip_trimmed_frames(AttachmentSlot& slot) {
  const common::NoForkScope no_fork;  // as above
  slot.with_attachment([](std::optional<ImageHubAttachment>& attachment) {
    if (attachment) attachment->cursor = std::max(attachment->cursor, attachment->hub.trimmed_through());
  });
}

}  // namespace kiv::recorder
