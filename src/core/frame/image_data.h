// A camera frame as every part of the recorder passes it on: the frame store
// keeps it, the cycle record carries it, the recording writes it.
//
// A plain value with nothing below it but a byte string, so that the frame
// store and the record model can share it without knowing of each other.
// Copying one copies its name and numbers; the bytes are shared.
#pragma once

#include <cstdint>
#include <string>

#include "frame/frame_bytes.h"

namespace kiv::frame {

// Field order is part of the recording format (see cycle_record).
struct ImageData {
  std::string camera_name;
  double timestamp = 0.0;  // seconds
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FrameBytes data;  // the encoded frame (JPEG from the image hub)
};

}  // namespace kiv::frame
