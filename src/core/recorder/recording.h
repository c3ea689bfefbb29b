// One recording file and everything about its content: topics, schemas,
// encodings, the header's profile and library, message times and sequences,
// and how the file is cut into chunks. The worker decides when something is
// written (which item, which frames); this unit decides what goes into the
// file and where. Adding a recorded topic, or changing the chunking policy,
// means editing this unit alone (recording.cc, and Chunking below).
//
// The file (MCAP, every message MessagePack as cycle_record encodes it, every
// schema with empty data):
//
//   header    profile "kiv", library "kiv-loopback-writer/1.0"
//   "/kiv/cycle"            schema "kiv.Cycle"  one CycleRecordData per cycle,
//                                               frames included
//   "/kiv/images/<camera>"  schema "kiv.Image"  one ImageData per frame; the
//                                               camera name as given (a slash
//                                               adds path segments)
//
// A message's sequence is the low 32 bits of the cycle's (or stop's) number;
// its log and publish times are the cycle's `obs_timestamp` or the frame's
// `timestamp`, in nanoseconds. Schemas and channels are registered when first
// needed (cycle schema, cycle channel, cycle message; then image schema, and
// each camera's channel before its first frame), once per file: their ids are
// kept for the file's life, not looked up again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/quoted_text.h"
#include "common/result.h"
#include "common/text_hash.h"
#include "cycle_record/cycle_record.h"
#include "frame/image_data.h"
#include "mcap/index_spool.h"
#include "mcap/sink.h"
#include "mcap/writer.h"

namespace kiv::recorder {

// How the file is cut into chunks.
struct Chunking {
  // One chunk per cycle: the chunk is closed after every cycle (and after
  // the stop's frames) and the bytes handed to the system, so a crash of the
  // process loses at most the cycle in progress; readers find every earlier
  // chunk with its indexes. It costs a compression frame and index records
  // per cycle.
  bool chunk_per_cycle = true;
  // A chunk is also closed once its uncompressed records reach this size, so
  // a cycle with large frames spreads over several chunks.
  std::uint64_t max_chunk_bytes = 786432;
};

inline constexpr Chunking kOneChunkPerCycle{};

// Seconds to MCAP nanoseconds: truncated, negative and NaN give 0, too
// large gives the largest value.
std::uint64_t to_nanoseconds(double seconds);

// Messages handed to the system: a cycle's or a frame's message counts once
// the chunk holding it has been flushed (or the file finished), not when it
// is written into the chunk, which a later failure could still lose.
struct WrittenMessages {
  std::uint64_t cycles = 0;
  std::uint64_t frames = 0;
};

// The recording file, opened alike by the handle and (for a FIFO waiting
// for its reader) by the worker: created or truncated, permission bits 0666
// less the umask, behind an 8 KiB buffer.
common::Result<std::unique_ptr<mcap::FileSink>> open_recording_file(const std::string& path,
                                                                    mcap::ReaderWait reader_wait);
// `Failed to create file "{path}": {reason}`, the path quoted as in every
// message about the file.
std::string creation_failure(std::string_view path, std::string_view reason);
// The path in a message, quoted; spelled out only when the message is.
common::Quoted quoted_path(std::string_view path);

class Recording {
 public:
  // Writes the file's header into `sink`; the summary's chunk indexes wait
  // in `spool` until finish.
  static common::Result<std::unique_ptr<Recording>> create(std::unique_ptr<mcap::Sink> sink,
                                                           std::unique_ptr<mcap::IndexSpool> spool,
                                                           Chunking chunking = kOneChunkPerCycle);

  // The cycle's message, then its frames' (write_images). The first failure
  // ends it; its text names the step.
  common::Status write_cycle(const cycle_record::CycleRecordData& record, std::uint64_t sequence);

  // One message per frame, in list order, on its camera's channel. Stops at
  // the first failure.
  common::Status write_images(std::uint64_t sequence, const std::vector<frame::ImageData>& frames);

  // After each cycle and after the stop's frames: ends the chunk as the
  // chunking asks.
  common::Status end_cycle();

  // Writes the summary and footer. Releasing a recording that was not
  // finished finishes it, ignoring any failure.
  common::Status finish();

  WrittenMessages written() const { return written_; }
  // What every write fails with now, if anything: the output failed for
  // good (a full disk), or the file is finished.
  common::Status usable() const { return writer_->usable(); }

 private:
  Recording(std::unique_ptr<mcap::Writer> writer, Chunking chunking);

  // Counts the pending messages as written when `status` is a success, or
  // when a chunk closed since `chunks_before` (which holds them) reached the
  // file whole before the failure.
  common::Status commit_if(common::Status status, std::uint64_t chunks_before);
  // The channel's id, registered (with its schema) on first use.
  common::Result<std::uint16_t> cycle_channel();
  common::Result<std::uint16_t> image_channel(std::string_view camera_name);

  std::unique_ptr<mcap::Writer> writer_;
  Chunking chunking_;
  std::uint16_t cycle_channel_ = 0;  // 0 until registered; ids start at 1
  std::uint16_t image_schema_ = 0;
  common::TextMap<std::uint16_t> image_channels_;  // by camera name
  common::Bytes encoded_;  // reused from message to message
  WrittenMessages pending_;  // in the chunk, not yet flushed
  WrittenMessages written_;
};

}  // namespace kiv::recorder
