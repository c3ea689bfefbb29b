#include "recorder/recording.h"

#include <limits>
#include <string>
#include <utility>

#include "common/format.h"

namespace kiv::recorder {
namespace {

using cycle_record::CycleRecordData;
using frame::ImageData;

// The header: the format's profile, and the program that wrote the file.
constexpr char kProfile[] = "kiv";
constexpr char kLibrary[] = "kiv-loopback-writer/1.0";

// Every schema and message is MessagePack; schemas carry no data and
// channels no metadata.
constexpr char kEncoding[] = "application/msgpack";
const mcap::Metadata kNoMetadata;

// The topics and their schemas.
constexpr char kCycleTopic[] = "/kiv/cycle";
constexpr char kCycleSchema[] = "kiv.Cycle";
constexpr char kImageTopicPrefix[] = "/kiv/images/";  // followed by the camera name
constexpr char kImageSchema[] = "kiv.Image";

constexpr std::size_t kFileBufferSize = 8192;
constexpr unsigned kFileMode = 0666;
// NUL and DEL escaped too: a path may hold any byte but NUL.
constexpr common::QuoteRule kPathQuoting{.nul_by_name = true, .escape_delete = true};

mcap::Options options_for(const Chunking& chunking) {
  mcap::Options options;
  options.profile = kProfile;
  options.library = kLibrary;
  options.chunk_size = chunking.max_chunk_bytes;
  options.compression = mcap::Compression::zstd;
  options.compression_level = 0;  // the compressor's default level
  return options;
}

template <typename T>
common::Error failure(std::string_view pattern, const common::Result<T>& result) {
  return common::fail(common::format(pattern, result.error()));
}

mcap::Message message_at(std::uint16_t channel_id, std::uint64_t sequence, double timestamp, common::ByteView data) {
  const std::uint64_t time = to_nanoseconds(timestamp);
  return {.channel_id = channel_id,
          .sequence = static_cast<std::uint32_t>(sequence),  // the low 32 bits
          .log_time = time,
          .publish_time = time,
          .data = data};
}

}  // namespace

common::Result<std::unique_ptr<mcap::FileSink>> open_recording_file(const std::string& path,
                                                                    mcap::ReaderWait reader_wait) {
  return mcap::FileSink::create(path, kFileBufferSize, kFileMode, reader_wait);
}

std::string creation_failure(std::string_view path, std::string_view reason) {
  return common::format("Failed to create file {}: {}", quoted_path(path), reason);
}

common::Quoted quoted_path(std::string_view path) { return {path, kPathQuoting}; }

std::uint64_t to_nanoseconds(double seconds) {
  const double nanoseconds = seconds * 1e9;
  if (!(nanoseconds > 0.0)) return 0;  // negative, zero or NaN
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (nanoseconds >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(nanoseconds);
}

common::Result<std::unique_ptr<Recording>> Recording::create(std::unique_ptr<mcap::Sink> sink,
                                                             std::unique_ptr<mcap::IndexSpool> spool,
                                                             Chunking chunking) {
  auto writer = mcap::Writer::create(std::move(sink), options_for(chunking), std::move(spool));
  if (!writer) return common::fail(std::move(writer).take_error());
  return std::unique_ptr<Recording>(new Recording(std::move(*writer), chunking));
}

Recording::Recording(std::unique_ptr<mcap::Writer> writer, Chunking chunking)
    : writer_(std::move(writer)), chunking_(chunking) {}

common::Status Recording::write_cycle(const CycleRecordData& record, std::uint64_t sequence) {
  encoded_.clear();
  if (auto status = cycle_record::encode_msgpack(record, encoded_); !status) {
    return failure("Serialization failed: {}", status);
  }
  auto channel = cycle_channel();
  if (!channel) return common::fail(std::move(channel).take_error());
  if (auto status = writer_->write_message(message_at(*channel, sequence, record.obs_timestamp, encoded_));
      !status) {
    return failure("Failed to write cycle: {}", status);
  }
  ++pending_.cycles;
  return write_images(sequence, record.image_data);
}

common::Status Recording::write_images(std::uint64_t sequence, const std::vector<ImageData>& frames) {
  if (frames.empty()) return {};
  if (image_schema_ == 0) {
    auto schema = writer_->add_schema(kImageSchema, kEncoding, {});
    if (!schema) return failure("Failed to add image schema: {}", schema);
    image_schema_ = *schema;
  } else if (auto usable = writer_->usable(); !usable) {
    return failure("Failed to add image schema: {}", usable);  // where registering again would fail
  }
  for (const ImageData& frame : frames) {
    auto channel = image_channel(frame.camera_name);
    if (!channel) return failure("Failed to add image channel: {}", channel);
    encoded_.clear();
    if (auto status = cycle_record::encode_msgpack(frame, encoded_); !status) {
      return failure("Failed to serialize image: {}", status);
    }
    if (auto status = writer_->write_message(message_at(*channel, sequence, frame.timestamp, encoded_)); !status) {
      return failure("Failed to write image: {}", status);
    }
    ++pending_.frames;
  }
  return {};
}

common::Status Recording::end_cycle() {
  if (!chunking_.chunk_per_cycle) return {};
  const std::uint64_t chunks_before = writer_->chunks_closed();
  return commit_if(writer_->flush(), chunks_before);
}

common::Status Recording::finish() {
  const std::uint64_t chunks_before = writer_->chunks_closed();
  return commit_if(writer_->finish(), chunks_before);
}

common::Status Recording::commit_if(common::Status status, std::uint64_t chunks_before) {
  // What was pending is in the file, or lost with the output; but a chunk
  // that reached the file whole before the failure holds its messages for
  // any reader, whatever came after it.
  const bool chunk_landed = writer_->chunks_closed() > chunks_before && writer_->last_chunk_in_output();
  if (status || chunk_landed) {
    written_.cycles += pending_.cycles;
    written_.frames += pending_.frames;
  }
  pending_ = {};
  return status;
}

common::Result<std::uint16_t> Recording::cycle_channel() {
  if (cycle_channel_ != 0) {
    if (auto usable = writer_->usable(); !usable) return failure("Failed to add schema: {}", usable);
    return cycle_channel_;
  }
  auto schema = writer_->add_schema(kCycleSchema, kEncoding, {});
  if (!schema) return failure("Failed to add schema: {}", schema);
  auto channel = writer_->add_channel(*schema, kCycleTopic, kEncoding, kNoMetadata);
  if (!channel) return failure("Failed to add channel: {}", channel);
  cycle_channel_ = *channel;
  return cycle_channel_;
}

// A camera whose channel cannot be registered (past the file's 65535
// channels, say) is not kept: each of its frames fails the same way.
common::Result<std::uint16_t> Recording::image_channel(std::string_view camera_name) {
  if (auto known = image_channels_.find(camera_name); known != image_channels_.end()) return known->second;
  const std::string topic = kImageTopicPrefix + std::string(camera_name);  // unchanged: slashes add path segments
  auto channel = writer_->add_channel(image_schema_, topic, kEncoding, kNoMetadata);
  if (channel) image_channels_.emplace(camera_name, *channel);
  return channel;
}

}  // namespace kiv::recorder
