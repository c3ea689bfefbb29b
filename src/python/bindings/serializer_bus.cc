/*
 * Exposes a stateless serializer to Python as a class with one method that turns a cycle record
 * into a dict mapping each topic name to JSON bytes, or to a list of bytes. serialize_cycle first
 * builds a JSON value tree for the record. When json_dumps_is_stock() holds, it walks the record's
 * objects directly. Otherwise, or when that walk gives no document, it calls json.dumps and parses
 * the text. The core serializer then turns the tree's root into topics, and each topic's messages
 * become bytes objects. Parse and core failures leave as Python exceptions through raise.
 */
#include "serializer_bus/serializer_bus.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bindings/classes.h"
#include "json/document.h"
#include "kit/imports.h"
#include "kit/json_module.h"
#include "kit/object_document.h"
#include "kit/type_builder.h"
#include "kit/value_kinds.h"

namespace kiv::python {
namespace {

using serializer_bus::SerializerBus;

// The first line followed by "--" and a blank line is CPython's text-signature convention, so
// Python shows the signature SerializerBus() for the class.
constexpr char kClassDoc[] =
    "SerializerBus()\n--\n\n"
    "High-performance JSON serializer for KIV cycle records.\n\n"
    "Serializes a CycleRecord dict to pre-serialized JSON messages (as bytes).\n"
    "No state; each call is independent.\n\n"
    "Constructor: ``SerializerBus()``\n\n"
    "Methods:\n"
    "  - serialize_cycle(record_dict: dict) -> dict  (returns topic -> bytes mapping)\n\n"
    "Example (Python):\n"
    "```python\n"
    "from kiv_rs import SerializerBus\n"
    "serializer = SerializerBus()\n"
    "messages = serializer.serialize_cycle(record_dict)\n"
    "# messages = {\n"
    "#     \"/kiv/cycle\": b'{\"cycle_id\": ...}',\n"
    "#     \"/kiv/obs\": b'{\"cycle_id\": ...}',\n"
    "#     \"/kiv/action\": b'{\"cycle_id\": ...}',\n"
    "#     \"/kiv/L0\": [b'...', ...],\n"
    "#     ...\n"
    "# }\n"
    "```";
// "$self" in the text signature marks the bound instance, so only record_dict appears as a
// parameter.
constexpr char kSerializeCycleDoc[] =
    "serialize_cycle($self, record_dict)\n--\n\n"
    "Serialize a CycleRecord dict to pre-serialized JSON messages.\n\n"
    "Args:\n"
    "  record_dict: Dict representation of CycleRecord (from dataclasses.asdict()),\n"
    "    or the CycleRecord dataclass instance itself (read as its asdict())\n\n"
    "Returns:\n"
    "  Dict mapping topic name -> bytes (or list of bytes for /kiv/L0-L4)\n\n"
    "The record is read as the text of json.dumps(record_dict) would read; plain\n"
    "values (dict with str keys, list, tuple, str, int, float, bool, None) are read\n"
    "directly while json.dumps is the json module's own, anything else through it.";

// The class keeps no state, so every instance is a default-constructed SerializerBus.
std::unique_ptr<SerializerBus> make() { return std::make_unique<SerializerBus>(); }

Ref messages_to_python(const std::string& message) { return checked(to_bytes(std::string_view(message))); }

// PyList_SetItem steals each released bytes object. If a conversion throws midway, the Ref drops
// the partly filled list, whose empty slots CPython's list deallocator tolerates.
Ref messages_to_python(const std::vector<std::string>& messages) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), messages_to_python(messages[i]).release());
  }
  return list;
}

// The record's value tree, and the JSON text it was read from, if any (the
// tree views that text).
struct RecordTree {
  // Owns the json.dumps string that document points into, and is empty for a directly walked tree.
  // It is declared before document, so it is destroyed after the view that needs it.
  Ref text;
  std::optional<json::Document> document;
};

// What Python's own json module accepts (and the way it spells it) is what
// the record may hold: the tree of json.dumps(record) read back.
RecordTree tree_from_json_dumps(PyObject* record) {
  Ref dumps = module_attribute("json", "dumps");
  RecordTree tree{checked(PyObject_CallFunctionObjArgs(dumps.get(), record, nullptr)), std::nullopt};
  // The view is the str's UTF-8 buffer cached by CPython, valid while tree.text holds the str.
  auto document = json::Document::read(Arg<std::string_view>::from(tree.text.get()));
  if (!document.ok()) {
    // invalid_argument maps to ValueError in exception_type_for.
    raise({common::ErrorKind::invalid_argument, "Failed to parse CycleRecord dict: " + document.error()});
  }
  tree.document = std::move(document).value();
  return tree;
}

// The same tree walked straight from the record's objects wherever that is
// sure to give it (while json.dumps is Python's own, for plain values); a
// dataclass instance as the tree of dataclasses.asdict(record).
RecordTree record_tree(PyObject* record) {
  // Keeps the asdict() result alive while record points at it.
  Ref as_dict;
  if (is_dataclass_record(record)) {
    if (json_dumps_is_stock()) {
      // A document here means the dataclass was read in place. No document falls through to the
      // asdict() copy.
      if (auto document = document_of(record, ReadAs::asdict)) return {Ref(), std::move(document)};
    }
    as_dict = dataclass_asdict(record);
    record = as_dict.get();
  }
  if (json_dumps_is_stock()) {
    if (auto document = document_of(record, ReadAs::json_dumps)) return {Ref(), std::move(document)};
  }
  return tree_from_json_dumps(record);
}

PyObject* serialize_cycle(SerializerBus& bus, PyObject* record_dict) {
  // document is set on every path: record_tree returns one or tree_from_json_dumps raises, so the
  // dereference on the next line is not reached empty.
  const RecordTree record = record_tree(record_dict);
  auto topics = bus.serialize_cycle(record.document->root());
  if (!topics.ok()) raise(topics.failure());

  Ref result = checked(PyDict_New());
  for (const auto& topic : *topics) {
    Ref name = checked(to_python(topic.name));
    // messages holds either one string or a vector of strings, and the visit picks the matching
    // messages_to_python overload: bytes or a list of bytes.
    Ref messages = std::visit([](const auto& texts) { return messages_to_python(texts); }, topic.messages);
    // PyDict_SetItem does not steal references, so name and messages drop their own. A topic name
    // repeated later replaces the earlier entry.
    if (PyDict_SetItem(result.get(), name.get(), messages.get()) != 0) raise_current();
  }
  return result.release();
}

std::string repr(SerializerBus&) { return "SerializerBus()"; }

}  // namespace

// Registers the factory as the constructor together with the one method and repr, with the
// docstrings defined above.
PyTypeObject* build_serializer_bus_class() {
  return ClassBuilder<SerializerBus, kClassDoc>()
      .constructor<&make>()
      .method<&serialize_cycle, kSerializeCycleDoc>()
      .repr<&repr>()
      .build();
}

}  // namespace kiv::python
