// Reading any JSON value as a tree (value.h) from the pull reader: for the
// record fields that hold arbitrary JSON.
#pragma once

#include "json/reader.h"
#include "json/value.h"

namespace kiv::json {

// The next value of `reader`, whole, by the reader's rules and refusals.
Value read_value(Reader& reader);

}  // namespace kiv::json
