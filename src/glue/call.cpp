#include "call.hpp"

namespace glue {

Ref function_str(const Ref& f) {
  Ref qualname = f.attr_opt(Name("__qualname__"));
  if (!qualname) return py_str(f);
  Ref module = f.attr_opt(Name("__module__"));
  if (module && !module.is_none() && compare(module, Ref::borrow(Name("builtins").get()), Py_NE))
    return own(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
  return own(PyUnicode_FromFormat("%S()", qualname.get()));
}

namespace {

// One `**mapping` of a call to f, merged into `into` as the interpreter does
// it: a key given already is an error, and so is (in its words) an
// AttributeError of the merge (a value without keys()) and a KeyError of it
// (one that the mapping raised).
void spread_into(const Ref& f, const Ref& into, const Ref& mapping) {
  bool not_mapping = false;
  Ref twice;
  try {
    auto add = [&](const Ref& key, const Ref& value) {
      int present = PyDict_Contains(into.get(), key.get());
      if (present < 0) throw_current();
      if (present) {
        twice = key;
        return false;
      }
      dict_set(into, key, value);
      return true;
    };
    PyObject* m = mapping.get();
    if (PyDict_Check(m) && Py_TYPE(m)->tp_iter == PyDict_Type.tp_iter) {
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(m, &pos, &key, &value))
        if (!add(Ref::borrow(key), Ref::borrow(value))) break;
    } else {
      Ref keys = iter(own(PyMapping_Keys(m)));
      while (Ref key = next(keys))
        if (!add(key, mapping[key])) break;
    }
  } catch (Error& e) {
    Ref args = e.is(PyExc_KeyError) ? e.exc.attr("args") : Ref();
    if (e.is(PyExc_AttributeError))
      not_mapping = true;
    else if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1)
      twice = Ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
    else
      throw;
  }
  if (not_mapping) {
    PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", function_str(f).get(),
                 Py_TYPE(mapping.get())->tp_name);
    throw_current();
  }
  if (twice) {
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", function_str(f).get(),
                 twice.get());
    throw_current();
  }
}

}  // namespace

Ref call_spread(const Ref& f, const Ref& args, std::initializer_list<Ref> mappings) {
  Ref kwargs = new_dict();
  for (const Ref& m : mappings) spread_into(f, kwargs, m);
  return call_star(f, args ? args : own(PyTuple_New(0)), kwargs);
}

}  // namespace glue
