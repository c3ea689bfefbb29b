#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "forked_child.h"
#include "log_capture.h"
#include "mcap_file_reader.h"
#include "common/pending_work.h"
#include "recorder/attachment_slot.h"
#include "recorder/failure_report.h"
#include "recorder/mcap_writer.h"
#include "recorder/recording.h"
#include "recorder/work_item.h"
#include "recorder/worker.h"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using cycle_record::CycleRecordData;
using cycle_record::ImageData;
using kiv::testing::LogCapture;
using kiv::testing::LogRecord;
using log::Level;
using work_queue::PutOutcome;
using work_queue::ReceiveOutcome;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Polls for up to 20 s, for a loaded machine.
template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

LogRecord info(std::string message) { return {Level::Info, kLogTarget, std::move(message)}; }
LogRecord error(std::string message) { return {Level::Error, kLogTarget, std::move(message)}; }
LogRecord warn(std::string message) { return {Level::Warn, kLogTarget, std::move(message)}; }

CycleRecordData record(std::uint64_t cycle_id, double obs_timestamp) {
  CycleRecordData data;
  data.cycle_id = cycle_id;
  data.obs_timestamp = obs_timestamp;
  return data;
}

WorkItem cycle_item(std::uint64_t cycle_id, double obs_timestamp, std::uint64_t sequence) {
  return Cycle{std::make_unique<CycleRecordData>(record(cycle_id, obs_timestamp)), sequence};
}

// Work items are move-only, so no initializer list.
template <typename... Items>
std::vector<WorkItem> items(Items&&... item) {
  std::vector<WorkItem> out;
  (out.emplace_back(std::forward<Items>(item)), ...);
  return out;
}

common::Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return common::Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<double> timestamps(const std::vector<ImageData>& frames) {
  std::vector<double> out;
  for (const auto& frame : frames) out.push_back(frame.timestamp);
  return out;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-recorder-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the worker over `work` on a thread of the test's own, to its end;
  // the queue closes after the last item. What it counted is in progress_.
  common::Status run(std::vector<WorkItem> work, const std::shared_ptr<AttachmentSlot>& slot) {
    auto [sender, receiver] = make_work_queue();
    for (auto& item : work) EXPECT_EQ(sender.put(std::move(item)).outcome, PutOutcome::accepted);
    { auto closing = std::move(sender); }
    common::Status status;
    std::thread worker([&, &receiver = receiver] {
      common::PendingWork finishing;
      status = run_worker(receiver, *slot, progress_, finishing);
    });
    worker.join();
    return status;
  }

  std::filesystem::path dir_;
  RecordingProgress progress_;
};

TEST(Nanoseconds, TruncateAndSaturate) {
  EXPECT_EQ(to_nanoseconds(1.5), 1500000000u);
  EXPECT_EQ(to_nanoseconds(0.0), 0u);
  EXPECT_EQ(to_nanoseconds(-1.0), 0u);
  EXPECT_EQ(to_nanoseconds(kNaN), 0u);
  EXPECT_EQ(to_nanoseconds(-kInf), 0u);
  EXPECT_EQ(to_nanoseconds(0.9e-9), 0u);
  EXPECT_EQ(to_nanoseconds(1e10), 10000000000000000000u);
  EXPECT_EQ(to_nanoseconds(18446744073.709553), std::numeric_limits<std::uint64_t>::max());  // 2^64 ns
  EXPECT_EQ(to_nanoseconds(kInf), std::numeric_limits<std::uint64_t>::max());
}

// A full queue holds its capacity of ordinary items and still takes the
// reserved ones: the recorder's 1024 cycles, then its Stop.
TEST(WorkQueue, WorkQueueTakesItsStartAndStopBeyondTheCycles) {
  auto [sender, receiver] = make_work_queue();
  ASSERT_EQ(sender.put_reserved(Start{"/tmp/a.mcap"}).outcome, PutOutcome::accepted);
  for (std::uint64_t i = 1; i < kWorkQueueCapacity; ++i) {
    ASSERT_EQ(sender.try_put(Stop{i}).outcome, PutOutcome::accepted);
  }
  auto refused = sender.try_put(Start{"/tmp/b.mcap"});
  ASSERT_EQ(refused.outcome, PutOutcome::full);
  EXPECT_EQ(std::get<Start>(*refused.returned).path, "/tmp/b.mcap");
  EXPECT_EQ(sender.put_reserved(Stop{kWorkQueueCapacity}).outcome, PutOutcome::accepted);
  auto first = receiver.receive_for(50ms);
  ASSERT_EQ(first.outcome, ReceiveOutcome::item);
  EXPECT_EQ(std::get<Start>(*first.item).path, "/tmp/a.mcap");
}

// A failure is logged with its cause the first time; its repeats, and every
// failure once the output has failed for good, are counted and logged as a
// count at most once a second.
TEST(FailureReport, LogsEachCauseOnceThenCountsTheRepeatsAtMostOnceASecond) {
  LogCapture capture;
  RecordingProgress progress;
  FailureReport report(progress);
  using Clock = FailureReport::Clock;
  const Clock::time_point start = Clock::now();
  const auto item = [&](double at_s, std::string_view cause) {
    report.begin_item(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at_s)));
    if (!cause.empty()) report.failed(Level::Error, cause, "Failed: {}", cause);
    report.end_item();
  };
  item(0.0, "disk");
  for (int i = 1; i <= 5; ++i) item(0.1 * i, "disk");  // within the second: counted only
  item(0.7, "");                                        // a success changes nothing
  item(0.8, "channels");                                // another cause: in full
  item(1.5, "disk");                                    // 0.7 s since the last line
  item(1.9, "disk");                                    // 1.1 s: the count goes out
  item(2.0, "disk");
  report.output_broken();
  item(2.5, "a text never seen");  // a consequence of the broken output
  item(3.0, "disk");
  EXPECT_EQ(capture.records(), (std::vector<LogRecord>{
                                   error("Failed: disk"),
                                   error("Failed: channels"),
                                   error("McapWriter: 7 more cycles failed in the last 1.1 s (9 in all so far)"),
                                   error("McapWriter: 3 more cycles failed in the last 1.1 s (12 in all so far)"),
                               }));
  EXPECT_EQ(report.failed_items(), 12u);
  EXPECT_EQ(*progress.first_error(), "Failed: disk");
}

TEST(RecordingProgress, KeepsTheFirstErrorAndCountsWhatWasLeftUnhandledOnceEnded) {
  RecordingProgress progress;
  for (int i = 0; i < 5; ++i) progress.cycle_accepted();
  progress.cycle_refused();
  progress.add(2, 1, 3, 1);
  EXPECT_TRUE(progress.fail("first"));
  EXPECT_FALSE(progress.fail("second"));
  RecordingStats stats = progress.snapshot();
  EXPECT_EQ(stats.cycles_accepted, 4u);
  EXPECT_EQ(stats.cycles_not_written, 1u);  // the one still queued is not counted yet
  EXPECT_FALSE(stats.ended);
  EXPECT_FALSE(progress.wait_for_end(1ms));
  progress.end();
  EXPECT_TRUE(progress.wait_for_end(0ms));
  stats = progress.snapshot();
  EXPECT_EQ(stats.cycles_not_written, 2u);  // dropped with the queue
  EXPECT_EQ(stats.error, "first");
  EXPECT_EQ(stats.frames_written, 3u);
  EXPECT_EQ(stats.frames_missed, 1u);
}

TEST(AttachmentSlot, ReplacesTheWholeAttachment) {
  AttachmentSlot slot;
  EXPECT_FALSE(slot.with_attachment([](auto& attachment) { return attachment.has_value(); }));
  image_hub::ImageHub first(1.0), second(1.0);
  second.submit_jpeg("cam0", 1.0, 1, 1, common::Bytes{1});
  slot.replace({first, 5});
  slot.replace({second, 0});
  slot.with_attachment([](std::optional<ImageHubAttachment>& attachment) {
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->cursor, 0u);
    EXPECT_EQ(attachment->hub.current_sequence(), 1u);
  });
  first.submit_jpeg("cam0", 1.0, 1, 1, common::Bytes{1});  // its store lives on with its other handle
  EXPECT_EQ(first.current_sequence(), 1u);
}

TEST(DrainImagesUntil, FollowsTheCursorAndTheInclusiveTimeBound) {
  AttachmentSlot slot;
  EXPECT_TRUE(drain_images_until(slot, kInf).frames.empty());

  image_hub::ImageHub hub(100.0);
  hub.submit_jpeg("cam0", 1.0, 1, 1, {1});
  hub.submit_jpeg("cam1", 2.0, 1, 1, {2});
  hub.submit_jpeg("cam0", 3.0, 1, 1, {3});
  slot.replace({hub, 0});
  const auto taken = drain_images_until(slot, 2.5).frames;
  EXPECT_EQ(timestamps(taken), (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(taken[1].data.shares_with(hub.latest_for("cam1")->data));  // the hub's bytes, not a copy
  EXPECT_TRUE(drain_images_until(slot, 2.5).frames.empty());
  EXPECT_TRUE(drain_images_until(slot, kNaN).frames.empty());
  EXPECT_EQ(timestamps(drain_images_until(slot, 3.0).frames), (std::vector<double>{3.0}));

  // A frame skipped for being too new, while a later-numbered one was
  // taken, is skipped for good, and counted as missed.
  image_hub::ImageHub out_of_order(100.0);
  out_of_order.submit_jpeg("cam0", 10.0, 1, 1, {1});
  out_of_order.submit_jpeg("cam0", 9.0, 1, 1, {2});
  slot.replace({out_of_order, 0});
  const auto drained = drain_images_until(slot, 9.5);
  EXPECT_EQ(timestamps(drained.frames), (std::vector<double>{9.0}));
  EXPECT_EQ(drained.missed, 1u);
  EXPECT_TRUE(drain_images_until(slot, kInf).frames.empty());

  // A starting cursor skips the frames up to it, uncounted.
  slot.replace({hub, 2});
  const auto after_cursor = drain_images_until(slot, kInf);
  EXPECT_EQ(timestamps(after_cursor.frames), (std::vector<double>{3.0}));
  EXPECT_EQ(after_cursor.missed, 0u);
}

// Frames trimmed from the hub before the worker came to them are counted,
// whether a later frame is taken or none is; those gone before the
// recording began are skipped uncounted.
TEST(DrainImagesUntil, CountsTheFramesTrimmedBeforeTheyWereTaken) {
  AttachmentSlot slot;
  image_hub::ImageHub hub(1.0);
  for (double t : {0.0, 0.5}) hub.submit_jpeg("cam0", t, 1, 1, {1});  // 1, 2
  hub.submit_jpeg("cam0", 5.0, 1, 1, {1});  // 3: trims 1 and 2
  slot.replace({hub, 0});
  skip_trimmed_frames(slot);  // as the worker does when the recording begins
  for (double t : {5.5, 7.0, 7.5}) hub.submit_jpeg("cam0", t, 1, 1, {1});  // 4, 5, 6: 7.0 trims 3 and 4
  auto drained = drain_images_until(slot, 7.2);
  EXPECT_EQ(timestamps(drained.frames), (std::vector<double>{7.0}));
  EXPECT_EQ(drained.missed, 2u);  // 3 and 4

  for (double t : {9.0, 9.5}) hub.submit_jpeg("cam0", t, 1, 1, {1});  // 7, 8: 9.0 trims 6 (7.5)
  drained = drain_images_until(slot, 8.0);  // nothing due, but 6 is gone
  EXPECT_TRUE(drained.frames.empty());
  EXPECT_EQ(drained.missed, 1u);
  drained = drain_images_until(slot, kInf);
  EXPECT_EQ(timestamps(drained.frames), (std::vector<double>{9.0, 9.5}));
  EXPECT_EQ(drained.missed, 0u);
}

struct UnwritableCase {
  const char* name;
  // Prepares the path under the test's directory; false when the case
  // cannot be made here.
  bool (*prepare)(const std::filesystem::path& dir, std::string& path);
  const char* system_text;
  int system_error;
};

class UnwritablePathTest : public RecorderTest, public ::testing::WithParamInterface<UnwritableCase> {
 protected:
  std::string failure_for(const std::string& path) const {
    return "Failed to create file \"" + path + "\": " + GetParam().system_text;
  }
};

const UnwritableCase kUnwritableCases[] = {
    {"MissingDirectory",
     [](const std::filesystem::path& dir, std::string& path) {
       path = (dir / "missing/run.mcap").string();
       return true;
     },
     "No such file or directory (errno 2)", ENOENT},
    {"UnderARegularFile",
     [](const std::filesystem::path& dir, std::string& path) {
       std::ofstream(dir / "file").put('x');
       path = (dir / "file/run.mcap").string();
       return true;
     },
     "Not a directory (errno 20)", ENOTDIR},
    {"ADirectory",
     [](const std::filesystem::path& dir, std::string& path) {
       path = dir.string();
       return true;
     },
     "Is a directory (errno 21)", EISDIR},
    {"ReadOnlyDirectory",
     [](const std::filesystem::path& dir, std::string& path) {
       if (geteuid() == 0) return false;  // permissions do not stop root
       std::filesystem::create_directory(dir / "read-only");
       std::filesystem::permissions(dir / "read-only", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
       path = (dir / "read-only/run.mcap").string();
       return true;
     },
     "Permission denied (errno 13)", EACCES},
};

INSTANTIATE_TEST_SUITE_P(Paths, UnwritablePathTest, ::testing::ValuesIn(kUnwritableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The handle opens the file itself: the caller learns why at once, the
// failure is logged once, and the writer stays idle for another try.
TEST_P(UnwritablePathTest, TheHandleRefusesItWithTheSystemsReasonAndStaysIdle) {
  std::string unwritable;
  if (!GetParam().prepare(dir_, unwritable)) GTEST_SKIP() << "cannot be made here";
  LogCapture capture;
  McapWriter writer;
  const auto refused = writer.start(unwritable);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), failure_for(unwritable));
  EXPECT_EQ(refused.failure().kind, common::ErrorKind::io);
  EXPECT_EQ(refused.failure().system_error, GetParam().system_error);
  EXPECT_EQ(capture.records(), (std::vector<LogRecord>{error(failure_for(unwritable))}));
  EXPECT_EQ(writer.write_cycle(record(1, 1.0)).error(), "McapWriter not started");
  EXPECT_EQ(writer.current_sequence(), 0u);
  EXPECT_EQ(writer.stats().error, failure_for(unwritable));

  // Closed now, it reports the failure as the recording's outcome.
  McapWriter closed;
  ASSERT_FALSE(closed.start(unwritable).ok());
  closed.close();
  ASSERT_TRUE(closed.wait_closed_for(20s));
  EXPECT_EQ(closed.outcome().error(), failure_for(unwritable));

  // Another try may succeed; the earlier failure is then no longer the recording's.
  ASSERT_TRUE(writer.start(path("good.mcap")).ok());
  EXPECT_FALSE(writer.stats().error);
  ASSERT_EQ(writer.write_cycle(record(1, 1.0)).value(), 0u);
  writer.close();
  ASSERT_TRUE(writer.wait_closed_for(20s));
  EXPECT_TRUE(writer.outcome().ok()) << writer.outcome().error();
  EXPECT_EQ(kiv::testing::read_messages(read_file(path("good.mcap"))).size(), 1u);
}

// What the handle leaves to the worker (a FIFO waiting for its reader) is
// opened the same way there: the same text, logged once, and the worker ends.
TEST_P(UnwritablePathTest, TheWorkerReportsItOnceAndEnds) {
  std::string unwritable;
  if (!GetParam().prepare(dir_, unwritable)) GTEST_SKIP() << "cannot be made here";
  LogCapture capture;
  auto [sender, receiver] = make_work_queue();
  ASSERT_EQ(sender.put(Start{unwritable}).outcome, PutOutcome::accepted);
  ASSERT_EQ(sender.put(cycle_item(1, 1.0, 0)).outcome, PutOutcome::accepted);
  auto progress = std::make_shared<RecordingProgress>();
  std::thread worker(worker_thread_main, std::move(receiver), std::make_shared<AttachmentSlot>(), progress);
  worker.join();
  EXPECT_EQ(capture.records(), (std::vector<LogRecord>{
                                   info("McapWriter: starting file \"" + unwritable + "\""),
                                   error(failure_for(unwritable)),
                               }));
  EXPECT_EQ(sender.try_put(cycle_item(2, 2.0, 1)).outcome, PutOutcome::closed);
  EXPECT_TRUE(progress->ended());
  EXPECT_EQ(progress->snapshot().error, failure_for(unwritable));
}

TEST_F(RecorderTest, PathIsLoggedQuotedWithEscapes) {
  LogCapture capture;
  const auto status = run(items(Start{path("missing/a\"b\\c\nd\x01")}), std::make_shared<AttachmentSlot>());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(capture.records().at(0),
            info("McapWriter: starting file \"" + path("missing/a\\\"b\\\\c\\nd\\u{1}") + "\""));
}

TEST_F(RecorderTest, CycleWithoutAFileIsDroppedWithAWarning) {
  LogCapture capture;
  ASSERT_TRUE(run(items(cycle_item(7, 1.0, 0), Stop{1}), std::make_shared<AttachmentSlot>()).ok());
  EXPECT_EQ(capture.records(), (std::vector<LogRecord>{
                                   warn("McapWriter: received cycle but file not started"),
                                   info("McapWriter worker stopped"),
                               }));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(RecorderTest, NormalRunRecordsOneChunkPerCycleAndStops) {
  LogCapture capture;
  const std::string file = path("run.mcap");
  image_hub::ImageHub hub(100.0);
  hub.submit_jpeg("cam0", 1.0, 1, 1, {0xA});
  hub.submit_jpeg("front/left", 2.0, 1, 1, {0xB});
  hub.submit_jpeg("cam0", 3.0, 1, 1, {0xC});
  auto slot = std::make_shared<AttachmentSlot>();
  slot->replace({hub, 0});

  ASSERT_TRUE(run(items(Start{file}, cycle_item(100, 1.5, 0),
                        cycle_item(101, 2.5, (1ull << 32) + 1),  // only the low 32 bits reach the file
                        Stop{7, kInf}),
                  slot)
                  .ok());
  const common::Bytes bytes = read_file(file);
  EXPECT_EQ(capture.records(),
            (std::vector<LogRecord>{
                info("McapWriter: starting file \"" + file + "\""),
                info(common::format("McapWriter: finished \"{}\": 2 cycles, 3 frames, {} bytes", file, bytes.size())),
                info("McapWriter worker stopped"),
            }));
  const RecordingStats stats = progress_.snapshot();
  EXPECT_EQ(stats.cycles_written, 2u);
  EXPECT_EQ(stats.cycles_not_written, 0u);
  EXPECT_EQ(stats.frames_written, 3u);
  EXPECT_EQ(stats.frames_missed, 0u);
  EXPECT_EQ(stats.bytes_written, bytes.size());
  EXPECT_TRUE(stats.finished);
  EXPECT_FALSE(stats.error);

  struct Expected {
    std::string topic;
    std::uint32_t sequence;
    std::uint64_t time;
  };
  const std::vector<Expected> expected = {
      {"/kiv/cycle", 0, 1500000000},          {"/kiv/images/cam0", 0, 1000000000},
      {"/kiv/cycle", 1, 2500000000},          {"/kiv/images/front/left", 1, 2000000000},
      {"/kiv/images/cam0", 7, 3000000000},
  };
  const auto messages = kiv::testing::read_messages(bytes);
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(messages[i].topic, expected[i].topic) << i;
    EXPECT_EQ(messages[i].sequence, expected[i].sequence) << i;
    EXPECT_EQ(messages[i].log_time, expected[i].time) << i;
    EXPECT_EQ(messages[i].publish_time, expected[i].time) << i;
  }
  int chunks = 0;
  for (const auto& record : kiv::testing::file_records(bytes)) chunks += record.opcode == 0x06;
  EXPECT_EQ(chunks, 3);  // two cycles and the stop's frames
}

// The recording unit on its own, over a file of the test's.
std::unique_ptr<Recording> open_recording(const std::string& file, Chunking chunking = kOneChunkPerCycle) {
  auto sink = mcap::FileSink::create(file);
  EXPECT_TRUE(sink.ok());
  auto recording = Recording::create(std::move(*sink), mcap::make_memory_spool(), chunking);
  EXPECT_TRUE(recording.ok());
  return std::move(*recording);
}

ImageData frame_of(std::string camera, double timestamp, std::uint8_t byte) {
  return {std::move(camera), timestamp, 1, 1, {byte}};
}

struct ChunkingCase {
  const char* name;
  Chunking chunking;
  std::vector<std::size_t> messages_per_chunk;
  friend void PrintTo(const ChunkingCase& c, std::ostream* out) { *out << c.name; }
};

class ChunkingTest : public RecorderTest, public ::testing::WithParamInterface<ChunkingCase> {};

// Two cycles with a frame each, then the stop's frame, each ended as the
// worker ends them: the chunking alone decides where chunks end, never what
// the file holds.
TEST_P(ChunkingTest, DecidesWhereChunksEndAndNothingElse) {
  const std::string file = path("chunks.mcap");
  auto recording = open_recording(file, GetParam().chunking);
  for (std::uint64_t i = 0; i < 2; ++i) {
    CycleRecordData cycle = record(i, 1.0 + i);
    cycle.image_data.push_back(frame_of("cam0", 0.5 + i, 1));
    ASSERT_TRUE(recording->write_cycle(cycle, i));
    ASSERT_TRUE(recording->end_cycle());
  }
  ASSERT_TRUE(recording->write_images(2, {frame_of("cam1", 3.0, 2)}));
  ASSERT_TRUE(recording->end_cycle());
  ASSERT_TRUE(recording->finish());

  const auto read = kiv::testing::read_mcap(read_file(file));
  std::vector<std::size_t> messages_per_chunk;
  for (const auto& chunk : read.chunks) messages_per_chunk.push_back(chunk.message_count);
  EXPECT_EQ(messages_per_chunk, GetParam().messages_per_chunk);
  std::vector<std::string> topics;
  for (const auto& message : kiv::testing::read_messages(read)) topics.push_back(message.topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"/kiv/cycle", "/kiv/images/cam0", "/kiv/cycle", "/kiv/images/cam0",
                                              "/kiv/images/cam1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Recording, ChunkingTest,
    ::testing::Values(ChunkingCase{"OneChunkPerCycle", kOneChunkPerCycle, {2, 2, 1}},
                      ChunkingCase{"BySizeOnly", {.chunk_per_cycle = false}, {5}},
                      ChunkingCase{"TinyChunks", {.chunk_per_cycle = false, .max_chunk_bytes = 1}, {1, 1, 1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file holds 65535 channels: "/kiv/cycle" and 65534 cameras. A camera past
// them fails each time it comes, with the frames after it in its list (as
// any failing frame does); the cameras known by then go on being recorded.
TEST_F(RecorderTest, ACameraPastTheChannelLimitFailsEachTimeAndTheKnownOnesGoOn) {
  const std::string file = path("cameras.mcap");
  auto recording = open_recording(file);
  ASSERT_TRUE(recording->write_cycle(record(1, 1.0), 0));
  std::vector<ImageData> frames;
  for (int i = 0; i < 65534; ++i) frames.push_back(frame_of("cam" + std::to_string(i), 1.0, 1));
  ASSERT_TRUE(recording->write_images(0, frames));
  ASSERT_TRUE(recording->end_cycle());
  for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
    const auto status = recording->write_images(attempt, {frame_of("one_too_many", 2.0, 2), frame_of("cam7", 2.0, 3)});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Failed to add image channel: too many channels");
    ASSERT_TRUE(recording->end_cycle());
  }
  ASSERT_TRUE(recording->write_images(3, {frame_of("cam7", 3.0, 4)}));
  ASSERT_TRUE(recording->finish());

  const auto read = kiv::testing::read_mcap(read_file(file));
  EXPECT_EQ(read.channels.size(), 65535u);
  const auto messages = kiv::testing::read_messages(read);
  ASSERT_EQ(messages.size(), 1u + 65534u + 1u);
  EXPECT_EQ(messages.back().topic, "/kiv/images/cam7");
  EXPECT_EQ(messages.back().sequence, 3u);
}

// /dev/full takes the open and refuses every write: nothing may pass for
// recorded, and the one cause is reported once, then summed up.
TEST_F(RecorderTest, AnOutputThatFailsForGoodIsReportedOnceThenSummedUp) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  LogCapture capture;
  const std::string full = "No space left on device (errno 28)";
  const auto status = run(items(Start{"/dev/full"}, cycle_item(1, 1.0, 0), cycle_item(2, 2.0, 1),
                                cycle_item(3, 3.0, 2), Stop{3}),
                          std::make_shared<AttachmentSlot>());
  EXPECT_EQ(status.error(), "Finish failed: output failed earlier: " + full);
  EXPECT_EQ(capture.records(),
            (std::vector<LogRecord>{
                info("McapWriter: starting file \"/dev/full\""),
                error("Failed to flush: " + full),
                error("McapWriter: recording \"/dev/full\" incomplete: 0 cycles written, 3 not written, "
                      "0 frames written, 0 missed, 0 bytes; first error: Failed to flush: " + full),
            }));
  const RecordingStats stats = progress_.snapshot();
  EXPECT_EQ(stats.cycles_written, 0u);
  EXPECT_EQ(stats.cycles_not_written, 3u);
  EXPECT_FALSE(stats.finished);
  EXPECT_EQ(stats.error, "Failed to flush: " + full);
}

// A soft file-size limit for the test's duration, with SIGXFSZ ignored so
// that a write past it fails with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

// The file reaches its size limit part-way through a chunk: what came before
// reads back, every later cycle is counted as not written, none lost
// silently, and the cause is logged once, not once per cycle.
TEST_F(RecorderTest, FileSizeLimitIsReportedOnceAndWhatCameBeforeReadsBack) {
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr std::uint64_t kCycles = 100;
  const std::string file = path("limited.mcap");
  std::vector<WorkItem> work = items(Start{file});
  std::uint32_t noise = 1;
  for (std::uint64_t i = 0; i < kCycles; ++i) {
    auto data = std::make_unique<CycleRecordData>(record(i, 1.0 + static_cast<double>(i)));
    common::Bytes frame(1024);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>((noise = noise * 1664525u + 1013904223u) >> 24);
    data->image_data.push_back({"cam0", data->obs_timestamp, 1, 1, std::move(frame)});  // ~2 KB a cycle
    work.emplace_back(Cycle{std::move(data), i});
  }
  work.emplace_back(Stop{kCycles});

  LogCapture capture;
  {
    FileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    const auto status = run(std::move(work), std::make_shared<AttachmentSlot>());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Finish failed: output failed earlier: File too large (errno 27)");
  }
  const common::Bytes bytes = read_file(file);
  EXPECT_EQ(bytes.size(), kLimit);
  std::vector<std::uint64_t> recorded;
  for (const auto& message : kiv::testing::read_messages(kiv::testing::read_mcap_recovering(bytes))) {
    if (message.topic == "/kiv/cycle") recorded.push_back(message.sequence);
  }
  const std::uint64_t cut = recorded.size();  // the cycle whose chunk met the limit
  ASSERT_GT(cut, 10u);
  ASSERT_LT(cut, kCycles - 10);
  for (std::uint64_t i = 0; i < cut; ++i) EXPECT_EQ(recorded[i], i);

  const RecordingStats stats = progress_.snapshot();
  EXPECT_EQ(stats.cycles_written, cut);
  EXPECT_EQ(stats.cycles_not_written, kCycles - cut);
  EXPECT_EQ(stats.frames_written, cut);
  EXPECT_EQ(stats.frames_missed, kCycles - cut);
  EXPECT_EQ(stats.bytes_written, kLimit);
  EXPECT_EQ(stats.error, "Failed to flush: File too large (errno 27)");
  const auto records = capture.records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[1], error("Failed to flush: File too large (errno 27)"));
  EXPECT_EQ(records.back().message.rfind("McapWriter: recording \"" + file + "\" incomplete: ", 0), 0u);
  // In between, at most the counts (once a second): never a line per cycle.
  for (std::size_t i = 2; i + 1 < records.size(); ++i) {
    EXPECT_NE(records[i].message.find(" more cycles failed in the last "), std::string::npos) << records[i].message;
  }
  EXPECT_LE(records.size(), 6u);
}

// The output fails just after a cycle's chunk reached the file whole, while
// its message indexes were written: the cycle is in the file for any reader,
// so it counts as written, not lost.
TEST_F(RecorderTest, ChunkThatReachedTheFileBeforeAFailureCountsAsWritten) {
  auto write_two_cycles = [&](const std::string& file) {
    auto recording = open_recording(file);
    std::vector<bool> ended;
    for (std::uint64_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(recording->write_cycle(record(i, 1.0 + static_cast<double>(i)), i));
      ended.push_back(recording->end_cycle().ok());
    }
    EXPECT_TRUE(ended[0]);
    EXPECT_EQ(recording->written().cycles, 2u);
    EXPECT_EQ(ended[1], recording->finish().ok());
  };
  // Where the second chunk record ends, from the same cycles without a limit.
  const std::string whole = path("whole.mcap");
  write_two_cycles(whole);
  std::vector<std::size_t> chunk_ends;
  for (const auto& record : kiv::testing::file_records(read_file(whole))) {
    if (record.opcode == 0x06) chunk_ends.push_back(record.offset + 9 + record.body.size());
  }
  ASSERT_EQ(chunk_ends.size(), 2u);

  const std::string cut = path("cut.mcap");
  {
    FileSizeLimit limit(chunk_ends[1] + 1);  // one byte of the message index fits
    ASSERT_TRUE(limit.ok());
    write_two_cycles(cut);
  }
  EXPECT_EQ(read_file(cut).size(), chunk_ends[1] + 1);
}

TEST_F(RecorderTest, ClosedQueueFinishesTheOpenFile) {
  LogCapture capture;
  const std::string file = path("run.mcap");
  // The sender goes with `run`, so the queue closes with the file open.
  ASSERT_TRUE(run(items(Start{file}, cycle_item(1, 1.0, 0)), std::make_shared<AttachmentSlot>()).ok());
  EXPECT_TRUE(capture.contains(info("McapWriter worker stopped")));
  const auto records = kiv::testing::file_records(read_file(file));
  EXPECT_EQ(records.back().opcode, 0x02);  // footer: the file was finished
}

// The handle with its detached worker, end to end.
TEST_F(RecorderTest, HandleRunsOneRecordingAndNeverAStartAfterStop) {
  LogCapture capture;
  const std::string file = path("run.mcap");
  {
    McapWriter writer;
    auto refused = writer.write_cycle(record(1, 1.0));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "McapWriter not started");
    EXPECT_EQ(writer.current_sequence(), 0u);
    writer.stop();  // nothing to stop
    EXPECT_EQ(writer.current_sequence(), 0u);
    // The system would cut the path short at the NUL: refused, nothing sent.
    auto cut_short = writer.start(file + std::string(1, '\0') + ".mcap");
    ASSERT_FALSE(cut_short.ok());
    EXPECT_EQ(cut_short.error(), "embedded null byte");

    ASSERT_TRUE(writer.start(file).ok());
    ASSERT_TRUE(writer.start(path("other.mcap")).ok());  // ignored while recording
    EXPECT_EQ(writer.write_cycle(record(1, 1.0)).value(), 0u);
    EXPECT_EQ(writer.write_cycle(record(2, 2.0)).value(), 1u);
    writer.stop_at(5.0);
    EXPECT_EQ(writer.current_sequence(), 3u);
    writer.stop();
    EXPECT_EQ(writer.current_sequence(), 3u);

    auto after_stop = writer.write_cycle(record(3, 3.0));
    ASSERT_FALSE(after_stop.ok());
    EXPECT_EQ(after_stop.error(), "McapWriter not started");
    auto restart = writer.start(path("again.mcap"));
    ASSERT_FALSE(restart.ok());
    EXPECT_EQ(restart.error(), "Channel closed");
  }
  ASSERT_TRUE(eventually([&] { return capture.contains(info("McapWriter worker stopped")); }));
  EXPECT_EQ(kiv::testing::read_messages(read_file(file)).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(path("other.mcap")));
  EXPECT_FALSE(std::filesystem::exists(path("again.mcap")));
}

// Until the worker has finished the file, process exit has something to
// wait for; stop_all stops the writers that are still recording and only
// those, without waiting for room in a full queue.
TEST_F(RecorderTest, StopRequestIsPendingWorkUntilTheFileIsFinished) {
  LogCapture capture;
  const std::string fifo = path("held.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  McapWriter idle;
  McapWriter stopped;
  ASSERT_TRUE(stopped.start(path("stopped.mcap")).ok());
  stopped.stop();
  ASSERT_TRUE(common::wait_for_pending_work(std::chrono::steady_clock::now() + 20s));
  const std::uint64_t stopped_sequence = stopped.current_sequence();

  McapWriter held;  // a FIFO without a reader holds its worker in open()
  ASSERT_TRUE(held.start(fifo).ok());
  ASSERT_TRUE(eventually([&] { return capture.contains(info("McapWriter: starting file \"" + fifo + "\"")); }));
  for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(held.write_cycle(record(i, 1.0)).value(), i);
  McapWriter::stop_all();
  EXPECT_EQ(held.current_sequence(), 1025u);  // the stop request took number 1024
  EXPECT_EQ(stopped.current_sequence(), stopped_sequence);
  EXPECT_EQ(idle.current_sequence(), 0u);
  EXPECT_EQ(common::pending_work_count(), 1u);
  EXPECT_FALSE(common::wait_for_pending_work(std::chrono::steady_clock::now() + 50ms));

  common::Bytes bytes;
  std::thread reader([&] { bytes = read_file(fifo); });
  EXPECT_TRUE(common::wait_for_pending_work(std::chrono::steady_clock::now() + 20s));
  reader.join();
  EXPECT_EQ(kiv::testing::file_records(bytes).back().opcode, 0x02);  // finished, footer and all
  EXPECT_EQ(kiv::testing::read_messages(bytes).size(), 1024u);
}

// A forked child has no worker for the writers it inherits: they are closed
// there, send nothing, hold its exit up for nothing, and can be released;
// the parent's recording goes on. (The child starts no thread, which the
// thread sanitizer would refuse after a fork.)
TEST_F(RecorderTest, InheritedWriterIsClosedInAForkedChild) {
  LogCapture capture;
  const std::string file = path("parent.mcap");
  image_hub::ImageHub hub(1.0);
  auto writer = std::make_unique<McapWriter>();
  McapWriter idle;
  ASSERT_TRUE(writer->start(file).ok());
  ASSERT_EQ(writer->write_cycle(record(1, 1.0)).value(), 0u);
  const int status = kiv::testing::run_in_child([&] {
    const auto closed = [](const auto& result) { return !result.ok() && result.error() == "Channel closed"; };
    bool ok = closed(writer->write_cycle(record(2, 2.0))) && closed(writer->start(path("child.mcap"))) &&
              closed(idle.start(path("idle.mcap")));
    writer->attach_image_hub(hub, std::nullopt);
    writer->stop();
    McapWriter::stop_all();
    // Nothing to wait for here: the recording is the parent's to finish.
    writer->close();
    ok = ok && writer->wait_closed_for(0ms) && writer->outcome().ok() && writer->stats().cycles_accepted == 1;
    ok = ok && writer->current_sequence() == 1 && common::pending_work_count() == 0 &&
         common::wait_for_pending_work(std::chrono::steady_clock::now());
    writer.reset();
    return ok;
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(writer->write_cycle(record(3, 3.0)).value(), 1u);
  writer->stop();
  ASSERT_TRUE(common::wait_for_pending_work(std::chrono::steady_clock::now() + 20s));
  const auto messages = kiv::testing::read_messages(read_file(file));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.back().sequence, 1u);
  EXPECT_FALSE(std::filesystem::exists(path("child.mcap")));
  EXPECT_FALSE(std::filesystem::exists(path("idle.mcap")));
}

TEST_F(RecorderTest, HandleNeverStartedStopsItsWorkerOnRelease) {
  LogCapture capture;
  { McapWriter writer; }
  ASSERT_TRUE(eventually([&] { return capture.contains(info("McapWriter worker stopped")); }));
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// close() ends an idle writer's worker too; after a recording it waits
// for the finished file, and the counts match what the file holds.
TEST_F(RecorderTest, CloseWaitsForTheFinishedFileAndTheCountsMatchIt) {
  LogCapture capture;
  McapWriter idle;
  idle.close();
  ASSERT_TRUE(idle.wait_closed_for(20s));
  EXPECT_TRUE(idle.outcome().ok());
  EXPECT_EQ(idle.start(path("late.mcap")).error(), "Channel closed");
  EXPECT_EQ(idle.current_sequence(), 0u);

  const std::string file = path("run.mcap");
  image_hub::ImageHub hub(100.0);
  McapWriter writer;
  writer.attach_image_hub(hub, std::nullopt);
  ASSERT_TRUE(writer.start(file).ok());
  for (std::uint64_t i = 0; i < 5; ++i) {
    hub.submit_jpeg("cam0", static_cast<double>(i), 1, 1, {1, 2, 3});
    ASSERT_EQ(writer.write_cycle(record(i, static_cast<double>(i) + 0.5)).value(), i);
  }
  writer.close();
  ASSERT_TRUE(writer.wait_closed_for(20s));
  EXPECT_TRUE(writer.outcome().ok()) << writer.outcome().error();
  writer.close();  // again: the same outcome
  EXPECT_TRUE(writer.outcome().ok());
  const RecordingStats stats = writer.stats();
  EXPECT_EQ(stats.cycles_accepted, 5u);
  EXPECT_EQ(stats.cycles_written, 5u);
  EXPECT_EQ(stats.frames_written, 5u);
  EXPECT_EQ(stats.frames_missed, 0u);
  EXPECT_TRUE(stats.finished);
  const common::Bytes bytes = read_file(file);
  EXPECT_EQ(stats.bytes_written, bytes.size());
  EXPECT_EQ(kiv::testing::read_messages(bytes).size(), 10u);
}

// A FIFO without a reader holds the worker in open(): nothing drains the
// queue. Stopping and releasing the writer must not wait for it all the same.
TEST_F(RecorderTest, HandleRefusesTheCycleAfter1024WaitingAndStopsWithoutWaiting) {
  LogCapture capture;
  const std::string fifo = path("stalled.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto writer = std::make_unique<McapWriter>();
  ASSERT_TRUE(writer->start(fifo).ok());
  ASSERT_TRUE(eventually([&] { return capture.contains(info("McapWriter: starting file \"" + fifo + "\"")); }));
  for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(writer->write_cycle(record(i, 1.0)).value(), i);
  auto refused = writer->write_cycle(record(1024, 1.0));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "McapWriter queue full; dropping cycle");
  EXPECT_EQ(writer->current_sequence(), 1025u);  // the refused cycle used its number up

  // The reader comes once the writer is stopped and gone, or, should that
  // wait for it, after 20 s.
  std::atomic<bool> released{false};
  bool reader_saw_release = false;
  common::Bytes bytes;
  std::thread reader([&] {
    reader_saw_release = eventually([&] { return released.load(); });
    bytes = read_file(fifo);
  });
  writer->stop();
  writer.reset();
  released = true;
  reader.join();
  EXPECT_TRUE(reader_saw_release) << "stop or release waited for the stalled worker";
  ASSERT_TRUE(eventually([&] { return capture.contains(info("McapWriter worker stopped")); }));
  const auto messages = kiv::testing::read_messages(bytes);
  ASSERT_EQ(messages.size(), 1024u);
  EXPECT_EQ(messages.back().sequence, 1023u);
}

// Several threads writing cycles, submitting frames and re-attaching the hub
// while the worker runs; run under TSan and ASan as well.
TEST_F(RecorderTest, ConcurrentCallersLoseNothingAccepted) {
  LogCapture capture;
  const std::string file = path("run.mcap");
  image_hub::ImageHub hub(1.0);
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<bool> done{false};
  {
    McapWriter writer;
    writer.attach_image_hub(hub, std::nullopt);
    ASSERT_TRUE(writer.start(file).ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          auto result = writer.write_cycle(record(static_cast<std::uint64_t>(t * 1000 + i), i * 0.01));
          if (result.ok()) accepted.fetch_add(1);
          else EXPECT_EQ(result.error(), "McapWriter queue full; dropping cycle");
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        const std::string camera = "cam" + std::to_string(t);
        for (int i = 0; !done.load(); ++i) {
          hub.submit_jpeg(camera, i * 0.01, 4, 4, common::Bytes(256, static_cast<std::uint8_t>(i)));
          std::this_thread::yield();
        }
      });
    }
    threads.emplace_back([&] {
      while (!done.load()) {
        writer.attach_image_hub(hub, hub.current_sequence());
        (void)writer.current_sequence();
        std::this_thread::sleep_for(1ms);
      }
    });
    for (int t = 0; t < 2; ++t) threads[static_cast<std::size_t>(t)].join();
    writer.stop();
    done = true;
    for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
  }
  ASSERT_TRUE(eventually([&] { return capture.contains(info("McapWriter worker stopped")); }));
  for (const auto& record : capture.records()) EXPECT_NE(record.level, Level::Error) << record.message;
  std::uint64_t cycles = 0;
  for (const auto& message : kiv::testing::read_messages(read_file(file))) {
    if (message.topic == "/kiv/cycle") {
      ++cycles;
    } else {
      EXPECT_TRUE(message.topic == "/kiv/images/cam0" || message.topic == "/kiv/images/cam1") << message.topic;
    }
  }
  EXPECT_EQ(cycles, accepted.load());
}

}  // namespace
}  // namespace kiv::recorder
