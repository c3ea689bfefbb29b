// Test support, linked by the tests and fuzzers only: whole texts as value
// trees and value trees as compact JSON, the independent spelling that the
// document and the typed readers are checked against.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "json/value.h"

namespace kiv::json {

// One JSON value filling the whole text, or the reader's error message with
// its position.
common::Result<Value> parse(std::string_view text);

// Compact JSON: no whitespace, object members in key order (as the tree
// keeps them), the writer's string escapes and float rule.
void append_value(std::string& out, const Value& value);
std::string to_text(const Value& value);
void append_float(std::string& out, double value);

}  // namespace kiv::json
