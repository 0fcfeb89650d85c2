/*
 * Builds Python modules and classes from C++ descriptions. run_module_exec wraps the module object
 * in a Module and runs the exec body, which binds globals straight into the module's own dict.
 * Lazy names go into a side table instead; a generated __getattr__ reads it on first use and
 * stores the result in the globals, where later attribute lookups find it without the table. A
 * ClassBuilder collects entries, annotations and keywords, and the class itself comes into being
 * when make or make_unbound calls the metaclass. Failures travel as C++ exceptions up to
 * run_module_exec.
 */
#include "module.hpp"

#include "expr.hpp"

#include <cstring>

namespace glue {

Module::Module(PyObject* m) : obj(Ref::borrow(m)), dict(Ref::borrow(PyModule_GetDict(m))) {
  name = dict_get(dict, Name("__name__"));
  // Runs for each Module constructed, including the short-lived one in lazy_getattr, so it has to
  // tolerate repeated calls.
  init_coroutines();
}

Ref Module::get(const char* key) const {
  // PyDict_GetItemString returns a borrowed pointer. It is wrapped without a count and the INCREF
  // below supplies the reference that v's destructor will drop.
  Ref v = Ref::steal(PyDict_GetItemString(dict.get(), key));
  if (v) Py_INCREF(v.get());
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", key);
    throw_current();
  }
  return v;
}

Ref Module::import(const char* module, const char* as) {
  if (as) {
    Ref mod = glue::import(module);
    set(as, mod);
    return mod;
  }
  // Like `import a.b`: imports a.b, binds the top-level package a.
  Ref top = own(PyImport_ImportModuleLevel(module, dict.get(), nullptr, nullptr, 0));
  // For "a.b" strcspn gives 1, so the name bound is "a", matching the top-level package that an
  // import without a fromlist returns.
  std::string first(module, std::strcspn(module, "."));
  set(first.c_str(), top);
  return top;
}

namespace {
using Make = void (*)(Module&);

// module.__getattr__(name): makes a lazily bound global and keeps it. What
// stands for a name is a module name (import it), a (module, attribute) pair
// (from-import it) or a capsule holding the function that makes the name
// along with the others of its group.
Ref lazy_getattr(Args& a, Ref& name) {
  // Python calls a module's __getattr__ only after normal lookup fails, so a name stored in
  // globals here is not resolved a second time.
  Ref globals = a.globals();
  Ref target = dict_get(a.cell(0), name);
  if (!target) {
    Ref modname = dict_get(globals, Name("__name__"));
    PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R", modname.get(), name.get());
    throw_current();
  }
  if (PyUnicode_Check(target.get())) {
    dict_set(globals, name, own(PyImport_Import(target.get())));
  } else if (PyTuple_Check(target.get())) {
    Ref source = own(PyImport_Import(PyTuple_GET_ITEM(target.get(), 0)));
    dict_set(globals, name, source.attr(Ref::borrow(PyTuple_GET_ITEM(target.get(), 1))));
  } else {
    // PyCapsule_GetPointer compares the capsule's name with "glue.lazy" and returns null with an
    // error set if they differ.
    auto make = reinterpret_cast<Make>(PyCapsule_GetPointer(target.get(), "glue.lazy"));
    if (!make) throw_current();
    // This Module starts with an empty lazy_, so make should bind its names directly: a lazy
    // binding through it would start a new table and replace the module's __getattr__. The
    // constructor takes its own reference, so the temporary may die at the end of this line.
    Module m(own(PyImport_GetModule(dict_get(globals, Name("__name__")).get())).get());
    make(m);
  }
  // Reads the name back from the globals whichever branch ran; if make did not bind it, this
  // raises KeyError.
  return own(PyObject_GetItem(globals.get(), name.get()));
}

// dir(module): its globals and the names still to be made.
Ref lazy_dir(Args& a) {
  Ref names = own(PySequence_List(a.globals().get()));
  Ref it = iter(a.cell(0));
  // Resolved names stay in the table, so the check against globals prevents duplicates: with np
  // already made and pd still pending, only pd is appended.
  while (Ref key = next(it))
    if (!contains(a.globals(), key)) list_append(names, key);
  check(PyList_Sort(names.get()));
  return names;
}
}  // namespace

void Module::lazy_bind(const char* key, const Ref& target) {
  // The first lazy name creates the table and both hooks. The hooks hold the same dict object as
  // cell 0, so names added later are visible to them, and the table outlives this Module.
  if (!lazy_) {
    lazy_ = new_dict();
    // They stand in for the module's own attribute lookup, which adds no
    // traceback entry.
    FunctionDef getattr{"__getattr__", {"name"}, lazy_getattr};
    getattr.cells.push_back(lazy_);
    getattr.traceback_entry = false;
    set("__getattr__", function(std::move(getattr)));
    FunctionDef dir{"__dir__", {}, lazy_dir};
    dir.cells.push_back(lazy_);
    dir.traceback_entry = false;
    set("__dir__", function(std::move(dir)));
  }
  dict_set(lazy_, str(key), target);
}

void Module::lazy_import(const char* module) { lazy_bind(module, str(module)); }

void Module::lazy_from_import(const char* module, std::initializer_list<const char*> names) {
  // The whole string serves as both global name and attribute name, so "x as y" is not split here
  // as it is in from_import.
  for (const char* n : names) lazy_bind(n, tuple(str(module), str(n)));
}

void Module::lazy(std::initializer_list<const char*> names, void (*make)(Module&)) {
  // All names of the group share one capsule. Whichever is used first runs make, which binds the
  // others too. The null destructor fits a function pointer, which needs no freeing.
  Ref capsule = own(PyCapsule_New(reinterpret_cast<void*>(make), "glue.lazy", nullptr));
  for (const char* n : names) lazy_bind(n, capsule);
}

void Module::from_import(const char* module, std::initializer_list<const char*> names) {
  Ref fromlist = new_list();
  for (const char* n : names) {
    std::string s(n);
    list_append(fromlist, str(s.substr(0, s.find(' '))));
  }
  // The non-empty fromlist makes the import return the module a.b itself rather than the top-level
  // package a.
  Ref mod = own(PyImport_ImportModuleLevel(module, dict.get(), nullptr, fromlist.get(), 0));
  for (const char* n : names) {
    std::string s(n);
    // For "loads as json_loads" the first space is at 5, giving attr "loads"; " as " is also found
    // at 5, and 5 + 4 = 9 is where "json_loads" starts. Without a space, find returns npos and the
    // whole string is both attr and bind.
    std::string attr = s.substr(0, s.find(' '));
    std::string bind = attr;
    if (auto at = s.find(" as "); at != std::string::npos) bind = s.substr(at + 4);
    Ref v = mod.attr_opt(str(attr));
    if (!v) {
      // A submodule that is not yet an attribute of its package is imported by its full dotted
      // name. If that fails too, its error is dropped in favour of the ImportError below, and
      // names handled earlier in the loop stay bound.
      std::string sub = std::string(module) + "." + attr;
      if (Ref m2 = Ref::steal(PyImport_ImportModule(sub.c_str())))
        v = m2;
      else
        PyErr_Clear();
    }
    if (!v) {
      PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", attr.c_str(), module);
      throw_current();
    }
    set(bind.c_str(), v);
  }
}

void Module::all(std::initializer_list<const char*> names) {
  Ref l = new_list();
  for (const char* n : names) list_append(l, str(n));
  set("__all__", l);
}

Ref Module::function(FunctionDef def, const char* qualname) {
  // def.name must be read before def is moved from on the next line.
  Ref q = str(qualname ? qualname : def.name);
  return make_function(std::move(def), dict, q);
}

Ref Module::def(FunctionDef def) {
  const char* n = def.name;
  Ref f = function(std::move(def));
  set(n, f);
  return f;
}

Ref Module::def(const char* fname, Sig sig, Body body, const char* fdoc, std::source_location where) {
  FunctionDef d{fname, std::move(sig), body, fdoc};
  // The default argument was evaluated at the caller, so this keeps the place where the function
  // was declared instead of this line.
  d.where = where;
  return def(std::move(d));
}

ClassBuilder Module::cls(const char* cname, Ref bases, Ref metaclass) {
  // The builder keeps a reference to this Module, which must outlive it.
  return ClassBuilder(*this, cname, std::move(bases), std::move(metaclass));
}

// ---- classes -------------------------------------------------------------------

ClassBuilder::ClassBuilder(Module& m, const char* name, Ref bases, Ref metaclass)
    : m_(m), name_(name), bases_(std::move(bases)), meta_(std::move(metaclass)) {
  if (!bases_) bases_ = tuple();
}

ClassBuilder& ClassBuilder::doc(const char* text) {
  // Only the pointer is kept, so the text must stay valid until the class is made.
  doc_ = text;
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* key, Ref value) {
  entries_.push_back({key, std::move(value), false});
  return *this;
}

ClassBuilder& ClassBuilder::field(const char* key, Ref annotation) {
  if (!annotations_) annotations_ = new_dict();
  dict_set(annotations_, str(key), annotation);
  return *this;
}

ClassBuilder& ClassBuilder::field(const char* key, Ref annotation, Ref value) {
  field(key, std::move(annotation));
  return attr(key, std::move(value));
}

ClassBuilder& ClassBuilder::keyword(const char* key, Ref value) {
  if (!kwargs_) kwargs_ = new_dict();
  dict_set(kwargs_, str(key), value);
  return *this;
}

ClassBuilder& ClassBuilder::method(FunctionDef def, Decorators decorators, bool late) {
  std::string key = def.name;
  std::string q = qualify(def.name);
  Ref fn = m_.function(std::move(def), q.c_str());
  // The undecorated function is remembered separately because set_owner needs it later, when a
  // decorator may have wrapped it in another object.
  functions_.push_back(fn);
  Ref value = fn;
  // Applied from last to first: {a, b} yields a(b(fn)).
  for (auto d = std::rbegin(decorators); d != std::rend(decorators); ++d) value = call(d->fn, value);
  // late_methods() affects undecorated methods only; a {property} given after it still goes into
  // the namespace unless late is passed explicitly.
  entries_.push_back({key, std::move(value), late || (late_ && decorators.size() == 0)});
  return *this;
}

ClassBuilder& ClassBuilder::def(const char* fname, Sig sig, Body body, const char* fdoc, Decorators decorators,
                                std::source_location where) {
  FunctionDef d{fname, std::move(sig), body, fdoc};
  d.where = where;
  return method(std::move(d), decorators);
}

ClassBuilder& ClassBuilder::abstract(const char* fname, Sig sig, FnKind kind, const char* fdoc, Decorators decorators,
                                     std::source_location where) {
  FunctionDef def{fname, std::move(sig), not_implemented(kind), fdoc};
  def.abstract = true;
  def.where = where;
  return method(std::move(def), decorators);
}

// The most derived metaclass of the bases, as the class statement computes it.
static Ref calculate_meta(const Ref& bases) {
  PyObject* winner = reinterpret_cast<PyObject*>(&PyType_Type);
  Py_ssize_t n = PyTuple_GET_SIZE(bases.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases.get(), i)));
    // With bases whose metaclasses are ABCMeta and type, the winner moves from type to ABCMeta,
    // then stays because ABCMeta is a subclass of type. Two metaclasses with no subclass relation
    // are a conflict.
    if (issubclass(winner, t)) continue;
    if (issubclass(t, winner)) {
      winner = t;
      continue;
    }
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                    "metaclasses of all its bases");
    throw_current();
  }
  return Ref::borrow(winner);
}

Ref ClassBuilder::make_unbound() {
  // An explicit metaclass is used as given, without comparing it with those of the bases.
  Ref meta = meta_ ? meta_ : calculate_meta(bases_);
  Ref name = str(name_);
  Ref ns;
  if (Ref prepare = meta.attr_opt(Name("__prepare__").get()))
    ns = call_star(prepare, tuple(name, bases_), kwargs_);
  else
    ns = new_dict();
  // PyObject_SetItem is used because __prepare__ may return a mapping with its own __setitem__, as
  // enum does; PyDict_SetItem would bypass it.
  check(PyObject_SetItem(ns.get(), Name("__module__").get(), m_.name.get()));
  check(PyObject_SetItem(ns.get(), Name("__qualname__").get(), name.get()));
  if (doc_) check(PyObject_SetItem(ns.get(), Name("__doc__").get(), str(doc_).get()));
  if (annotations_) check(PyObject_SetItem(ns.get(), Name("__annotations__").get(), annotations_.get()));
  for (const Entry& e : entries_)
    if (!e.late) check(PyObject_SetItem(ns.get(), str(e.key).get(), e.value.get()));
  Ref cls = call_star(meta, tuple(name, bases_, ns), kwargs_);
  // Late entries are set once type creation is over, so the metaclass does not see them in the
  // namespace and __set_name__ is not called for them.
  for (const Entry& e : entries_)
    if (e.late) check(PyObject_SetAttrString(cls.get(), e.key.c_str(), e.value.get()));
  for (const Ref& f : functions_) set_owner(f.get(), cls);
  return cls;
}

Ref ClassBuilder::make() {
  Ref cls = make_unbound();
  m_.set(name_.c_str(), cls);
  return cls;
}

// ---- module exec -----------------------------------------------------------------

int run_module_exec(PyObject* mod, void (*exec)(Module&)) noexcept {
  // The import machinery calling this is C code and expects -1 with a Python error set, so no C++
  // exception may leave.
  try {
    Module m(mod);
    exec(m);
    return 0;
  } catch (...) {
    translate_current();
    return -1;
  }
}

Ref import_guarded(const char* name, const char* message) {
  Ref mod;
  guarded_imports(message, [&] { mod = import(name); });
  return mod;
}

}  // namespace glue
