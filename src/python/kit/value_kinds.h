// Python objects as the JSON values they stand for, told apart without
// running Python code: the ground both native record paths walk on
// (object_document.h for telemetry, object_reader.h for recording).
//
// A plain value is one whose JSON text is beyond doubt: None, True, False,
// and exact int, float, str, list, tuple and dict (str keys only). Reading
// a plain value natively gives exactly what json.dumps would have written
// and the JSON readers would have read back, with one exception each walk
// handles itself: non-finite floats, lone surrogates and integers beyond 64
// bits, which the JSON path spells and then refuses or reads in its own way.
// Everything else (subclasses, enums, other key types, any other object) is
// left to Python's own json and dataclasses modules by the walks.
//
// Where a record is a dataclass instance, the walks stand in for
// dataclasses.asdict followed by json.dumps: then an instance of a
// dataclass reads as an object of its fields, in their order, read as asdict
// reads them (getattr); that may run Python code, as asdict would.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/python.h"
#include "kit/ref.h"

namespace kiv::python {

// What a walk stands in for.
enum class ReadAs : bool {
  json_dumps,  // json.dumps(value): a dataclass instance is no JSON value
  asdict,      // json.dumps(dataclasses.asdict(value))
};

enum class ValueKind : std::uint8_t {
  Null,
  True,
  False,
  Integer,
  Float,
  String,
  List,
  Tuple,
  Dict,       // every key an exact str
  Dataclass,  // read as asdict only
  Other,      // for Python to decide
};

// Reads nothing but the object's type (and, for a dict, its keys' types).
ValueKind kind_of(PyObject* object, ReadAs read_as);

// Whether `object` is a dataclass instance that json.dumps itself would
// refuse (a dataclass that is also a dict, say, stays what json.dumps takes).
bool is_dataclass_record(PyObject* object);

// An exact int in the JSON reader's number forms.
struct Integer {
  enum class Form : std::uint8_t { Unsigned, Negative, Beyond64Bits } form;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
};
Integer integer_of(PyObject* exact_int);

// The UTF-8 of a str, viewed in place (valid while the str lives); none for
// a str with a lone surrogate, which UTF-8 cannot hold.
std::optional<std::string_view> utf8_of(PyObject* str);

// The fields of dataclasses met during one call, by type: what
// dataclasses.fields gives (ClassVar and InitVar pseudo-fields left out).
// Each type's __dataclass_fields__ is looked up once per call; the names
// are worked out again only when that dict is another one or changed size
// (a record type's fields are read on every cycle otherwise).
class DataclassFields {
 public:
  struct Name {
    Ref object;  // the field name, a str
    std::string_view text;
  };

  // None when the type's fields cannot be told natively (for asdict to
  // decide). Throws PythonErrorSet.
  const std::vector<Name>* of(PyTypeObject* type);

 private:
  struct Known {
    PyTypeObject* type;
    Ref type_ref;
    std::shared_ptr<const std::vector<Name>> names;  // none: not to be told natively
  };
  std::deque<Known> known_;  // stays where it is while more are added
  Ref field_marker_;  // dataclasses._FIELD, looked up once per call
};

// dataclasses.asdict(object): a new reference. Throws PythonErrorSet.
Ref dataclass_asdict(PyObject* object);

}  // namespace kiv::python
