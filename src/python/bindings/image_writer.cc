/*
 * Exposes ImageWriter to Python with two synchronous encoders and a fire-and-forget submit. One
 * encoder takes immutable bytes and the other takes any lent byte buffer. Both release the GIL
 * only around the core encode, and once the GIL is back they convert the stream or raise the
 * core's error. submit_async hands the writer an owned copy of the pixels, with log_async_outcome
 * as the only report of how the encode ended.
 */
#include "image_writer/image_writer.h"

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "bindings/async_encoding_log.h"
#include "bindings/classes.h"
#include "kit/gil.h"
#include "kit/log_bridge.h"
#include "kit/type_builder.h"

namespace kiv::python {
namespace {

using image_writer::ImageWriter;

constexpr char kClassDoc[] =
    "ImageWriter()\n--\n\n"
    "Async JPEG encoder for fire-and-forget image encoding (no GIL).\n\n"
    "Accepts raw RGB bytes from Python and encodes to JPEG in background threads.\n"
    "Returns immediately without waiting for encoding to complete.\n\n"
    "Constructor: ``ImageWriter()``\n\n"
    "Methods:\n"
    "  - encode_jpeg(data, width, height, quality) -> bytes (synchronous)\n"
    "  - submit_async(data, width, height, quality) -> None (fire-and-forget)\n\n"
    "Example (Python):\n"
    "```python\n"
    "from kiv_rs import ImageWriter\n"
    "writer = ImageWriter()\n"
    "# Fire-and-forget: returns immediately, encoding happens on background thread\n"
    "writer.submit_async(frame.tobytes(), 640, 480, 85)\n"
    "```";
constexpr char kEncodeJpegDoc[] =
    "encode_jpeg($self, data, width, height, quality)\n--\n\n"
    "Encode raw RGB bytes to JPEG synchronously.\n\n"
    "Args:\n"
    "  data: Raw RGB bytes (width * height * 3 bytes)\n"
    "  width: Image width in pixels\n"
    "  height: Image height in pixels\n"
    "  quality: JPEG quality (1-100, default 85)\n\n"
    "Returns:\n"
    "  JPEG bytes encoded from the input image";
constexpr char kEncodeJpegBytesDoc[] =
    "encode_jpeg_bytes($self, rgb, width, height, quality)\n--\n\n"
    "Encode raw RGB pixels to JPEG bytes, with the GIL released meanwhile.\n\n"
    "The same encoding, errors and order of checks as encode_jpeg, but rgb may be\n"
    "any C-contiguous buffer of unsigned bytes (bytes, bytearray, memoryview, a\n"
    "numpy uint8 array of shape (height, width, 3)), read in place without a copy,\n"
    "and the result is a bytes object. The buffer stays exported until the call\n"
    "returns, so it cannot be resized meanwhile; bytes changed by another thread\n"
    "during the call give a torn image, never a crash.\n\n"
    "Args:\n"
    "  rgb: Raw RGB pixels (height rows of width pixels, 3 bytes each)\n"
    "  width: Image width in pixels\n"
    "  height: Image height in pixels\n"
    "  quality: JPEG quality (1-100; 0 counts as 1, above 100 as 100)\n\n"
    "Returns:\n"
    "  JPEG bytes encoded from the input image\n\n"
    "Raises:\n"
    "  TypeError: rgb is not a C-contiguous buffer of unsigned bytes\n"
    "  ValueError: rgb's shape or length does not match width and height, or a\n"
    "    side is outside 1 to 65535";
constexpr char kSubmitAsyncDoc[] =
    "submit_async($self, data, width, height, quality)\n--\n\n"
    "Submit image for async JPEG encoding (fire-and-forget).\n\n"
    "Returns immediately. Encoding happens on a background thread.\n"
    "No callback or return value \u2014 designed for hot-path Python code.\n\n"
    "Args:\n"
    "  data: Raw RGB bytes (width * height * 3 bytes)\n"
    "  width: Image width in pixels\n"
    "  height: Image height in pixels\n"
    "  quality: JPEG quality (1-100, default 85)";

std::unique_ptr<ImageWriter> make() { return std::make_unique<ImageWriter>(); }

// Encodes in the calling thread with the GIL released, so that a camera
// thread does not stall the control loop for the length of an encode: `data`
// is an immutable bytes object that the caller's reference keeps alive. The
// stream comes back as a list of byte values.
PyObject* encode_jpeg(ImageWriter& writer, common::ByteView data, std::uint32_t width, std::uint32_t height,
                      std::uint8_t quality) {
  auto encoded = without_gil([&] { return writer.encode_jpeg(data, width, height, quality); });
  // A failure becomes a Python exception only here, after the GIL is taken back; a success becomes
  // a list of ints, one per byte.
  return to_int_list(value_or_raise(std::move(encoded)));
}

// Guarantees at compile time that Python's size type is std::ptrdiff_t, so the buffer's shape goes
// to check_rgb_shape without conversion.
static_assert(std::is_same_v<Py_ssize_t, std::ptrdiff_t>, "buffer shapes are handed to the core as they are");

// The same, over any byte buffer the caller lends for the call: its export
// keeps it alive and its size fixed while the GIL is released.
PyObject* encode_jpeg_bytes(ImageWriter& writer, const ByteBuffer& rgb, std::uint32_t width, std::uint32_t height,
                            std::uint8_t quality) {
  // Checked with the GIL held and before any encode, so a mismatched buffer raises ValueError
  // without encoding anything; for example, width 640 and height 480 call for 640 × 480 × 3 =
  // 921600 bytes.
  ok_or_raise(image_writer::check_rgb_shape(rgb.shape, width, height));
  auto encoded = without_gil([&] { return writer.encode_jpeg(rgb.bytes, width, height, quality); });
  // Unlike encode_jpeg, the stream comes back as one bytes object rather than a list of ints.
  return to_bytes(value_or_raise(std::move(encoded)));
}

// `data` was copied during argument conversion; the thread owns that copy.
void submit_async(ImageWriter& writer, common::Bytes data, std::uint32_t width, std::uint32_t height,
                  std::uint8_t quality) {
  // Nothing comes back to Python; the encode's outcome reaches only the log, reported from the
  // encoding thread through log_async_outcome.
  writer.submit_async(std::move(data), width, height, quality, &log_async_outcome);
}

std::string repr(ImageWriter&) { return "ImageWriter()"; }

}  // namespace

// Each docstring starts with a "name($self, ...)\n--\n\n" line, which CPython turns into the
// method's text signature; the rest of the text becomes its __doc__.
PyTypeObject* build_image_writer_class() {
  return ClassBuilder<ImageWriter, kClassDoc, LogDelivery>()
      .constructor<&make>()
      .method<&encode_jpeg, kEncodeJpegDoc>()
      .method<&encode_jpeg_bytes, kEncodeJpegBytesDoc>()
      .method<&submit_async, kSubmitAsyncDoc>()
      .repr<&repr>()
      .build();
}

}  // namespace kiv::python
