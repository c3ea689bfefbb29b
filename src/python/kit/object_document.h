// A record's JSON value tree made straight from its Python objects, for the
// telemetry messages: the tree that reading json.dumps(record) back would
// give, without the text (see value_kinds.h for when that is exact).
#pragma once

#include <optional>

#include "json/document.h"
#include "kit/python.h"
#include "kit/value_kinds.h"

namespace kiv::python {

// None when the walk meets what only Python can decide: any value that is
// not plain, a float that is not finite, a str with a lone surrogate, an
// integer beyond 64 bits, nesting beyond the JSON reader's limit (so a
// container that holds itself), or, read as asdict, a dataclass whose fields
// cannot be told natively or a dict that changed size under the walk. The
// caller then takes the path the walk stands in for.
//
// Read as json_dumps, the walk runs no Python code; read as asdict, it gets
// each field with getattr, as asdict does, and an exception raised there
// propagates (PythonErrorSet).
std::optional<json::Document> document_of(PyObject* record, ReadAs read_as);

}  // namespace kiv::python
