// Modules and classes.
//
// GLUE_MODULE(name) { ... } defines a multi-phase (PEP 489) extension module
// whose exec step receives a Module. Classes are made by calling their
// metaclass (type, abc.ABCMeta, an enum type, pydantic's model metaclass)
// with a namespace from its __prepare__, filled in declaration order.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "function.hpp"

namespace glue {

class ClassBuilder;

// A decorator of a class member: a builtin (classmethod, staticmethod,
// property) or any Python callable.
struct Decorator {
  Ref fn;
  Decorator(PyTypeObject& builtin) : fn(Ref::borrow(reinterpret_cast<PyObject*>(&builtin))) {}  // NOLINT
  Decorator(Ref f) : fn(std::move(f)) {}                                                        // NOLINT
};
using Decorators = std::initializer_list<Decorator>;
inline PyTypeObject& classmethod = PyClassMethod_Type;
inline PyTypeObject& staticmethod = PyStaticMethod_Type;
inline PyTypeObject& property = PyProperty_Type;

class Module {
 public:
  explicit Module(PyObject* m);

  Ref obj;
  Ref dict;
  Ref name;  // the module's __name__

  void doc(const char* text) { set("__doc__", str(text)); }
  void set(const char* key, const Ref& v) { check(PyDict_SetItemString(dict.get(), key, v.get())); }
  Ref get(const char* key) const;

  // `import a.b` binds "a"; `import a.b as c` binds "c" to a.b.
  Ref import(const char* module, const char* as = nullptr);
  // A global bound to a module on first use (through the module's __getattr__,
  // which also serves attribute access from outside and patching in tests).
  void lazy_import(const char* module);
  // `from module import n1, n2`, done when a name is first used.
  void lazy_from_import(const char* module, std::initializer_list<const char*> names);
  // Globals made together by `make` when the first of them is used (make
  // binds them all with set or a class builder).
  void lazy(std::initializer_list<const char*> names, void (*make)(Module&));
  // `from module import n1, n2` (each name may be "name as alias").
  void from_import(const char* module, std::initializer_list<const char*> names);
  // __all__ = [...]
  void all(std::initializer_list<const char*> names);

  // def name(sig): body, bound as a module global; sync or async follows the body.
  Ref def(const char* fname, Sig sig, Body body, const char* fdoc = nullptr,
          std::source_location where = std::source_location::current());
  // A generator function: the body yields with co_yield.
  template <class... P>
  Ref def_generator(const char* fname, Sig sig, Co<Ref> (*body)(Args&, P...), const char* fdoc = nullptr,
                    std::source_location where = std::source_location::current()) {
    return def(fname, std::move(sig), generator(body), fdoc, where);
  }
  // Full control; the function is bound as a module global under def.name.
  Ref def(FunctionDef def);
  // A function made with this module's globals but not bound (helpers, closures).
  Ref function(FunctionDef def, const char* qualname = nullptr);

  ClassBuilder cls(const char* cname, Ref bases, Ref metaclass = Ref());

 private:
  void lazy_bind(const char* key, const Ref& target);
  Ref lazy_;  // name -> what makes it, read by the module's __getattr__
};

class ClassBuilder {
 public:
  ClassBuilder(Module& m, const char* name, Ref bases, Ref metaclass);

  ClassBuilder& doc(const char* text);
  ClassBuilder& attr(const char* key, Ref value);
  // An annotated class attribute (a pydantic field, or a typed constant).
  ClassBuilder& field(const char* key, Ref annotation);
  ClassBuilder& field(const char* key, Ref annotation, Ref value);

  // def name(sig): body, with `decorators` applied as stacked decorators are
  // (the first listed is the outermost): {classmethod}, {property},
  // {staticmethod}, a Python decorator such as traced(...).
  ClassBuilder& def(const char* fname, Sig sig, Body body, const char* fdoc = nullptr, Decorators decorators = {},
                    std::source_location where = std::source_location::current());
  // An abstract member without a body: it keeps its signature and kind (an
  // Async one is a coroutine function) and raises NotImplementedError().
  ClassBuilder& abstract(const char* fname, Sig sig, FnKind kind, const char* fdoc = nullptr,
                         Decorators decorators = {}, std::source_location where = std::source_location::current());
  // Full control; `late` sets the attribute after the class exists (needed
  // for plain methods of pydantic models, which refuse unknown namespace values).
  ClassBuilder& method(FunctionDef def, Decorators decorators = {}, bool late = false);
  // Methods given from here on are set after the class is made.
  ClassBuilder& late_methods() {
    late_ = true;
    return *this;
  }
  // Keyword arguments of the class statement (class X(Base, frozen=True)).
  ClassBuilder& keyword(const char* key, Ref value);

  // Makes the class, binds it as a module global and returns it.
  Ref make();
  // Makes the class without binding it.
  Ref make_unbound();

 private:
  struct Entry {
    std::string key;
    Ref value;
    bool late;
  };
  Module& m_;
  std::string name_;
  Ref bases_, meta_, annotations_, kwargs_;
  const char* doc_ = nullptr;
  std::vector<Entry> entries_;
  std::vector<Ref> functions_;
  bool late_ = false;

  std::string qualify(const char* fname) const { return name_ + "." + fname; }
};

// Runs a module's exec step with C++ exceptions turned into Python errors.
int run_module_exec(PyObject* m, void (*exec)(Module&)) noexcept;

// Runs `imports`; an ImportError becomes ImportError(message) raised from it,
// as for an optional dependency:
//   try: from x import y / except ImportError as e: raise ImportError(message) from e
template <class F>
void guarded_imports(const char* message, F&& imports) {
  try {
    imports();
  } catch (Error& e) {
    if (!e.is(PyExc_ImportError)) throw;
    raise_from(PyExc_ImportError, message, e.exc);
  }
}
// `import name`, guarded as above.
Ref import_guarded(const char* name, const char* message);

}  // namespace glue

#define GLUE_MODULE(NAME)                                                                   \
  static void glue_exec_##NAME(::glue::Module& m);                                          \
  static int glue_exec_slot_##NAME(PyObject* mod) {                                         \
    return ::glue::run_module_exec(mod, glue_exec_##NAME);                                  \
  }                                                                                         \
  static PyModuleDef_Slot glue_slots_##NAME[] = {                                           \
      {Py_mod_exec, reinterpret_cast<void*>(glue_exec_slot_##NAME)},                        \
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},           \
      {Py_mod_gil, Py_MOD_GIL_USED},                                                        \
      {0, nullptr}};                                                                        \
  static PyModuleDef glue_def_##NAME = {                                                    \
      PyModuleDef_HEAD_INIT, #NAME, nullptr, 0, nullptr, glue_slots_##NAME, nullptr, nullptr, nullptr}; \
  PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&glue_def_##NAME); } \
  static void glue_exec_##NAME(::glue::Module& m)
