#include "kit/json_module.h"

#include "kit/errors.h"
#include "kit/imports.h"

namespace kiv::python {
namespace {

// An attribute that may be missing: null then, with no error left set.
Ref optional_attribute(PyObject* object, const char* name) {
  Ref attribute = Ref::steal(PyObject_GetAttr(object, interned(name)));
  if (!attribute) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
  }
  return attribute;
}

// A member of a module's dict, borrowed; null when absent.
PyObject* dict_member(PyObject* dict, const char* name) {
  PyObject* member = PyDict_GetItemWithError(dict, interned(name));
  if (member == nullptr && PyErr_Occurred()) raise_current();
  return member;
}

// Whether `function` is a Python function that the module whose dict is
// `module_dict` defined as `name`: a replacement is defined elsewhere (its
// globals differ), or is no Python function at all (no globals).
bool is_own_function(PyObject* function, PyObject* module_dict, const char* name) {
  if (function == nullptr) return false;
  Ref globals = optional_attribute(function, "__globals__");
  if (globals.get() != module_dict) return false;
  Ref own_name = optional_attribute(function, "__name__");
  return own_name && PyUnicode_Check(own_name.get()) && PyUnicode_CompareWithASCIIString(own_name.get(), name) == 0;
}

}  // namespace

bool json_dumps_is_stock() {
  Ref json = module_named("json");
  if (!PyModule_CheckExact(json.get())) return false;
  PyObject* json_dict = PyModule_GetDict(json.get());
  PyObject* dumps = dict_member(json_dict, "dumps");
  if (!is_own_function(dumps, json_dict, "dumps")) return false;
  // Without a `cls` of its own, dumps encodes with the module's default encoder.
  Ref keyword_defaults = optional_attribute(dumps, "__kwdefaults__");
  if (!keyword_defaults || !PyDict_CheckExact(keyword_defaults.get()) ||
      dict_member(keyword_defaults.get(), "cls") != Py_None) {
    return false;
  }
  PyObject* encoder = dict_member(json_dict, "_default_encoder");
  PyObject* encoder_class = dict_member(json_dict, "JSONEncoder");
  if (encoder == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(encoder)) != encoder_class) return false;
  Ref encoder_module = module_named("json.encoder");
  if (!PyModule_CheckExact(encoder_module.get())) return false;
  PyObject* encoder_dict = PyModule_GetDict(encoder_module.get());
  for (const char* method : {"encode", "iterencode"}) {
    Ref function = optional_attribute(encoder_class, method);
    if (!is_own_function(function.get(), encoder_dict, method)) return false;
  }
  return true;
}

Ref json_round_trip(PyObject* object) {
  Ref dumps = module_attribute("json", "dumps");
  Ref text = Ref::check(PyObject_CallFunctionObjArgs(dumps.get(), object, nullptr));
  Ref loads = module_attribute("json", "loads");
  return Ref::check(PyObject_CallFunctionObjArgs(loads.get(), text.get(), nullptr));
}

}  // namespace kiv::python
