// The parameter kind "cycle record": a CycleRecord as the dict that
// dataclasses.asdict makes of it, or as the dataclass instance itself, read
// straight into the typed record (cycle_record.h) without JSON text.
//
// It is read by the rules that read its JSON text, json.dumps(record) (or
// json.dumps(asdict(record))), and so gives the same record for every value
// that has such a text; see kit/object_reader.h for how. A value that does
// not read as a record raises ValueError "Failed to read CycleRecord: {path}:
// {what was found and what was expected}", the path naming the field
// ("guard_results[2].layer"; none for the record as a whole).
#pragma once

#include "cycle_record/cycle_record.h"
#include "kit/convert.h"

namespace kiv::python {

template <>
struct Arg<cycle_record::CycleRecordData> {
  static cycle_record::CycleRecordData from(PyObject* object);
};

}  // namespace kiv::python
