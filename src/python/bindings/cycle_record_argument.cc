/*
 * Converts a Python argument into a CycleRecordData. A plain value is walked once under JSON-text
 * rules. A dataclass is first walked directly under asdict rules, and if the reader signals that
 * it needs a real asdict, the dataclass is converted with dataclasses.asdict and walked again.
 */
#include "bindings/cycle_record_argument.h"

#include <string>

#include "cycle_record/record_reading.h"
#include "kit/errors.h"
#include "kit/object_reader.h"
#include "kit/value_kinds.h"

namespace kiv::python {
namespace {

using cycle_record::CycleRecordData;

CycleRecordData read_record(PyObject* record, ReadAs read_as) {
  ObjectReader reader(record, read_as);
  try {
    CycleRecordData out;
    cycle_record::schema::read_struct(reader, out);
    return out;
  } catch (const ObjectReader::Refusal& refusal) {
    std::string message = "Failed to read CycleRecord: ";
    if (!refusal.path.empty()) message.append(refusal.path).append(": ");
    message.append(refusal.message);
    PyObject* type = exception_type_for(common::ErrorKind::invalid_argument);
    // A refusal caused by a Python exception keeps that exception as the cause of the ValueError
    // it raises.
    if (refusal.python_cause) raise_from_pending(type, message);
    raise(type, message);
  }
}

}  // namespace

CycleRecordData Arg<CycleRecordData>::from(PyObject* object) {
  if (!is_dataclass_record(object)) return read_record(object, ReadAs::json_dumps);
  try {
    return read_record(object, ReadAs::asdict);
  } catch (const ObjectReader::NeedsAsdict&) {
    // What the walk let go of on its way out waited for this point.
    release_deferred_references();
  }
  Ref as_dict = dataclass_asdict(object);
  return read_record(as_dict.get(), ReadAs::json_dumps);
}

}  // namespace kiv::python
