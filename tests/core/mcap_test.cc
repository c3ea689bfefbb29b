/*
 * Tests an MCAP writer, its CRC-32, its file sink and its chunk-index spools, all through a
 * checking reader. Writers write into a MemoryFile through MemorySink, so a test can read every
 * byte, count flushes and see closes, and can make output fail past a set size. file_records,
 * split_records and the u16/u32/u64_at helpers take the bytes apart at MCAP record offsets.
 * Opcodes follow the MCAP format: 0x01 header, 0x02 footer, 0x03 schema, 0x04 channel, 0x05
 * message, 0x06 chunk, 0x07 message index, 0x08 chunk index, 0x0B statistics, 0x0E summary offset,
 * 0x0F data end. FileSinkTest works in a fresh temporary directory per test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mcap/crc32.h"
#include "mcap/index_spool.h"
#include "mcap/record_encoding.h"
#include "mcap/sink.h"
#include "mcap/writer.h"
#include "mcap_file_reader.h"

namespace kiv::mcap {
namespace {

using common::Bytes;
using common::ByteView;
using namespace testing;

// Collects the file in memory; can be told to fail once `fail_after` bytes went through.
struct MemoryFile {
  Bytes bytes;
  // Counts flush() calls only, so a test can check that Writer::flush reaches the sink.
  int flushes = 0;
  bool closed = false;
  // SIZE_MAX stands for no limit; a write that would take the total past this fails.
  std::size_t fail_after = SIZE_MAX;
};

class MemorySink final : public Sink {
 public:
  // Holds a reference, so the MemoryFile must outlive the sink and any writer that owns it; every
  // test declares the file before the writer.
  explicit MemorySink(MemoryFile& file) : file_(file) {}
  common::Status write(ByteView bytes) override {
    // A refused write appends nothing, so after a failure the bytes stop exactly where the last
    // accepted write ended. A write that reaches fail_after exactly is still accepted.
    if (file_.bytes.size() + bytes.size() > file_.fail_after) return common::fail("disk full");
    file_.bytes.insert(file_.bytes.end(), bytes.begin(), bytes.end());
    return {};
  }
  common::Status flush() override {
    ++file_.flushes;
    return {};
  }
  common::Status close() override {
    file_.closed = true;
    return {};
  }
  // The sink holds no buffer, so everything accepted counts as written at once.
  std::uint64_t bytes_written() const override { return file_.bytes.size(); }

 private:
  MemoryFile& file_;
};

// EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
// return void.
std::unique_ptr<Writer> make_writer(MemoryFile& file, Options options) {
  auto writer = Writer::create(std::make_unique<MemorySink>(file), std::move(options));
  EXPECT_TRUE(writer.ok()) << writer.error();
  return std::move(writer).value();
}

Options uncompressed() {
  Options options;
  options.compression = Compression::none;
  return options;
}

// Lets byte literals be written as a brace list at the call.
Bytes bytes_of(std::initializer_list<std::uint8_t> values) { return Bytes(values); }

TEST(Crc32, MatchesTheStandardCheckValueInAnySlicing) {
  const std::string text = "123456789";
  const ByteView all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // 0xCBF43926 is the standard CRC-32 check value for the ASCII digits 1 to 9.
  EXPECT_EQ(crc32(all), 0xCBF43926u);
  Bytes long_input(1000);
  // Varied, non-repeating bytes, so a slicing error cannot cancel out.
  for (std::size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint32_t whole = crc32(long_input);
  // Split points fall on each side of 8 and next to both ends. Whatever the split, two update
  // calls on a Crc32 must give the same value as one crc32 call over the whole input.
  for (std::size_t split : {1u, 7u, 8u, 9u, 500u, 999u}) {
    Crc32 crc;
    crc.update(ByteView(long_input).first(split));
    crc.update(ByteView(long_input).subspan(split));
    EXPECT_EQ(crc.value(), whole) << split;
  }
}

// The public conformance file with one schema, channel and message in one
// uncompressed chunk, summary, statistics and summary offsets.
MemoryFile conformance_file() {
  MemoryFile file;
  auto writer = make_writer(file, uncompressed());
  auto schema = writer->add_schema("Example", "c", bytes_of({4, 5, 6}));
  auto channel = writer->add_channel(*schema, "example", "a", {{"foo", "bar"}});
  const Bytes data = bytes_of({1, 2, 3});
  // Sequence 10 with log time 2 and publish time 1. The distinct values let the byte comparison
  // catch any field written in the wrong slot.
  EXPECT_TRUE(writer->write_message({.channel_id = *channel, .sequence = 10, .log_time = 2, .publish_time = 1, .data = data}).ok());
  EXPECT_TRUE(writer->finish().ok());
  return file;
}

// The sizes, offsets and both file CRCs (which cover every byte but the CRC
// fields and the data end record itself) must come out exactly.
TEST(McapWriter, ReproducesTheOneMessageConformanceFile) {
  const MemoryFile file = conformance_file();
  const Bytes& out = file.bytes;
  ASSERT_EQ(out.size(), 603u);
  EXPECT_TRUE(file.closed);
  // The data section CRC covers bytes 0 to 219, which is everything before the data end record at
  // 220. The record's CRC field then sits at 220 + 9 = 229, after its opcode and u64 length.
  EXPECT_EQ(crc32(ByteView(out).first(220)), 0x65900B50u);
  EXPECT_EQ(u32_at(out, 229), 0x65900B50u);  // data end
  // The footer is at 566, and its body starts at 566 + 9. Its CRC field at 566 + 25 = 591 closes
  // the summary CRC range begun at 233. The footer's 29 bytes plus the 8-byte closing magic give
  // 566 + 29 + 8 = 603.
  EXPECT_EQ(u64_at(out, 566 + 9), 233u);     // footer: summary start
  EXPECT_EQ(u64_at(out, 566 + 17), 462u);    // footer: summary offsets start
  EXPECT_EQ(crc32(ByteView(out).subspan(233, 591 - 233)), 0xE7A60999u);
  EXPECT_EQ(u32_at(out, 591), 0xE7A60999u);

  auto records = file_records(out);
  EXPECT_EQ(opcodes(records), (std::vector<std::uint8_t>{0x01, 0x06, 0x07, 0x0F, 0x03, 0x04, 0x0B, 0x08, 0x0E, 0x0E,
                                                          0x0E, 0x0E, 0x02}));
  const std::vector<std::pair<std::size_t, std::size_t>> offsets_and_sizes = {
      {8, 17}, {25, 164}, {189, 31}, {220, 13}, {233, 34}, {267, 47}, {314, 65}, {379, 83}, {566, 29}};
  for (auto [offset, size] : offsets_and_sizes) {
    auto record = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.offset == offset; });
    ASSERT_NE(record, records.end()) << offset;
    // Each size is the 9-byte opcode and length prefix plus the body.
    EXPECT_EQ(record->body.size() + 9, size) << offset;
  }
  // Chunk contents are 115 bytes. The chunk record is 164 bytes, so its body is 155; the fields
  // before the records take 40 bytes (three u64s, a u32 CRC, an empty compression string with its
  // u32 length, and a u64 records length), and 155 - 40 = 115.
  const auto inner = split_records(chunk_contents(records[1]), 0, 115);
  EXPECT_EQ(opcodes(inner), (std::vector<std::uint8_t>{0x03, 0x04, 0x05}));
  // 81 is the size of the schema and channel records that come first in the chunk. That is 34 +
  // 47, the same sizes their summary copies have at 233 and 267.
  EXPECT_EQ(u64_at(records[2].body, 6 + 8), 81u);  // message index entry: offset of the message
}

// The checking reader must see each kind of fault; the CRCs are made right
// again after the change, so that the check named is the one that fires.
struct Corruption {
  const char* name;
  std::size_t offset;  // of the byte incremented in the conformance file
  bool reseal;
  const char* fault;
};

// Each parameter names one byte of the conformance file to bump and the reader fault it must
// raise.
class McapFileReaderFaults : public ::testing::TestWithParam<Corruption> {};

TEST_P(McapFileReaderFaults, AreReported) {
  Bytes file = conformance_file().bytes;
  ASSERT_EQ(file.size(), 603u);
  // Checks that the unchanged file passes first, so any failure below comes from the bumped byte.
  EXPECT_TRUE(read_mcap(file).finished);
  ++file.at(GetParam().offset);
  if (GetParam().reseal) {
    // Recomputes both CRCs over the same ranges the conformance test checks. A structural fault is
    // then not hidden behind a CRC mismatch.
    detail::store_le(file.data() + 229, crc32(ByteView(file).first(220)));
    detail::store_le(file.data() + 591, crc32(ByteView(file).subspan(233, 591 - 233)));
  }
  try {
    read_mcap(file);
    ADD_FAILURE() << "accepted";
  } catch (const McapFault& fault) {
    EXPECT_NE(std::string(fault.what()).find(GetParam().fault), std::string::npos) << fault.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    ConformanceFile, McapFileReaderFaults,
    ::testing::Values(Corruption{"DataCrc", 229, false, "data section CRC mismatch"},
                      Corruption{"SummaryCrc", 591, false, "summary CRC mismatch"},
                      Corruption{"ChunkRecords", 188, true, "chunk CRC mismatch"},
                      Corruption{"MessageIndexOffset", 212, true, "message index does not list its messages"},
                      Corruption{"SummarySchema", 264, true, "summary schema differs from the data's"},
                      Corruption{"StatisticsCount", 323, true, "statistics differ from the file's contents"},
                      Corruption{"ChunkIndexStart", 404, true, "chunk index points at no chunk"},
                      Corruption{"SummaryOffsetLength", 480, true, "summary offsets do not match the groups"}),
    [](const ::testing::TestParamInfo<Corruption>& info) { return std::string(info.param.name); });

// A file cut anywhere still gives its complete chunk, and nothing before that.
TEST(McapFileReader, RecoversTheCompleteChunksOfACutFile) {
  const Bytes file = conformance_file().bytes;
  for (std::size_t cut = 0; cut <= file.size(); ++cut) {
    const McapFile read = read_mcap_recovering(Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
    // 25 + 164 = 189 is where the only chunk ends. Any cut before that loses the single message,
    // and any cut at or past it keeps it.
    EXPECT_EQ(read.messages.size(), cut >= 25 + 164 ? 1u : 0u) << cut;
  }
}

TEST(McapWriter, EqualRegistrationsShareOneIdAndOneRecord) {
  MemoryFile file;
  auto writer = make_writer(file, uncompressed());
  // Ids start at 1. A registration equal in name, encoding and data returns the id already given.
  // Different data, even with the same name and encoding, gets a new id.
  auto cycle = writer->add_schema("kiv.Cycle", "application/msgpack", {});
  auto again = writer->add_schema("kiv.Cycle", "application/msgpack", {});
  auto other = writer->add_schema("kiv.Cycle", "application/msgpack", bytes_of({1}));
  ASSERT_TRUE(cycle.ok() && again.ok() && other.ok());
  EXPECT_EQ(*cycle, 1);
  EXPECT_EQ(*again, 1);
  EXPECT_EQ(*other, 2);

  // For channels, the schema id, topic, message encoding and metadata all take part in equality.
  auto a = writer->add_channel(1, "/a", "application/msgpack", {});
  auto a_again = writer->add_channel(1, "/a", "application/msgpack", {});
  auto a_other_schema = writer->add_channel(2, "/a", "application/msgpack", {});
  auto a_metadata = writer->add_channel(1, "/a", "application/msgpack", {{"k", "v"}});
  // Schema id 0 registers a channel without a schema and is accepted. An id never handed out, like
  // 3 below, is refused.
  auto no_schema = writer->add_channel(0, "/b", "json", {});
  ASSERT_TRUE(a.ok() && a_again.ok() && a_other_schema.ok() && a_metadata.ok() && no_schema.ok());
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*a_again, 1);
  EXPECT_EQ(*a_other_schema, 2);
  EXPECT_EQ(*a_metadata, 3);
  EXPECT_EQ(*no_schema, 4);

  auto unknown_schema = writer->add_channel(3, "/c", "json", {});
  ASSERT_FALSE(unknown_schema.ok());
  EXPECT_EQ(unknown_schema.error(), "unknown schema id 3");
  const auto unknown_channel = writer->write_message({.channel_id = 5, .data = {}});
  ASSERT_FALSE(unknown_channel.ok());
  EXPECT_EQ(unknown_channel.error(), "unknown channel id 5");
  // A message with a known channel is still accepted after the refused calls, so refusals do not
  // poison the writer the way output failures do.
  ASSERT_TRUE(writer->write_message({.channel_id = 4, .log_time = 1, .publish_time = 1, .data = {}}).ok());
  ASSERT_TRUE(writer->finish().ok());

  auto records = file_records(file.bytes);
  ASSERT_EQ(records[1].opcode, 0x06);
  const Bytes contents = chunk_contents(records[1]);
  // The two schemas and four channels each appear once inside the chunk, before the one message.
  EXPECT_EQ(opcodes(split_records(contents, 0, contents.size())),
            (std::vector<std::uint8_t>{0x03, 0x03, 0x04, 0x04, 0x04, 0x04, 0x05}));
  // Summary: both schemas and all four channels repeated before the statistics.
  std::vector<std::uint8_t> summary;
  for (const auto& record : records) {
    // Record 3 is the data end record (header, chunk, message index, data end), so this takes the
    // data end and everything after it.
    if (record.offset >= records[3].offset) summary.push_back(record.opcode);
  }
  EXPECT_EQ(summary, (std::vector<std::uint8_t>{0x0F, 0x03, 0x03, 0x04, 0x04, 0x04, 0x04, 0x0B, 0x08, 0x0E, 0x0E, 0x0E,
                                                 0x0E, 0x02}));
}

// What a reader would reject is refused at the call and leaves no trace: the
// file made around the refusals reads back with only the accepted registrations.
struct RefusedRegistration {
  const char* name;
  std::string schema_name, schema_encoding;
  Bytes schema_data;
  std::string topic, message_encoding;
  Metadata metadata;
  const char* error;
};

class McapWriterRefuses : public ::testing::TestWithParam<RefusedRegistration> {};

TEST_P(McapWriterRefuses, WhatReadersWouldReject) {
  const RefusedRegistration& c = GetParam();
  MemoryFile file;
  auto writer = make_writer(file, Options{});
  auto schema = writer->add_schema(c.schema_name, c.schema_encoding, c.schema_data);
  // When the schema is refused, a channel is still tried with no schema. For those cases it
  // succeeds, and the file then holds two channels.
  auto channel = schema.ok() ? writer->add_channel(*schema, c.topic, c.message_encoding, c.metadata)
                             : writer->add_channel(0, c.topic, c.message_encoding, c.metadata);
  // Picks whichever registration was refused: the schema if it failed, otherwise the channel.
  const auto& refused = schema.ok() ? channel : schema;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), c.error);

  auto good = writer->add_channel(0, "/ok", "json", {});
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(writer->write_message({.channel_id = *good, .log_time = 1, .publish_time = 1, .data = {}}).ok());
  ASSERT_TRUE(writer->finish().ok());
  const McapFile read = read_mcap(file.bytes);
  // The read-back shows that refused registrations left nothing in the file.
  EXPECT_EQ(read.schemas.size(), schema.ok() ? 1u : 0u);
  ASSERT_EQ(read.channels.size(), schema.ok() || !channel.ok() ? 1u : 2u);
  EXPECT_EQ(read.channels.at(*good).topic, "/ok");
  EXPECT_EQ(read.messages.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, McapWriterRefuses,
    ::testing::Values(
        RefusedRegistration{"SchemaNameNotUtf8", "k\xFF", "e", {}, "/t", "e", {}, "schema name or encoding is not valid UTF-8"},
        RefusedRegistration{"SchemaEncodingCutShort", "k", "\xC3", {}, "/t", "e", {}, "schema name or encoding is not valid UTF-8"},
        RefusedRegistration{"SchemaDataWithoutEncoding", "k", "", {1}, "/t", "e", {}, "schema data without a schema encoding"},
        RefusedRegistration{"TopicWithSurrogate", "k", "e", {}, "/cam\xED\xA0\x80", "e", {}, "channel topic or encoding is not valid UTF-8"},
        RefusedRegistration{"MessageEncodingOverlong", "k", "e", {}, "/t", "\xC0\xAF", {}, "channel topic or encoding is not valid UTF-8"},
        RefusedRegistration{"MetadataKey", "k", "e", {}, "/t", "e", {{"\x80", "v"}}, "channel metadata is not valid UTF-8"},
        RefusedRegistration{"MetadataValue", "k", "e", {}, "/t", "e", {{"k", "\xF4\x90\x80\x80"}}, "channel metadata is not valid UTF-8"}),
    [](const ::testing::TestParamInfo<RefusedRegistration>& info) { return std::string(info.param.name); });

TEST(McapWriter, RefusesHeaderStringsThatAreNotUtf8) {
  MemoryFile file;
  Options options;
  options.library = "tool\xFE";
  auto writer = Writer::create(std::make_unique<MemorySink>(file), std::move(options));
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error(), "header strings are not valid UTF-8");
  // The refusal comes before anything is written, not even the magic.
  EXPECT_TRUE(file.bytes.empty());
}

TEST(McapWriter, FlushClosesTheChunkWithItsIndexesAndHandsBytesOn) {
  MemoryFile file;
  auto writer = make_writer(file, uncompressed());
  auto schema = writer->add_schema("s", "e", {});
  auto first = writer->add_channel(*schema, "/first", "e", {});
  auto second = writer->add_channel(*schema, "/second", "e", {});
  const Bytes payload = bytes_of({9, 9});
  // Log times are written out of order so that chunk start and end must be the minimum and
  // maximum, not the first and last written.
  for (std::uint64_t t : {30u, 10u, 20u}) {
    ASSERT_TRUE(writer->write_message({.channel_id = *second, .log_time = t, .publish_time = t, .data = payload}).ok());
  }
  ASSERT_TRUE(writer->write_message({.channel_id = *first, .log_time = 15, .publish_time = 15, .data = payload}).ok());
  // The messages are still held in the open chunk. Only the 8-byte magic and the header record are
  // out: its 9-byte prefix and an 8-byte body.
  ASSERT_EQ(file.bytes.size(), 8u + 9 + 8);  // only magic and header so far
  ASSERT_TRUE(writer->flush().ok());
  EXPECT_EQ(file.flushes, 1);

  Bytes so_far = file.bytes;
  // Appends the leading magic again as a closing magic, so the unfinished file can be walked.
  so_far.insert(so_far.end(), file.bytes.begin(), file.bytes.begin() + 8);  // close it for the walker
  auto records = file_records(so_far);
  // One message index per channel follows the chunk. The index for /first comes first even though
  // /second was written first.
  ASSERT_EQ(opcodes(records), (std::vector<std::uint8_t>{0x01, 0x06, 0x07, 0x07}));
  const Record& chunk = records[1];
  EXPECT_EQ(u64_at(chunk.body, 0), 10u);  // earliest log time, not the first written
  EXPECT_EQ(u64_at(chunk.body, 8), 30u);
  const Bytes contents = chunk_contents(chunk);
  // Each index lists its channel's messages in write order; every offset
  // lands on a Message record of that channel with that log time.
  const std::vector<std::pair<std::uint16_t, std::vector<std::uint64_t>>> expected = {{*first, {15}},
                                                                                      {*second, {30, 10, 20}}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Bytes& index = records[2 + i].body;
    EXPECT_EQ(u16_at(index, 0), expected[i].first);
    const std::uint32_t entries_size = u32_at(index, 2);
    // Each index entry is 16 bytes: a u64 log time, then a u64 offset into the chunk contents.
    ASSERT_EQ(entries_size, 16 * expected[i].second.size());
    for (std::size_t e = 0; e < expected[i].second.size(); ++e) {
      const std::uint64_t log_time = u64_at(index, 6 + 16 * e);
      const std::uint64_t offset = u64_at(index, 6 + 16 * e + 8);
      EXPECT_EQ(log_time, expected[i].second[e]);
      // A Message record has opcode 1, length 8, channel id 2, sequence 4 and log time 8. So the
      // channel id is at offset + 9, the log time at offset + 15, and the log time ends at offset
      // + 23.
      ASSERT_LT(offset + 23, contents.size());
      EXPECT_EQ(contents[offset], 0x05);
      EXPECT_EQ(u16_at(contents, offset + 9), expected[i].first);
      EXPECT_EQ(u64_at(contents, offset + 15), log_time);
    }
  }
  // A flush with nothing new writes no empty chunk.
  ASSERT_TRUE(writer->flush().ok());
  // The second flush added no byte: the file is still the copy minus its 8 appended bytes.
  EXPECT_EQ(file.bytes.size() + 8, so_far.size());
}

TEST(McapWriter, ChunksCloseAtTheTargetSizeAndTheSummaryIndexesEachOne) {
  MemoryFile file;
  Options options = uncompressed();
  options.chunk_size = 200;
  {
    auto writer = make_writer(file, options);
    auto channel = writer->add_channel(0, "/t", "e", {});
    // A 100-byte payload gives 9 + 2 + 4 + 8 + 8 + 100 = 131 bytes. Two such records (262 bytes)
    // pass the 200-byte target, which closes the chunk after every second message.
    const Bytes payload(100, 0xAB);  // 131-byte Message records
    for (std::uint64_t t = 1; t <= 5; ++t) {
      ASSERT_TRUE(writer->write_message({.channel_id = *channel, .log_time = t, .publish_time = t, .data = payload}).ok());
    }
    // Destruction finishes the file.
  }
  auto records = file_records(file.bytes);
  std::vector<std::size_t> chunk_offsets, chunk_index_offsets;
  const Record* statistics = nullptr;
  for (const auto& record : records) {
    if (record.opcode == 0x06) chunk_offsets.push_back(record.offset);
    // Byte 16 of a chunk index body is the chunk's file offset, after its u64 start and end times.
    if (record.opcode == 0x08) chunk_index_offsets.push_back(u64_at(record.body, 16));
    if (record.opcode == 0x0B) statistics = &record;
  }
  // The channel and two messages, then two messages, then the last one at finish.
  EXPECT_EQ(chunk_offsets.size(), 3u);
  // Each chunk has exactly one chunk index, and they are listed in file order.
  EXPECT_EQ(chunk_index_offsets, chunk_offsets);
  ASSERT_NE(statistics, nullptr);
  EXPECT_EQ(u64_at(statistics->body, 0), 5u);   // messages
  EXPECT_EQ(u32_at(statistics->body, 22), 3u);  // chunks
  EXPECT_EQ(u64_at(statistics->body, 26), 1u);  // first log time
  EXPECT_EQ(u64_at(statistics->body, 34), 5u);  // last log time
}

TEST(McapWriter, ZstdChunksHoldTheSameRecordsAsUncompressedOnes) {
  MemoryFile plain, packed;
  const Bytes payload(5000, 0x5A);
  for (MemoryFile* file : {&plain, &packed}) {
    Options options;
    // Both files get the same calls; only the compression differs.
    options.compression = file == &plain ? Compression::none : Compression::zstd;
    auto writer = make_writer(*file, options);
    auto schema = writer->add_schema("s", "application/msgpack", {});
    auto channel = writer->add_channel(*schema, "/t", "application/msgpack", {});
    for (std::uint64_t t = 0; t < 3; ++t) {
      ASSERT_TRUE(writer->write_message({.channel_id = *channel, .log_time = t, .publish_time = t, .data = payload}).ok());
      // Flushing after each message makes three chunks in each file, which the count at the end
      // checks.
      ASSERT_TRUE(writer->flush().ok());
    }
    ASSERT_TRUE(writer->finish().ok());
  }
  auto plain_records = file_records(plain.bytes);
  auto packed_records = file_records(packed.bytes);
  ASSERT_EQ(opcodes(plain_records), opcodes(packed_records));
  // The 5000-byte payloads repeat one byte, so zstd must shrink the file well below a quarter.
  EXPECT_LT(packed.bytes.size(), plain.bytes.size() / 4);
  int chunks = 0;
  for (std::size_t i = 0; i < plain_records.size(); ++i) {
    if (plain_records[i].opcode != 0x06) continue;
    ++chunks;
    // chunk_contents gives the decompressed records, so the two files must hold identical records
    // inside their chunks.
    EXPECT_EQ(chunk_contents(plain_records[i]), chunk_contents(packed_records[i]));
  }
  EXPECT_EQ(chunks, 3);
}

TEST(McapWriter, AnOutputFailureIsReportedByEveryLaterCall) {
  MemoryFile file;
  // The magic and header (25 bytes) fit under 100, so the writer is created fine. The first chunk,
  // with its 200-byte message, does not fit.
  file.fail_after = 100;
  auto writer = make_writer(file, uncompressed());
  auto channel = writer->add_channel(0, "/t", "e", {});
  const Bytes payload(200, 1);
  // The message is only buffered, so no output has failed yet.
  ASSERT_TRUE(writer->write_message({.channel_id = *channel, .data = payload}).ok());  // still in the chunk
  EXPECT_TRUE(writer->usable().ok());
  const auto flushed = writer->flush();
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error(), "disk full");
  // After the failure, every call reports it through usable(), prefixed with the first error's
  // text.
  EXPECT_EQ(writer->usable().error(), "output failed earlier: disk full");
  file.fail_after = SIZE_MAX;  // even if the disk recovers, the offsets are lost
  const auto next = writer->write_message({.channel_id = *channel, .data = payload});
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error(), "output failed earlier: disk full");
  EXPECT_FALSE(writer->add_schema("s", "e", {}).ok());
  const auto finished = writer->finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), "output failed earlier: disk full");
  // Even a failed finish closes the sink.
  EXPECT_TRUE(file.closed);
  EXPECT_TRUE(writer->finish().ok());  // later calls do nothing
}

// Refuses appends after `fail_after` of them, or its replay.
class FailingSpool final : public IndexSpool {
 public:
  FailingSpool(int fail_after, bool fail_replay) : appends_left_(fail_after), fail_replay_(fail_replay) {}
  common::Status append(ByteView) override {
    // Post-decrement: with fail_after 1 the first append succeeds and the second is refused.
    if (appends_left_-- <= 0) return common::fail("spool full");
    return {};
  }
  common::Status replay(const std::function<common::Status(ByteView)>&) override {
    if (fail_replay_) return common::fail("spool unreadable");
    return {};
  }

 private:
  int appends_left_;
  bool fail_replay_;
};

// Losing a chunk index would hide its chunk from indexed readers: the file
// fails as it would on a full disk, never finishes with a summary that lies.
TEST(McapWriter, ASpoolFailureIsAnOutputFailure) {
  // With at_replay false, the spool refuses the second chunk index at the second flush. With true,
  // every append works and only the replay at finish fails.
  for (const bool at_replay : {false, true}) {
    MemoryFile file;
    auto created = Writer::create(std::make_unique<MemorySink>(file), uncompressed(),
                                  std::make_unique<FailingSpool>(at_replay ? 100 : 1, at_replay));
    ASSERT_TRUE(created.ok());
    auto& writer = **created;
    auto channel = writer.add_channel(0, "/t", "e", {});
    ASSERT_TRUE(writer.write_message({.channel_id = *channel, .data = bytes_of({1})}).ok());
    ASSERT_TRUE(writer.flush().ok());
    ASSERT_TRUE(writer.write_message({.channel_id = *channel, .data = bytes_of({2})}).ok());
    const std::string spool_error = at_replay ? "chunk index spool failed: spool unreadable"
                                              : "chunk index spool failed: spool full";
    if (!at_replay) {
      const auto flushed = writer.flush();
      ASSERT_FALSE(flushed.ok());
      EXPECT_EQ(flushed.error(), spool_error);
    }
    const auto finished = writer.finish();
    ASSERT_FALSE(finished.ok());
    // A failed flush makes the failure sticky, so finish reports it as earlier. A replay failure
    // surfaces first inside finish itself.
    EXPECT_EQ(finished.error(), at_replay ? spool_error : "output failed earlier: " + spool_error);
    EXPECT_TRUE(file.closed);
    // The file's first 8 bytes are the magic. The tail must not repeat them, which shows no
    // closing magic and therefore no footer was written.
    EXPECT_FALSE(std::equal(file.bytes.end() - 8, file.bytes.end(), file.bytes.begin())) << "finished anyway";
  }
}

TEST(McapWriter, NothingCanBeAddedAfterFinish) {
  MemoryFile file;
  auto writer = make_writer(file, Options{});
  // Finishing with no message still writes a valid file. A second finish succeeds and adds no
  // byte, as the size check below shows.
  ASSERT_TRUE(writer->finish().ok());
  const std::size_t size = file.bytes.size();
  EXPECT_TRUE(writer->finish().ok());
  EXPECT_EQ(writer->usable().error(), "the file is already finished");
  EXPECT_FALSE(writer->add_schema("s", "e", {}).ok());
  // Unlike a second finish, flush after finish reports an error.
  EXPECT_FALSE(writer->flush().ok());
  EXPECT_EQ(file.bytes.size(), size);
  // Header, data end, statistics, its summary offset, footer.
  EXPECT_EQ(opcodes(file_records(file.bytes)), (std::vector<std::uint8_t>{0x01, 0x0F, 0x0B, 0x0E, 0x02}));
}

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs in place, so the pattern must be a writable array, not a literal.
    char pattern[] = "/tmp/kiv-mcap-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the directory and all it holds, including any files a failed test left behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(FileSinkTest, CreatesTruncatesAndBuffersSmallWrites) {
  const std::string file = path("out.mcap");
  {
    std::FILE* existing = std::fopen(file.c_str(), "w");
    std::fputs("old contents that must go", existing);
    std::fclose(existing);
  }
  const mode_t old_mask = umask(022);
  // The existing file is truncated to 0 at creation, before any write.
  auto sink = FileSink::create(file, 16);
  umask(old_mask);
  ASSERT_TRUE(sink.ok()) << sink.error();
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  const Bytes small(10, 'a'), large(40, 'b');
  ASSERT_TRUE((*sink)->write(small).ok());
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The first 10 bytes stay in the buffer. The 40-byte write then sends the buffered bytes first
  // and itself after them, giving 50 in order.
  EXPECT_EQ(info.st_size, 0);  // held in the buffer
  ASSERT_TRUE((*sink)->write(large).ok());
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 50);  // in order: the buffer went first
  ASSERT_TRUE((*sink)->write(small).ok());
  // The last 10 bytes are still buffered.
  EXPECT_EQ((*sink)->bytes_written(), 50u);  // what the file holds, not the buffer
  ASSERT_TRUE((*sink)->flush().ok());
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 60);
  EXPECT_EQ((*sink)->bytes_written(), 60u);
  ASSERT_TRUE((*sink)->close().ok());
  // Writing after close is refused.
  EXPECT_FALSE((*sink)->write(small).ok());

  // A fresh file takes the permission bits 0666 less the umask.
  const std::string fresh = path("fresh.mcap");
  const mode_t mask = umask(027);
  ASSERT_TRUE(FileSink::create(fresh).ok());
  umask(mask);
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  // 0666 less the umask 027 gives 0640.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(FileSinkTest, ReportsTheSystemTextAndNumberWhenTheDirectoryIsMissing) {
  auto sink = FileSink::create(path("missing/out.mcap"));
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error(), "No such file or directory (errno 2)");
  EXPECT_EQ(sink.failure().system_error, ENOENT);
}

// A FIFO without a reader: refused at once instead of waiting in open();
// with a reader there, opened, and its writes block as usual (not EAGAIN
// once the pipe is full).
TEST_F(FileSinkTest, RefusingToWaitForAReaderFailsAtOnceOnlyWhenThereIsNone) {
  const std::string fifo = path("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // On POSIX, a non-blocking write-only open of a FIFO with no reader fails with ENXIO instead of
  // waiting.
  auto refused = FileSink::create(fifo, 16, 0666, ReaderWait::refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().system_error, ENXIO);

  // The reader is opened non-blocking, so this open does not itself wait for a writer.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto sink = FileSink::create(fifo, 16, 0666, ReaderWait::refuse);
  ASSERT_TRUE(sink.ok()) << sink.error();
  std::uint64_t drained = 0;
  std::thread draining([&] {
    std::vector<char> piece(65536);
    // Drains until the whole 1 MiB has arrived. On an empty read it sleeps briefly instead of
    // spinning.
    while (drained < 1u << 20) {
      const ssize_t got = read(reader, piece.data(), piece.size());
      if (got > 0) drained += static_cast<std::uint64_t>(got);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const Bytes large(1u << 20, 'x');  // far more than a pipe holds
  // Succeeds only if the sink's writes wait for the pipe to empty.
  EXPECT_TRUE((*sink)->write(large).ok());
  draining.join();
  EXPECT_EQ((*sink)->bytes_written(), 1u << 20);
  close(reader);
}

// Thousands of chunk indexes, more than the spool's buffer holds at once: the
// file is byte for byte what the in-memory spool gives, and the spool leaves
// no file behind.
TEST_F(FileSinkTest, AFileSpoolGivesTheSameFileAsMemoryAndLeavesNoName) {
  MemoryFile in_memory, on_disk;
  for (MemoryFile* file : {&in_memory, &on_disk}) {
    // Both files are written with the same calls; only the index spool differs.
    std::unique_ptr<IndexSpool> spool = make_memory_spool();
    if (file == &on_disk) {
      auto made = make_file_spool(dir_.string());
      ASSERT_TRUE(made.ok()) << made.error();
      spool = std::move(*made);
    }
    auto writer = Writer::create(std::make_unique<MemorySink>(*file), Options{}, std::move(spool));
    ASSERT_TRUE(writer.ok());
    auto channel = (*writer)->add_channel(0, "/t", "e", {});
    for (std::uint64_t t = 0; t < 3000; ++t) {
      ASSERT_TRUE((*writer)->write_message({.channel_id = *channel, .log_time = t, .data = bytes_of({7})}).ok());
      // Each flush closes a one-message chunk, so 3000 chunk indexes go through the spool.
      ASSERT_TRUE((*writer)->flush().ok());
    }
    // The file spool is already open here, yet the directory has no entry.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    ASSERT_TRUE((*writer)->finish().ok());
  }
  // Byte-for-byte equality shows that the spool kind has no effect on the output.
  EXPECT_EQ(on_disk.bytes, in_memory.bytes);
  std::size_t chunk_indexes = 0;
  for (const auto& record : file_records(on_disk.bytes)) chunk_indexes += record.opcode == 0x08;
  EXPECT_EQ(chunk_indexes, 3000u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(FileSinkTest, AFileSpoolNeedsItsDirectory) {
  auto spool = make_file_spool(path("missing"));
  ASSERT_FALSE(spool.ok());
  EXPECT_EQ(spool.error(), "No such file or directory (errno 2)");
}

}  // namespace
}  // namespace kiv::mcap
