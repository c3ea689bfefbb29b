/*
 * Exposes ImageHub to Python as a class with a windowed constructor, a JPEG submit, and reads of
 * the newest frame for one camera, for every camera, and of the sequence counter. Each read first
 * turns the frames into tuples of views over the hub's data, and to_python then makes the Python
 * objects from those views.
 */
#include "image_hub/image_hub.h"

#include <memory>
#include <string>
#include <tuple>

#include "bindings/classes.h"
#include "kit/log_bridge.h"
#include "kit/type_builder.h"

namespace kiv::python {
namespace {

using image_hub::ImageData;
using image_hub::ImageHub;

constexpr char kClassDoc[] = "ImageHub(window_sec)\n--\n\n";
constexpr char kSubmitJpegDoc[] = "submit_jpeg($self, camera_name, timestamp, width, height, data)\n--\n\n";
constexpr char kLatestJpegDoc[] = "latest_jpeg($self, camera_name)\n--\n\n";
constexpr char kLatestAllDoc[] = "latest_all($self)\n--\n\n";
constexpr char kCurrentSequenceDoc[] = "current_sequence($self)\n--\n\n";

// (camera_name, timestamp, width, height, data) over a frame taken out of
// the store, its bytes shared; the Python objects (the one copy of the bytes
// a read makes) are built after the store's lock is released.
using FrameTuple = std::tuple<std::string_view, double, std::uint32_t, std::uint32_t, common::ByteView>;

FrameTuple tuple_of(const ImageData& frame) {
  return {frame.camera_name, frame.timestamp, frame.width, frame.height, frame.data};
}

std::unique_ptr<ImageHub> make(double window_sec) { return std::make_unique<ImageHub>(window_sec); }

void submit_jpeg(ImageHub& hub, std::string_view camera_name, double timestamp, std::uint32_t width,
                 std::uint32_t height, common::ByteView data) {
  // Copies the name and the bytes into owned storage, because both views point into Python objects
  // that live only for this call.
  hub.submit_jpeg(std::string(camera_name), timestamp, width, height, common::Bytes(data.begin(), data.end()));
}

PyObject* latest_jpeg(ImageHub& hub, std::string_view camera_name) {
  auto frame = hub.latest_for(camera_name);
  // A camera that has no frame yet gives None rather than raising.
  return frame ? to_python(tuple_of(*frame)) : none();
}

PyObject* latest_all(ImageHub& hub) {
  // Holds the frames while the tuples view their names and bytes, so the tuples must not outlive
  // this vector.
  const std::vector<ImageData> frames = hub.latest_all();
  std::vector<FrameTuple> tuples;
  tuples.reserve(frames.size());
  for (const ImageData& frame : frames) tuples.push_back(tuple_of(frame));
  return to_python(tuples);
}

std::uint64_t current_sequence(ImageHub& hub) { return hub.current_sequence(); }

std::string repr(ImageHub&) { return "ImageHub(native)"; }

}  // namespace

PyTypeObject* build_image_hub_class() {
  return ClassBuilder<ImageHub, kClassDoc, LogDelivery>()
      .constructor<&make>()
      .method<&submit_jpeg, kSubmitJpegDoc>()
      .method<&latest_jpeg, kLatestJpegDoc>()
      .method<&latest_all, kLatestAllDoc>()
      .method<&current_sequence, kCurrentSequenceDoc>()
      .repr<&repr>()
      .build();
}

}  // namespace kiv::python
