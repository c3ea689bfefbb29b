// In-memory store of recent camera frames.
//
// Two views of every accepted frame: each camera's newest frame (by
// timestamp), which Python reads back, and a time-bounded history in arrival
// order, each frame numbered from 1, from which recorders take the frames
// that are new since their last visit. The history is trimmed only on
// submission, from the front: a frame stays until every frame before it has
// expired.
//
// A frame's bytes are stored once, shared by both views, and frames handed
// out (to Python or a recorder) share them too: nothing under the store's
// lock copies more than a camera name.
//
// `ImageHub` is a handle: copies share one store, which lives as long as the
// last handle (the Python object's and every recorder attachment's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/frame_bytes.h"
#include "frame/image_data.h"

namespace kiv::image_hub {

using frame::ImageData;

inline constexpr double kMinWindowSec = 0.1;
// Far above what a few cameras at 30 Hz hold in a window of seconds (four
// 1280x720 streams over 10 s are about 180 MB), and still a bound when a
// frame stamped `inf` or hours ahead stops the trimming by time.
inline constexpr std::size_t kDefaultHistoryBudgetBytes = std::size_t{256} << 20;

class ImageHub {
 public:
  // The window is at least 0.1 s; NaN gives 0.1 s.
  explicit ImageHub(double window_sec, std::size_t history_budget_bytes = kDefaultHistoryBudgetBytes);

  // Stores the frame; an empty `data` is ignored (no number used).
  void submit_jpeg(std::string camera_name, double timestamp, std::uint32_t width, std::uint32_t height,
                   frame::FrameBytes data);

  std::optional<ImageData> latest_for(std::string_view camera_name) const;
  // One frame per camera seen, in no defined order.
  std::vector<ImageData> latest_all() const;
  std::uint64_t current_sequence() const;
  // Frames dropped from the history to keep to its byte budget, and the bytes
  // it holds now.
  std::uint64_t frames_over_budget() const;
  std::size_t history_bytes() const;
  // Frames numbered up to this one have left the history (by time, by the
  // budget, or for a NaN timestamp): 0 while none has. The history always
  // holds the numbers after it, up to current_sequence(), since it is
  // trimmed from the front only.
  std::uint64_t trimmed_through() const;

  // The history's frames numbered above `after_sequence` with a timestamp
  // at most `until_timestamp` (NaN never matches), in history order.
  std::vector<std::pair<std::uint64_t, ImageData>> frames_after_until(std::uint64_t after_sequence,
                                                                      double until_timestamp) const;

 private:
  struct Store;  // store.h
  std::shared_ptr<Store> store_;
};

}  // namespace kiv::image_hub
