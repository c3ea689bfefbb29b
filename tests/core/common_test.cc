#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <vector>
#include <random>
#include <charconv>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "forked_child.h"
#include "common/byte_ring.h"
#include "common/bytes.h"
#include "common/file_io.h"
#include "common/float_text.h"
#include "common/fork.h"
#include "common/format.h"
#include "common/pending_work.h"
#include "common/quoted_text.h"
#include "common/result.h"
#include "common/ring.h"

namespace kiv::common {
namespace {

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(format("Failed to process cycle {}: {}", std::uint64_t{7}, "boom"), "Failed to process cycle 7: boom");
  EXPECT_EQ(format("{}x{} {}", 2u, -3, true), "2x-3 true");
  EXPECT_EQ(format("no placeholders"), "no placeholders");
  EXPECT_EQ(format("{} and {}", "only one"), "only one and {}");
}

struct FloatCase {
  double value;
  const char* text;
};

class PlainFloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(PlainFloatText, SpellsShortestPlainDecimal) {
  EXPECT_EQ(plain_float_text(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PlainFloatText,
    ::testing::Values(FloatCase{100.0, "100"}, FloatCase{2.5, "2.5"}, FloatCase{0.0001, "0.0001"},
                      FloatCase{1e21, "1000000000000000000000"}, FloatCase{33.3, "33.3"},
                      FloatCase{std::nan(""), "NaN"}, FloatCase{std::numeric_limits<double>::infinity(), "inf"},
                      FloatCase{-std::numeric_limits<double>::infinity(), "-inf"}, FloatCase{-0.0, "-0"},
                      FloatCase{0.1 + 0.2, "0.30000000000000004"}, FloatCase{123456789012.5, "123456789012.5"},
                      FloatCase{-2.5e-7, "-0.00000025"}, FloatCase{1e16, "10000000000000000"},
                      FloatCase{9007199254740993.0, "9007199254740992"}));

// Far from 1 the shortest digits are padded with zeros, never replaced by the
// exact binary expansion (which is as long, but not the shortest form).
TEST(PlainFloatText, PadsTheShortestDigitsOfLargeAndTinyValues) {
  EXPECT_EQ(plain_float_text(1.5e300), "15" + std::string(299, '0'));
  EXPECT_EQ(plain_float_text(-1.7976931348623157e308), "-17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(plain_float_text(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(plain_float_text(2.2250738585072014e-308), "0." + std::string(307, '0') + "22250738585072014");
}

// The shortest digits agree with the standard library's shortest
// round-trip conversion (itself exact) on the doubles where the method is
// most delicate (powers of two, whose neighbour below is nearer; the ends of
// every binary exponent; subnormals; integers near 2^53) and on random bit
// patterns, which reach every power of ten of the table.
std::string reference_digits(double value) {
  char text[32];
  const char* const end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  const std::string_view scientific(text, static_cast<std::size_t>(end - text));
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits + "e" + std::to_string(std::stoi(std::string(scientific.substr(e + 1))));
}

std::string our_digits(double value) {
  const ShortestDigits shortest = shortest_digits(value);
  EXPECT_EQ(shortest.negative, std::signbit(value));
  return std::string(shortest.view()) + "e" + std::to_string(shortest.exponent);
}

TEST(ShortestDigits, AgreeWithTheStandardConversion) {
  std::vector<double> values = {0.0, 5e-324, 1e-323, 1.5e-323, 2.2250738585072009e-308, 2.2250738585072014e-308,
                                1.7976931348623157e308, 9007199254740991.0, 9007199254740992.0, 9007199254740994.0,
                                0.1, 0.3, 1e22, 1e23, 5e-310, 123456789012345678.0, 1717171717.123456};
  for (int exponent = -1074; exponent <= 1023; ++exponent) {
    const double power = std::ldexp(1.0, exponent);
    values.insert(values.end(), {power, std::nextafter(power, 0.0), std::nextafter(power, HUGE_VAL)});
  }
  for (int n = -323; n <= 308; ++n) values.push_back(std::strtod(("1e" + std::to_string(n)).c_str(), nullptr));
  for (std::uint64_t subnormal = 1; subnormal <= 100000; ++subnormal) values.push_back(std::bit_cast<double>(subnormal));
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 1000000; ++i) {
    const std::uint64_t bits = random();
    const double value = std::bit_cast<double>(i % 10 == 0 ? bits >> 12 : bits);  // a tenth subnormal
    if (std::isfinite(value)) values.push_back(value);
  }
  int mismatches = 0;
  for (double value : values) {
    for (double signed_value : {value, -value}) {
      if (our_digits(signed_value) != reference_digits(signed_value) && ++mismatches <= 10) {
        ADD_FAILURE() << std::bit_cast<std::uint64_t>(signed_value) << ": " << our_digits(signed_value)
                      << " against " << reference_digits(signed_value);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A failure keeps its kind wherever it is passed on, to a result of another
// type too; one made without a kind is `failed`.
TEST(Result, CarriesTheKindWithTheText) {
  const Result<int> refused = fail(ErrorKind::refused, "queue full");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "queue full");
  EXPECT_EQ(refused.failure().kind, ErrorKind::refused);

  Result<std::string> read = fail(ErrorKind::invalid_argument, "expected value");
  const Status passed_on = std::move(read).take_failure();
  EXPECT_EQ(passed_on.failure().kind, ErrorKind::invalid_argument);
  EXPECT_EQ(passed_on.error(), "expected value");

  const Status plain = fail("zstd compression failed");
  EXPECT_EQ(plain.failure().kind, ErrorKind::failed);
  EXPECT_TRUE(Status().ok());
}

TEST(Ring, KeepsOrderAcrossWrapAround) {
  Ring<int> ring(3);
  for (int i = 1; i <= 5; ++i) ring.push_back_evicting(i);
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring.front(), 3);
  EXPECT_EQ(ring[1], 4);
  EXPECT_EQ(ring.back(), 5);
  EXPECT_EQ(ring.pop_front(), 3);
  ring.push_back(6);
  EXPECT_EQ(ring[0], 4);
  EXPECT_EQ(ring[2], 6);
}

TEST(Ring, ReleasesOwnedEntries) {
  auto shared = std::make_shared<int>(1);
  {
    Ring<std::shared_ptr<int>> ring(2);
    ring.push_back(shared);
    ring.push_back_evicting(shared);
    ring.push_back_evicting(shared);
    EXPECT_EQ(shared.use_count(), 3);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Ring, RefusesImpossibleCapacity) {
  EXPECT_THROW(Ring<std::string>(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
}

TEST(AssignReusing, KeepsStorageOfSimilarSizeAndGivesBackFarLarger) {
  common::Bytes buffer(1 << 20, 1);
  const common::Bytes small(100, 2);
  common::assign_reusing(buffer, small);
  EXPECT_EQ(buffer, small);
  EXPECT_LT(buffer.capacity(), std::size_t{1} << 20);  // one large entry does not keep its memory

  common::Bytes similar(300, 3);
  buffer.reserve(400);
  const auto* storage = buffer.data();
  common::assign_reusing(buffer, similar);
  EXPECT_EQ(buffer, similar);
  EXPECT_EQ(buffer.data(), storage);  // no allocation on the warm path
}

// Not full, the spare's storage takes the copy; full, the dropped entry's
// storage does, and the spare is left for a later write.
TEST(PushCopyEvicting, ReusesTheDroppedEntryOrElseTheSpare) {
  ByteRing ring(2);
  const Bytes first(64, 1), second(64, 2), third(64, 3);
  Bytes spare;
  spare.reserve(128);
  const auto* spare_storage = spare.data();
  push_copy_evicting(ring, first, std::move(spare));
  EXPECT_EQ(ring.back(), first);
  EXPECT_EQ(ring.back().data(), spare_storage);

  push_copy_evicting(ring, second);
  const auto* oldest_storage = ring.front().data();
  Bytes kept;
  kept.reserve(128);
  const auto* kept_storage = kept.data();
  push_copy_evicting(ring, third, std::move(kept));
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring.front(), second);
  EXPECT_EQ(ring.back(), third);
  EXPECT_EQ(ring.back().data(), oldest_storage);
  EXPECT_EQ(kept.data(), kept_storage);
}

struct QuoteCase {
  std::string text;
  QuoteRule rule;
  std::string quoted;
};

class QuotedText : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedText, EscapesWhatWouldBlurTheToken) {
  EXPECT_EQ(format("<{}>", Quoted{GetParam().text, GetParam().rule}), GetParam().quoted);
}

constexpr QuoteRule kPlainRule{};
constexpr QuoteRule kNulAndDelete{.nul_by_name = true, .escape_delete = true};

INSTANTIATE_TEST_SUITE_P(
    Rules, QuotedText,
    ::testing::Values(QuoteCase{"a/b c", kPlainRule, "<\"a/b c\">"},
                      QuoteCase{"q\"b\\n\nr\rt\t", kPlainRule, "<\"q\\\"b\\\\n\\nr\\rt\\t\">"},
                      QuoteCase{std::string("\x01\x1f\0\x7f\xc3\xa9", 6), kPlainRule, "<\"\\u{1}\\u{1f}\\u{0}\x7f\xc3\xa9\">"},
                      QuoteCase{std::string("\x01\x1f\0\x7f\xc3\xa9", 6), kNulAndDelete,
                                "<\"\\u{1}\\u{1f}\\0\\u{7f}\xc3\xa9\">"}));

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "kiv-file-io-XXXXXX").string();
    fd_ = ::mkstemp(name.data());
    ASSERT_GE(fd_, 0);
    ::unlink(name.c_str());
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd_ = -1;
};

TEST_F(FileIo, WritesAndReadsAtOffsets) {
  const Bytes head{1, 2, 3, 4}, tail{9, 8};
  ASSERT_TRUE(write_all(fd_, head).ok());
  ASSERT_TRUE(pwrite_all(fd_, tail, 6).ok());  // leaves a hole of zeros
  Bytes read(16, 0xAA);
  auto got = pread_some(fd_, read, 0);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(*got, 8u);
  EXPECT_EQ(Bytes(read.begin(), read.begin() + 8), (Bytes{1, 2, 3, 4, 0, 0, 9, 8}));
  auto at_end = pread_some(fd_, read, 8);
  ASSERT_TRUE(at_end.ok());
  EXPECT_EQ(*at_end, 0u);
}

TEST_F(FileIo, FailuresCarryTheSystemText) {
  const Bytes some{1};
  EXPECT_EQ(write_all(-1, some).error(), "Bad file descriptor (errno 9)");
  EXPECT_EQ(pwrite_all(-1, some, 0).error(), "Bad file descriptor (errno 9)");
  EXPECT_EQ(pread_some(-1, std::span<std::uint8_t>(), 0).error(), "Bad file descriptor (errno 9)");
  EXPECT_LT(open_file("/nonexistent-kiv-dir/file", O_RDONLY, 0), 0);
  EXPECT_EQ(errno, ENOENT);
}

std::atomic<int> g_interruptions{0};

// Signals that do not restart system calls land on a writer blocked on a
// full pipe: its writes come back short or with EINTR, and every byte must
// still arrive, in order.
TEST(FileIoSignals, WriteAllFinishesThroughInterruptions) {
  struct sigaction action {};
  action.sa_handler = [](int) { g_interruptions.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);

  Bytes sent(256 * 1024);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::atomic<bool> done{false};
  Status status;
  std::thread writer([&] {
    status = write_all(pipe_fds[1], sent);
    done = true;
    ::close(pipe_fds[1]);  // the reader sees the end, whatever was written
  });
  Bytes received;
  std::uint8_t piece[1024];
  while (true) {
    if (!done.load()) ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const ssize_t got = ::read(pipe_fds[0], piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.insert(received.end(), piece, piece + got);
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(pipe_fds[0]);
  EXPECT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(received, sent);
  EXPECT_GT(g_interruptions.load(), 0);
}

TEST(PendingWork, CountsFromBeginUntilReleasedWhereverItMoved) {
  using namespace std::chrono_literals;
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  ASSERT_EQ(pending_work_count(), 0u);
  EXPECT_TRUE(wait_for_pending_work(soon()));
  { PendingWork nothing; }
  EXPECT_EQ(pending_work_count(), 0u);

  PendingWork first = PendingWork::begin();
  PendingWork second = PendingWork::begin();
  EXPECT_EQ(pending_work_count(), 2u);
  PendingWork moved = std::move(first);
  first = std::move(moved);  // moved back: still one count, not two or none
  EXPECT_EQ(pending_work_count(), 2u);
  second = PendingWork();  // releases what it held
  EXPECT_EQ(pending_work_count(), 1u);
  EXPECT_FALSE(wait_for_pending_work(soon()));

  std::thread finisher([work = std::move(first)]() mutable {
    std::this_thread::sleep_for(20ms);
    work.release();
  });
  EXPECT_TRUE(wait_for_pending_work(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(pending_work_count(), 0u);
  finisher.join();
}

// The parent's pending work is the parent's threads' to finish: a child
// neither waits for it nor counts it when its copy is released there.
TEST(PendingWork, ForkedChildStartsWithNothingPending) {
  using namespace std::chrono_literals;
  PendingWork parents = PendingWork::begin();
  const std::uint64_t generation = process_generation();
  const int status = kiv::testing::run_in_child([&] {
    bool ok = process_generation() == generation + 1 && pending_work_count() == 0 &&
              wait_for_pending_work(std::chrono::steady_clock::now());
    PendingWork own = PendingWork::begin();
    parents.release();  // the inherited copy
    ok = ok && pending_work_count() == 1;
    own.release();
    return ok && pending_work_count() == 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(process_generation(), generation);
  EXPECT_EQ(pending_work_count(), 1u);
  parents.release();
  EXPECT_EQ(pending_work_count(), 0u);
}

// fork() waits for a thread inside a NoForkScope to leave it, so the child
// never inherits what that thread held; the child can enter one of its own.
TEST(NoForkScope, ForkWaitsForTheThreadInside) {
  using namespace std::chrono_literals;
  std::atomic<bool> inside{false}, leaving{false}, forked{false};
  std::thread holder([&] {
    {
      const NoForkScope no_fork;
      inside = true;
      std::this_thread::sleep_for(100ms);
      leaving = true;
    }
    // Alive through the fork: a thread that ended unjoined would be reported
    // as leaked when the child exits, under the thread sanitizer.
    while (!forked.load()) std::this_thread::sleep_for(1ms);
  });
  while (!inside.load()) std::this_thread::sleep_for(1ms);
  // The child's copy of `leaving` shows where the holder was at the fork.
  const int status = kiv::testing::run_in_child([&] {
    const NoForkScope no_fork;
    return leaving.load();
  });
  forked = true;
  EXPECT_EQ(status, 0) << "fork() went ahead while a thread was inside, or the child could not enter";
  holder.join();
}

}  // namespace
}  // namespace kiv::common
