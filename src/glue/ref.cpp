// The out-of-line members of ref.hpp.
#include "ref.hpp"

#include <string>

#include "error.hpp"

namespace glue {

// The view points into the str's own cached UTF-8 buffer. Text that cannot be encoded, such as a
// lone surrogate, throws.
std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw_current();
  return {p, static_cast<size_t>(n)};
}

std::string str_of(const Ref& o) {
  Ref s = py_str(o);
  return std::string(utf8(s));
}
std::string repr_of(const Ref& o) {
  Ref s = py_repr(o);
  return std::string(utf8(s));
}

long long as_ll(const Ref& o) {
  long long v = PyLong_AsLongLong(o.get());
  // -1 is both a valid result and the error marker, so only the pending error tells them apart.
  if (v == -1 && PyErr_Occurred()) throw_current();
  return v;
}
double as_double(const Ref& o) {
  double v = PyFloat_AsDouble(o.get());
  if (v == -1.0 && PyErr_Occurred()) throw_current();
  return v;
}

Ref dict_get(const Ref& d, PyObject* key) {
  PyObject* out = nullptr;
  // A missing key returns 0 and leaves out null; a negative result is a real error, such as an
  // unhashable key.
  if (PyDict_GetItemRef(d.get(), key, &out) < 0) throw_current();
  return Ref::steal(out);
}

Ref import(const char* name) { return own(PyImport_ImportModule(name)); }

Ref import_attr(const char* module, const char* name) {
  Ref mod = import(module);
  // The attribute wins over a submodule of the same name; an error other than AttributeError
  // propagates from here.
  if (Ref v = mod.attr_opt(str(name))) return v;
  std::string sub = std::string(module) + "." + name;
  if (PyObject* m = PyImport_ImportModule(sub.c_str())) return Ref::steal(m);
  // Other errors raised while importing the submodule pass through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw_current();
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  throw_current();
}

}  // namespace glue
