// Python's own json module, where the native record paths must hand a value
// back to it: looked up on every call, like every module the binding uses.
#pragma once

#include "kit/python.h"
#include "kit/ref.h"

namespace kiv::python {

// Whether json.dumps is still the json package's own function with its own
// default encoder, so that its text of a plain value (value_kinds.h) is
// known without calling it. A replaced json.dumps (a wrapper, a partial, a
// function of another module or library), a replaced default encoder, a
// `cls` default set on dumps, or a JSONEncoder whose encode or iterencode
// was replaced: each makes this false, and the caller calls json.dumps.
// Reading it runs no Python code. Throws PythonErrorSet.
bool json_dumps_is_stock();

// json.loads(json.dumps(object)): the plain value its JSON text reads back
// as. Throws PythonErrorSet with whatever either raised.
Ref json_round_trip(PyObject* object);

}  // namespace kiv::python
