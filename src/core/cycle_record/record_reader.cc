// Typed reading of the record types from JSON text, straight into the
// structs: only JSON-value fields build a tree.
#include "cycle_record/record_reading.h"

namespace kiv::cycle_record {
namespace {

template <typename Struct>
common::Result<Struct> read_whole(std::string_view json_text) {
  auto result = json::read_text(json_text, [](json::Reader& reader) {
    Struct out;
    schema::read_struct(reader, out);
    return out;
  });
  // Text that does not read as a record is the caller's to mend.
  if (!result) result.failure().kind = common::ErrorKind::invalid_argument;
  return result;
}

}  // namespace

common::Result<CycleRecordData> read_cycle_record(std::string_view json_text) {
  return read_whole<CycleRecordData>(json_text);
}

common::Result<GuardResultData> read_guard_result(std::string_view json_text) {
  return read_whole<GuardResultData>(json_text);
}

common::Result<ImageData> read_image_data(std::string_view json_text) {
  return read_whole<ImageData>(json_text);
}

}  // namespace kiv::cycle_record
