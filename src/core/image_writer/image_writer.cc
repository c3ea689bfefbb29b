/*
 * Turns raw RGB buffers into JPEG. encode_jpeg checks the buffer length and the sides and clamps
 * the quality. It then gives frames whose sides both fit kTurboMaxDimension to turbo_encode, and
 * larger ones to encode_baseline_jpeg. submit_async moves the buffer into a detached thread that
 * runs the same encode_jpeg through encode_and_report, which turns any exception into a failed
 * result before handing it to the callback. check_rgb_shape is a separate check for array-shaped
 * input and never looks at the bytes.
 */
#include "image_writer/image_writer.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/format.h"
#include "image_writer/baseline_encoder.h"
#include "image_writer/turbo_encoder.h"

namespace kiv::image_writer {
namespace {

// A JPEG frame header holds 16-bit sizes.
constexpr std::uint32_t kMaxDimension = 65535;

// Whatever stops an encoding is the frame given: its length, its sizes, or
// what the encoder refuses in it.
constexpr common::ErrorKind kRefusedFrame = common::ErrorKind::invalid_argument;

// Takes rgb by value, so the thread owns the buffer. A fresh ImageWriter is made here because the
// class holds no state.
void encode_and_report(common::Bytes rgb, std::uint32_t width, std::uint32_t height, std::uint8_t quality,
                       const OnDone& on_done) noexcept {
  // Nothing may escape a detached thread: it would end the process.
  common::Result<common::Bytes> outcome = [&]() -> common::Result<common::Bytes> {
    try {
      return ImageWriter().encode_jpeg(rgb, width, height, quality);
    } catch (const std::bad_alloc&) {
      return common::fail("out of memory");
    } catch (const std::exception& error) {
      // Any other standard exception passes its what() text on as the error. Exceptions of other
      // types are not caught by this lambda.
      return common::fail(error.what());
    }
  }();
  // The callback runs on the encoding thread, not the caller's, and is called at most once.
  try {
    if (on_done) on_done(std::move(outcome));
  } catch (...) {
    // A failing callback has no one left to tell.
  }
}

}  // namespace

common::Status check_rgb_shape(std::span<const std::ptrdiff_t> shape, std::uint32_t width, std::uint32_t height) {
  if (shape.size() == 1) return {};
  if (shape.size() == 3 && shape[0] == std::ptrdiff_t{height} && shape[1] == std::ptrdiff_t{width} && shape[2] == 3) {
    return {};
  }
  // Example: shape {480, 640, 4} with width 640 and height 480 reports "(480, 640, 4)" against the
  // expected (480, 640, 3).
  std::string found = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) found += common::format(i == 0 ? "{}" : ", {}", shape[i]);
  found += ")";
  return common::fail(kRefusedFrame,
                      common::format("Invalid image shape: expected ({}, {}, 3) or a flat buffer for {}x{} RGB, got {}",
                                     height, width, width, height, found));
}

common::Result<common::Bytes> ImageWriter::encode_jpeg(common::ByteView rgb, std::uint32_t width,
                                                       std::uint32_t height, std::uint8_t quality) const {
  const std::uint64_t pixels = std::uint64_t{width} * height;  // exact: both factors are below 2^32
  const std::uint64_t expected = pixels * 3;                    // may wrap; the check below catches that
  if (rgb.size() != expected) {
    return common::fail(kRefusedFrame, common::format("Invalid image data: expected {} bytes for {}x{} RGB, got {}",
                                                      expected, width, height, rgb.size()));
  }
  // A length can equal a wrapped expected value only by coincidence; this rejects that case after
  // the length has matched.
  if (pixels > std::numeric_limits<std::uint64_t>::max() / 3) return common::fail(kRefusedFrame, "Failed to create image buffer");

  // The value is widened to int before clamping. Example: quality 0 becomes 1, and 255 becomes
  // 100.
  const int effective_quality = std::clamp<int>(quality, 1, 100);
  // A zero side passes the length check with an empty buffer, because expected is 0, so such
  // frames are refused here.
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    return common::fail(kRefusedFrame, common::format(
        "JPEG encoding failed: Format error encoding Jpeg:\nInvalid image size ({} x {}) to encode as JPEG: "
        "width and height must be >= 1 and <= 65535",
        width, height));
  }

  // turbo_encode's failure text gets a prefix. Larger frames, up to 65535 per side, take the
  // baseline encoder, which returns no failure.
  if (width <= kTurboMaxDimension && height <= kTurboMaxDimension) {
    auto encoded = turbo_encode(rgb, width, height, effective_quality);
    if (!encoded) return common::fail(kRefusedFrame, "JPEG encoding failed: " + encoded.error());
    return encoded;
  }
  common::Bytes out;
  out.reserve(pixels);  // typical output is well below a byte per pixel
  encode_baseline_jpeg(rgb, width, height, effective_quality, out);
  return out;
}

void ImageWriter::submit_async(common::Bytes rgb, std::uint32_t width, std::uint32_t height,
                               std::uint8_t quality, OnDone on_done) const {
  try {
    // std::thread stores its own copies of the arguments, with rgb and on_done moved in, so
    // nothing refers to the caller's values after this returns. A thread that cannot start raises
    // system_error, which is rethrown as runtime_error.
    std::thread(encode_and_report, std::move(rgb), width, height, quality, std::move(on_done)).detach();
  } catch (const std::system_error& error) {
    throw std::runtime_error(common::format("failed to spawn thread: {}", error.what()));
  }
}

}  // namespace kiv::image_writer
