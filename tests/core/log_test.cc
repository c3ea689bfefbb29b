#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "forked_child.h"
#include "log/log.h"
#include "log/record_buffer.h"
#include "log_capture.h"

namespace kiv::log {
namespace {

// Observes whether the facade formats a message (found by argument lookup).
struct CountsFormatting {
  int* formatted;
};
void append_text(std::string& out, const CountsFormatting& probe) {
  ++*probe.formatted;
  out.append("probe");
}

TEST(Log, DeliversAdmittedRecordsWithLevelAndTarget) {
  testing::LogCapture capture(Level::Info);
  write(Level::Info, "mcap_writer", "McapWriter: starting file {}", "\"/tmp/x\"");
  write(Level::Debug, "kiv_rs", "ImageWriter: encoded {} bytes async", 10);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (testing::LogRecord{Level::Info, "mcap_writer", "McapWriter: starting file \"/tmp/x\""}));
}

TEST(Log, FormatsOnlyWhenAdmitted) {
  int formatted = 0;
  {
    testing::LogCapture capture(Level::Error);
    write(Level::Warn, "kiv_rs", "{}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);
    write(Level::Error, "kiv_rs", "{}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 1);
  }
  // Off by default: nothing is formatted without a configured level.
  write(Level::Error, "kiv_rs", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(max_level(), Level::Off);
}

// A target with a level of its own is admitted by it alone (under the
// maximum); the others follow the maximum level.
TEST(Log, TargetLevelsAdmitPerTargetAndFormatNothingElse) {
  int formatted = 0;
  {
    testing::LogCapture capture(Level::Trace);
    ASSERT_TRUE(set_target_level("mcap_writer", Level::Warn));
    ASSERT_TRUE(set_target_level("kiv_rs", Level::Debug));
    write(Level::Info, "mcap_writer", "{}", CountsFormatting{&formatted});
    write(Level::Trace, "kiv_rs", "{}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);
    write(Level::Warn, "mcap_writer", "warn");
    write(Level::Debug, "kiv_rs", "debug");
    write(Level::Trace, "other", "trace");  // no level of its own
    ASSERT_TRUE(set_target_level("mcap_writer", Level::Error));  // changed in place
    write(Level::Warn, "mcap_writer", "{}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(capture.records(), (std::vector<testing::LogRecord>{{Level::Warn, "mcap_writer", "warn"},
                                                                  {Level::Debug, "kiv_rs", "debug"},
                                                                  {Level::Trace, "other", "trace"}}));
    EXPECT_FALSE(set_target_level(std::string(kMaxTargetName + 1, 'x'), Level::Info));
    clear_target_levels();
    write(Level::Info, "mcap_writer", "follows the maximum again");
    EXPECT_EQ(capture.records().back().message, "follows the maximum again");
  }
  // The maximum level refuses first, whatever a target's own level says.
  ASSERT_TRUE(set_target_level("kiv_rs", Level::Trace));
  write(Level::Error, "kiv_rs", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);
  clear_target_levels();
}

// A sink replaced while its holder's destructor blocks keeps the facade's
// lock held; a child forked meanwhile must still be able to log.
TEST(Log, AForkedChildLogsThoughAParentThreadHeldTheLock) {
  struct Blocker {
    std::shared_ptr<std::atomic<int>> state;  // 1: inside the destructor; 2: may leave
    ~Blocker() {
      if (!state) return;
      state->store(1);
      while (state->load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto state = std::make_shared<std::atomic<int>>(0);
  set_max_level(Level::Error);
  auto blocker = std::make_shared<Blocker>();
  blocker->state = state;
  set_sink([blocker = std::move(blocker)](Level, std::string_view, std::string_view) {});
  std::thread replacing([] { set_sink({}); });  // destroys the blocker under the lock
  while (state->load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int status = kiv::testing::run_in_child([] {
    write(Level::Error, "kiv_rs", "from the child");
    set_sink({});
    return true;
  });
  state->store(2);
  replacing.join();
  set_max_level(Level::Off);
  EXPECT_EQ(status, 0) << "the child hung on the facade's lock";
}

TEST(RecordBuffer, KeepsOrderCountsWhatDoesNotFitAndTakesPutBackRecordsFirst) {
  RecordBuffer buffer(3);
  EXPECT_FALSE(buffer.has_records());
  for (int i = 0; i < 5; ++i) buffer.push(Level::Error, "mcap_writer", std::to_string(i));
  EXPECT_TRUE(buffer.has_records());
  TakenRecords taken = buffer.take();
  ASSERT_EQ(taken.records.size(), 3u);
  EXPECT_EQ(taken.records[0], (BufferedRecord{Level::Error, "mcap_writer", "0"}));
  EXPECT_EQ(taken.records[2].message, "2");
  EXPECT_EQ(taken.dropped, 2u);
  EXPECT_FALSE(buffer.has_records());
  EXPECT_EQ(buffer.take().dropped, 0u);

  // Records taken but not handed on go back in front, room or not.
  buffer.push(Level::Warn, "kiv_rs", "newer");
  buffer.put_back({taken.records[1], taken.records[2], taken.records[0]});
  taken = buffer.take();
  ASSERT_EQ(taken.records.size(), 4u);
  EXPECT_EQ(taken.records[0].message, "1");
  EXPECT_EQ(taken.records[3].message, "newer");
}

}  // namespace
}  // namespace kiv::log
