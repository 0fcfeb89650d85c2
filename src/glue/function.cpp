#include "function.hpp"

#include <algorithm>
#include <string>

namespace glue {

struct FunctionImpl {
  Ref name, qualname, module, doc, globals, owner, signature, annotations;
  Sig params;
  std::vector<Ref> names;  // interned parameter names
  std::vector<std::string_view> name_views;
  size_t n_pos = 0;        // positional-only + positional-or-keyword
  size_t n_pos_defaults = 0;
  long var_pos = -1, var_kw = -1;
  Body body;
  std::vector<Ref> cells;
  Ref return_annotation;
  bool declared_signature = true;
  // The traceback entry of an error leaving the body: the qualified name the
  // function was made with (as a code object keeps its own, whatever
  // __qualname__ becomes) and where it is defined; its code object is made at
  // the first such error.
  std::string def_name;
  const char* def_file = "";
  int def_line = 0;
  bool traceback_entry = true;
  Ref entry_code;
};

// Allocated by PyObject_GC_New, which runs no C++ constructors; that is why the members with
// constructors live behind the im pointer.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Instance dict, null until something needs it.
  PyObject* dict;
  PyObject* weakrefs;
  FunctionImpl* im;
};

static PyTypeObject FunctionType;
// The cast is unchecked, so callers must already know that f is a function of this type.
static FunctionImpl* impl(PyObject* f) { return reinterpret_cast<FunctionObject*>(f)->im; }

bool is_function(PyObject* o) { return PyObject_TypeCheck(o, &FunctionType); }

// Compares the body only: two functions made from one body match even if their cells, defaults or
// names differ.
bool made_from(const Ref& f, const Body& body) { return is_function(f.get()) && impl(f.get())->body.raw == body.raw; }

void add_function_entry(PyObject* fn, const Ref& exc) noexcept {
  FunctionImpl* im = impl(fn);
  if (!im->traceback_entry) return;
  if (!im->entry_code) {
    PyObject* saved = PyErr_GetRaisedException();
    im->entry_code = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(im->def_file, im->def_name.c_str(), im->def_line)));
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
    if (!im->entry_code) return;
  }
  add_traceback(exc, im->entry_code, im->globals);
}

// In a handler for an error leaving the body of `fn`: raises it again with
// the function's traceback entry.
[[noreturn]] static void leave_body(PyObject* fn) {
  try {
    throw;
  } catch (BaseError& e) {
    add_function_entry(fn, e.exc);
    throw;
  } catch (...) {
    translate_current();
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    add_function_entry(fn, exc);
    throw_exc(std::move(exc));
  }
}

// ---- argument binding ----------------------------------------------------------

[[noreturn]] static void type_error(Ref msg) {
  // throw_exc, unlike raise, adds no traceback entry for this C++ position.
  throw_exc(own(PyObject_CallOneArg(PyExc_TypeError, msg.get())));
}

// Joins names as Python's argument errors do: 'a', then 'a' and 'b', then 'a', 'b', and 'c'. The
// list must not be empty, since n - 1 would wrap around.
static Ref format_names(std::vector<Ref>& reprs) {
  size_t n = reprs.size();
  if (n == 1) return reprs[0];
  if (n == 2) return own(PyUnicode_FromFormat("%U and %U", reprs[0].get(), reprs[1].get()));
  Ref tail = own(PyUnicode_FromFormat("%U, %U, and %U", reprs[n - 3].get(), reprs[n - 2].get(), reprs[n - 1].get()));
  Ref parts = new_list();
  // For four names the tail already holds the last three, so this adds only the first, and the
  // join gives 'a', 'b', 'c', and 'd'. Writing i + 3 < n avoids an unsigned subtraction.
  for (size_t i = 0; i + 3 < n; ++i) list_append(parts, reprs[i]);
  list_append(parts, tail);
  return own(PyUnicode_Join(Name(", ").get(), parts.get()));
}

// idx holds parameter indices and must not be empty. Two absent names give "f() missing 2 required
// positional arguments: 'a' and 'b'".
[[noreturn]] static void missing(FunctionImpl* im, std::vector<size_t>& idx, const char* kind) {
  std::vector<Ref> reprs;
  for (size_t i : idx) reprs.push_back(py_repr(im->names[i]));
  Ref names = format_names(reprs);
  type_error(own(PyUnicode_FromFormat("%U() missing %zd required %s argument%s: %U", im->qualname.get(),
                                      static_cast<Py_ssize_t>(idx.size()), kind, idx.size() == 1 ? "" : "s",
                                      names.get())));
}

// For f(a, b=1) called with three values, argc is 2 and defc is 1, so the text reads "f() takes
// from 1 to 2 positional arguments but 3 were given".
[[noreturn]] static void too_many_positional(FunctionImpl* im, Args& a, Py_ssize_t given) {
  // bind calls this after the keywords are bound but before defaults are filled in, so a set
  // keyword-only slot here means the caller passed it.
  Py_ssize_t kwonly_given = 0;
  for (size_t i = 0; i < im->params.size(); ++i)
    if (im->params[i].kind == ParamKind::KeywordOnly && a[i]) ++kwonly_given;
  Py_ssize_t argc = static_cast<Py_ssize_t>(im->n_pos);
  Py_ssize_t defc = static_cast<Py_ssize_t>(im->n_pos_defaults);
  bool plural;
  Ref sig;
  if (defc) {
    plural = true;
    sig = own(PyUnicode_FromFormat("from %zd to %zd", argc - defc, argc));
  } else {
    plural = argc != 1;
    sig = own(PyUnicode_FromFormat("%zd", argc));
  }
  Ref kwonly_sig = kwonly_given ? own(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                          given != 1 ? "s" : "", kwonly_given,
                                                          kwonly_given != 1 ? "s" : ""))
                                : str("");
  type_error(own(PyUnicode_FromFormat("%U() takes %U positional argument%s but %zd%U %s given", im->qualname.get(),
                                      sig.get(), plural ? "s" : "", given, kwonly_sig.get(),
                                      given == 1 && !kwonly_given ? "was" : "were")));
}

// Returns the index of the parameter that `key` may fill, or -1. A -1 with *posonly_hit set means
// the name exists but is positional-only, which lets bind choose between its error messages.
static long find_param(FunctionImpl* im, PyObject* key, bool* posonly_hit) {
  // The names of *args and **kwargs are no keyword targets: for f(**kw), the call f(kw=1) must
  // store the key "kw" in the dict.
  auto named = [&](size_t i) {
    ParamKind k = im->params[i].kind;
    return k != ParamKind::VarPositional && k != ParamKind::VarKeyword;
  };
  // Keyword names are nearly always interned: identity first, then equality.
  for (size_t i = 0; i < im->params.size(); ++i)
    if (named(i) && im->names[i].get() == key) {
      if (im->params[i].kind != ParamKind::PositionalOnly) return static_cast<long>(i);
      *posonly_hit = true;
      return -1;
    }
  for (size_t i = 0; i < im->params.size(); ++i) {
    if (!named(i)) continue;
    int r = PyUnicode_Compare(im->names[i].get(), key);
    // PyUnicode_Compare returns -1 both for "less than" and for failure; only the error indicator
    // tells them apart.
    if (r == -1 && PyErr_Occurred()) throw_current();
    if (r != 0) continue;
    if (im->params[i].kind != ParamKind::PositionalOnly) return static_cast<long>(i);
    *posonly_hit = true;
  }
  return -1;
}

// Binds `nargs` positional values followed by `nkw` keyword values named by `kwnames`.
static void bind(FunctionImpl* im, Args& a, PyObject* const* args, Py_ssize_t nargs, PyObject* const* kwnames,
                 Py_ssize_t nkw) {
  // The slots of `a` must be empty on entry, because a set slot is how the later steps recognise a
  // parameter that already has a value. With f(a, b, *rest) called as f(1, 5, 7), np is 2, given
  // is 3, the first two slots are filled and rest becomes (7,).
  size_t np = im->n_pos;
  size_t given = static_cast<size_t>(nargs);
  size_t take = std::min(given, np);
  for (size_t i = 0; i < take; ++i) a[i] = Ref::borrow(args[i]);
  if (im->var_pos >= 0) {
    // *args gets a tuple even when nothing is left over, so the body never finds that slot empty.
    // PyTuple_SET_ITEM takes over a reference, hence the Py_NewRef on each value.
    Ref rest = own(PyTuple_New(given > np ? static_cast<Py_ssize_t>(given - np) : 0));
    for (size_t i = np; i < given; ++i) PyTuple_SET_ITEM(rest.get(), static_cast<Py_ssize_t>(i - np), Py_NewRef(args[i]));
    a[static_cast<size_t>(im->var_pos)] = std::move(rest);
  }
  // A new dict for each call, made even without keywords. It has to exist before the loop below
  // stores into it.
  if (im->var_kw >= 0) a[static_cast<size_t>(im->var_kw)] = new_dict();

  if (nkw) {
    std::vector<Ref> posonly_as_kw;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      PyObject* key = kwnames[j];
      // Keyword values follow the positional ones in the same array, in the order of kwnames.
      PyObject* value = args[nargs + j];
      bool posonly_hit = false;
      long i = find_param(im, key, &posonly_hit);
      if (i >= 0) {
        Ref& slot = a[static_cast<size_t>(i)];
        // The slot is already taken when a value came by position too, as in f(1, a=2).
        if (slot)
          type_error(own(PyUnicode_FromFormat("%U() got multiple values for argument '%S'", im->qualname.get(), key)));
        slot = Ref::borrow(value);
      } else if (im->var_kw >= 0) {
        // Tested before posonly_hit because a positional-only name is free for reuse in **kwargs:
        // with f(a, /, **kw), the call f(1, a=2) binds a to 1 and stores 2 in kw.
        dict_set(a[static_cast<size_t>(im->var_kw)], key, Ref::borrow(value));
      } else if (posonly_hit) {
        // Collected rather than thrown at once, so that one error can list all such names. An
        // unexpected keyword met later in the loop still throws first.
        posonly_as_kw.push_back(Ref::borrow(key));
      } else {
        type_error(
            own(PyUnicode_FromFormat("%U() got an unexpected keyword argument '%S'", im->qualname.get(), key)));
      }
    }
    if (!posonly_as_kw.empty()) {
      Ref l = new_list();
      for (auto& k : posonly_as_kw) list_append(l, k);
      Ref joined = own(PyUnicode_Join(Name(", ").get(), l.get()));
      type_error(own(PyUnicode_FromFormat("%U() got some positional-only arguments passed as keyword arguments: '%U'",
                                          im->qualname.get(), joined.get())));
    }
  }

  // Comes after the keywords so that keyword errors win and too_many_positional can count the
  // keyword-only arguments given.
  if (given > np && im->var_pos < 0) too_many_positional(im, a, nargs);

  std::vector<size_t> absent;
  // Slots below `given` were filled by position. When more values than np came in, the loop does
  // not run at all.
  for (size_t i = given; i < np; ++i) {
    if (a[i]) continue;
    // The slot shares the default object with other calls, so a body that mutates a default
    // changes it for later calls, as in Python.
    if (im->params[i].def)
      a[i] = im->params[i].def;
    else
      absent.push_back(i);
  }
  if (!absent.empty()) missing(im, absent, "positional");
  // `absent` is still empty here, since missing does not return. The kind test skips the *args and
  // **kwargs slots.
  for (size_t i = np; i < im->params.size(); ++i) {
    if (im->params[i].kind != ParamKind::KeywordOnly || a[i]) continue;
    if (im->params[i].def)
      a[i] = im->params[i].def;
    else
      absent.push_back(i);
  }
  if (!absent.empty()) missing(im, absent, "keyword-only");
}

// ---- calls ---------------------------------------------------------------------

static PyObject* const* kw_items(PyObject* kwnames) { return kwnames ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr; }
// The vectorcall protocol passes a null kwnames when there are no keywords.
static Py_ssize_t kw_count(PyObject* kwnames) { return kwnames ? PyTuple_GET_SIZE(kwnames) : 0; }

static PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionImpl* im = impl(self);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  try {
    const Body& body = im->body;
    if (body.kind == FnKind::Sync) {
      Args a(self, im->params.size());
      bind(im, a, args, nargs, kw_items(kwnames), kw_count(kwnames));
      Ref r;
      try {
        r = body.run_sync(body.raw, a);
      } catch (...) {
        leave_body(self);
      }
      return r ? r.release() : Py_NewRef(Py_None);
    }
    NewDriver d = new_driver(body.kind == FnKind::Generator, im->name, im->qualname, self, im->params.size());
    bind(im, *d.args, args, nargs, kw_items(kwnames), kw_count(kwnames));
    // The frame exists; nothing runs before the first send.
    set_driver_coroutine(d.obj, body.run_async(body.raw, *d.args));
    return d.obj.release();
  } catch (...) {
    return translate_current();
  }
}

// Returns true while the child is suspended and false when await_resume can deliver at once. Being
// noexcept, it keeps a failure in error_ and returns false, so the error surfaces in the awaiting
// coroutine.
bool AwaitCall::start(PromiseBase* parent) noexcept {
  try {
    // Looked up inside the try, so a missing method is reported to the awaiter like any other
    // failure.
    if (method_) f_ = f_.attr(method_);
    // Once called, nothing of the call is kept here but what the awaited
    // object holds, where the collector sees it.
    if (star_args_) {
      awaited_.obj = call_star(f_, star_args_, star_kwargs_);
      f_.reset();
      star_args_.reset();
      star_kwargs_.reset();
      return awaited_.start(parent);
    }
    // Reads the Ref array as plain object pointers, which works only as long as a Ref consists of
    // a single PyObject* and nothing else.
    PyObject* const* values = reinterpret_cast<PyObject* const*>(values_.data());
    // The short path: no driver object and no Python-level await, just a child coroutine under the
    // parent's driver. Generators and synchronous functions take the general path below.
    if (is_function(f_.get()) && impl(f_.get())->body.kind == FnKind::Async) {
      FunctionImpl* im = impl(f_.get());
      // Kept in a member and not on the stack, because the child coroutine refers to these
      // arguments after start returns.
      args_.emplace(f_.get(), im->params.size());
      PyObject* names[kMax];
      for (size_t i = 0; i < nkw_; ++i) names[i] = names_[i].get();
      bind(im, *args_, values, static_cast<Py_ssize_t>(npos_), names, static_cast<Py_ssize_t>(nkw_));
      for (Ref& v : values_) v.reset();  // the bound arguments hold them, where the collector sees them
      visible_.emplace(parent, &*args_);
      f_.reset();  // the bound arguments hold the function
      child_ = im->body.run_async(im->body.raw, *args_);
      PromiseBase* child = child_.promise();
      // Both links must be in place before run_inline, since the body starts running there.
      child->driver = parent->driver;
      child->parent = parent;
      run_inline(child);
      return !child_.get().done();
    }
    Ref kwnames;
    if (nkw_) {
      kwnames = own(PyTuple_New(static_cast<Py_ssize_t>(nkw_)));
      for (size_t i = 0; i < nkw_; ++i) PyTuple_SET_ITEM(kwnames.get(), i, names_[i].newref());
    }
    // Without keywords kwnames is an empty Ref and passes null, which vectorcall accepts. The
    // result of the call is then awaited as an ordinary object.
    awaited_.obj = own(PyObject_Vectorcall(f_.get(), values, npos_, kwnames.get()));
    f_.reset();
    for (Ref& v : values_) v.reset();
    return awaited_.start(parent);
  } catch (BaseError& e) {
    error_ = e.exc;
  } catch (...) {
    // Goes through the error indicator to turn a foreign C++ exception into a Python one, then
    // takes it out again so that no error stays set while the awaiter resumes.
    translate_current();
    error_ = Ref::steal(PyErr_GetRaisedException());
  }
  return false;
}

Ref AwaitCall::await_resume() {
  if (error_) throw_exc(std::move(error_));
  if (child_) {
    try {
      return child_.get().promise().take();
    } catch (...) {
      leave_body(args_->function());
    }
  }
  return awaited_.await_resume();
}

// Returns the slot itself, so a body can also assign to its parameter. An unknown name is a
// mistake in the C++ body and gives a SystemError.
Ref& Args::operator[](std::string_view name) {
  FunctionImpl* im = impl(fn_.get());
  // The declaring literal and the looked-up one are usually the same object.
  for (size_t i = 0; i < im->params.size(); ++i)
    if (name.data() == im->name_views[i].data()) return v_[i];
  for (size_t i = 0; i < im->params.size(); ++i)
    if (name == im->name_views[i]) return v_[i];
  PyErr_Format(PyExc_SystemError, "%U has no parameter %s", im->qualname.get(), std::string(name).c_str());
  throw_current();
}

// Looks in the module's globals, then asks its __getattr__, then the builtins, and ends in
// NameError. Since __getattr__ comes before the builtins, it is also asked for names such as
// `len`.
Ref Args::global(PyObject* name) const {
  FunctionImpl* im = impl(fn_.get());
  if (Ref v = dict_get(im->globals, name)) return v;
  // A module __getattr__ supplies lazily imported globals (Module::lazy_import).
  if (Ref getattr = dict_get(im->globals, Name("__getattr__").get())) {
    try {
      return call(getattr, Ref::borrow(name));
    } catch (Error& e) {
      // AttributeError is that function's way of saying it lacks the name, so the search goes on.
      // Other errors, such as a failing import, reach the caller, and a cancellation is not caught
      // as Error at all.
      if (!e.is(PyExc_AttributeError)) throw;
    }
  }
  PyObject* builtins = PyEval_GetFrameBuiltins();
  if (builtins) {
    // PyEval_GetFrameBuiltins returns a new reference, so it is taken over and not borrowed.
    Ref b = Ref::steal(builtins);
    if (Ref v = dict_get(b, name)) return v;
  } else if (PyErr_Occurred()) {
    throw_current();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw_current();
}

Ref Args::globals() const { return impl(fn_.get())->globals; }

// at() checks the index, so a bad one throws std::out_of_range, which translate_current reports as
// SystemError.
const Ref& Args::cell(size_t i) const { return impl(fn_.get())->cells.at(i); }

Ref Args::owner() const { return impl(fn_.get())->owner; }

// Records the class that super_attr starts from. fn must be a function of this type.
void set_owner(PyObject* fn, const Ref& owner) { impl(fn)->owner = owner; }

Ref closure(Args& a, FunctionDef def, const char* qualname) {
  // Named after the enclosing function as it was made, as Python derives a
  // nested function's name from its enclosing code.
  Ref q = qualname ? str(qualname) : str(impl(a.function())->def_name + ".<locals>." + def.name);
  return make_function(std::move(def), a.globals(), q);
}

// Does super(owner, self).name. The owner is the class recorded on the function, not type(self):
// with type(self), a method inherited by a subclass would find itself again and recurse.
Ref super_attr(Args& a, PyObject* self, Name name) {
  Ref owner = a.owner();
  if (!owner) {
    PyErr_SetString(PyExc_RuntimeError, "super(): no class");
    throw_current();
  }
  Ref sup = call(reinterpret_cast<PyObject*>(&PySuper_Type), owner, Ref::borrow(self));
  return sup.attr(name);
}

// ---- attributes ------------------------------------------------------------------

static Ref build_signature(FunctionImpl* im) {
  Ref inspect = import("inspect");
  Ref parameter = inspect.attr("Parameter");
  Ref empty = parameter.attr("empty");
  Ref list = new_list();
  // Indexed by the numeric value of ParamKind, so the order must match the enumerators.
  static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                "VAR_KEYWORD"};
  for (size_t i = 0; i < im->params.size(); ++i) {
    const Param& p = im->params[i];
    Ref kind = parameter.attr(str(kinds[static_cast<int>(p.kind)]));
    // Parameter.empty stands for "no default" and "no annotation", since None is a valid value for
    // both.
    list_append(list, call(parameter, im->names[i], kind, kw("default", p.def ? p.def : empty),
                           kw("annotation", p.annotation ? p.annotation : empty)));
  }
  Ref ret = im->return_annotation ? im->return_annotation : inspect.attr("Signature").attr("empty");
  return call(inspect.attr("Signature"), list, kw("return_annotation", ret));
}

static PyObject* get_signature(PyObject* self, void*) {
  FunctionImpl* im = impl(self);
  if (!im->declared_signature) {
    PyErr_Format(PyExc_AttributeError, "'function' object has no attribute '__signature__'");
    return nullptr;
  }
  return guard([&] {
    // Built on first read and kept, so inspect is not imported until a signature is wanted.
    if (!im->signature) im->signature = build_signature(im);
    return im->signature;
  });
}
// Deleting the attribute arrives as a null v. That turns declared_signature off, so later reads
// raise AttributeError instead of building the signature again.
static int set_signature(PyObject* self, PyObject* v, void*) {
  FunctionImpl* im = impl(self);
  im->signature = Ref::borrow(v);
  im->declared_signature = v != nullptr;
  return 0;
}

// The dict is built once and kept, so changes a caller makes to it persist. build_signature reads
// params, so such changes do not show in __signature__.
static PyObject* get_annotations(PyObject* self, void*) {
  FunctionImpl* im = impl(self);
  return guard([&] {
    if (!im->annotations) {
      Ref d = new_dict();
      for (size_t i = 0; i < im->params.size(); ++i)
        if (im->params[i].annotation) dict_set(d, im->names[i], im->params[i].annotation);
      if (im->return_annotation) dict_set(d, "return", im->return_annotation);
      im->annotations = d;
    }
    return im->annotations;
  });
}
static int set_annotations(PyObject* self, PyObject* v, void*) {
  // A null v means deletion and passes; the getter then builds a new dict from the declared
  // parameters.
  if (v && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  impl(self)->annotations = Ref::borrow(v);
  return 0;
}

static int set_str_member(Ref& slot, PyObject* v, const char* what) {
  if (!v || !PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  slot = Ref::borrow(v);
  return 0;
}
static PyObject* get_name(PyObject* self, void*) { return impl(self)->name.newref(); }
static int set_name(PyObject* self, PyObject* v, void*) { return set_str_member(impl(self)->name, v, "__name__"); }
static PyObject* get_qualname(PyObject* self, void*) { return impl(self)->qualname.newref(); }
static int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_str_member(impl(self)->qualname, v, "__qualname__");
}
static PyObject* get_doc(PyObject* self, void*) { return impl(self)->doc.newref(); }
static int set_doc(PyObject* self, PyObject* v, void*) {
  impl(self)->doc = Ref::borrow(v ? v : Py_None);
  return 0;
}
static PyObject* get_module(PyObject* self, void*) { return impl(self)->module.newref(); }
static int set_module(PyObject* self, PyObject* v, void*) {
  impl(self)->module = Ref::borrow(v ? v : Py_None);
  return 0;
}
static PyObject* get_globals(PyObject* self, void*) { return impl(self)->globals.newref(); }

// What inspect.markcoroutinefunction would store, answered on demand so that
// defining async functions does not import inspect. The instance dict (where
// markcoroutinefunction or functools.wraps put it) is consulted first.
static PyObject* get_coroutine_marker(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return guard([&] {
    if (f->dict)
      if (Ref v = dict_get(Ref::borrow(f->dict), Name("_is_coroutine_marker").get())) return v;
    // Functions that are not async answer with AttributeError, which inspect reads as "not
    // marked".
    if (f->im->body.kind != FnKind::Async) {
      PyErr_SetString(PyExc_AttributeError, "_is_coroutine_marker");
      throw_current();
    }
    // inspect compares the marker by identity, so its own sentinel object has to be returned.
    return import_attr("inspect", "_is_coroutine_mark");
  });
}
// The getset entry takes precedence over the instance dict in normal attribute lookup, so the
// value is written to the dict by hand, where the getter looks first.
static int set_coroutine_marker(PyObject* self, PyObject* v, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return guard_int([&] {
    if (!f->dict) f->dict = new_dict().release();
    Ref d = Ref::borrow(f->dict);
    if (v)
      dict_set(d, Name("_is_coroutine_marker").get(), Ref::borrow(v));
    else if (PyDict_DelItem(f->dict, Name("_is_coroutine_marker").get()) < 0)
      throw_current();
  });
}

// An entry without a setter, such as __globals__, is read-only. The row of nulls ends the table.
static PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"_is_coroutine_marker", get_coroutine_marker, set_coroutine_marker, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Pickled by reference, as Python functions are: pickle finds the module from
// __module__ and checks that the qualified name leads back to this object.
static PyObject* fn_reduce(PyObject* self, PyObject*) { return impl(self)->qualname.newref(); }

static PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr},
                                   {nullptr, nullptr, 0, nullptr}};

// Read through an instance, the function becomes a bound method; read through the class, obj is
// null and the function itself comes back.
static PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

static PyObject* fn_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", impl(self)->qualname.get(), self);
}

// Reports to the collector the objects through which a function can be part of a cycle, for
// example a cell that refers back to it. name, qualname and names hold strings and are left out. A
// new object-holding field belongs both here and in fn_clear.
static int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->dict);
  FunctionImpl* im = f->im;
  if (!im) return 0;
  Py_VISIT(im->module.get());
  Py_VISIT(im->doc.get());
  Py_VISIT(im->globals.get());
  Py_VISIT(im->owner.get());
  Py_VISIT(im->signature.get());
  Py_VISIT(im->annotations.get());
  Py_VISIT(im->return_annotation.get());
  for (const Param& p : im->params) {
    Py_VISIT(p.def.get());
    Py_VISIT(p.annotation.get());
  }
  for (const Ref& c : im->cells) Py_VISIT(c.get());
  return 0;
}

// Breaks cycles while the object may still be reachable, so the parameter list and names stay and
// only the objects they refer to are dropped.
static int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  FunctionImpl* im = f->im;
  if (!im) return 0;
  im->module.reset();
  im->doc.reset();
  im->globals.reset();
  im->owner.reset();
  im->signature.reset();
  im->annotations.reset();
  im->return_annotation.reset();
  for (Param& p : im->params) {
    p.def.reset();
    p.annotation.reset();
  }
  im->cells.clear();
  return 0;
}

static void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Untracked first, so that a collection started by the releases below cannot traverse a
  // half-dismantled object.
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while the contents are intact, because their callbacks can run
  // Python code.
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  delete f->im;
  f->im = nullptr;
  PyObject_GC_Del(self);
}

static PyTypeObject make_function_type() {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "glue.function";
  t.tp_basicsize = sizeof(FunctionObject);
  t.tp_dealloc = fn_dealloc;
  t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  t.tp_repr = fn_repr;
  t.tp_call = PyVectorcall_Call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_traverse = fn_traverse;
  t.tp_clear = fn_clear;
  t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  t.tp_getset = fn_getset;
  t.tp_methods = fn_methods;
  t.tp_descr_get = fn_descr_get;
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  return t;
}

static void init_function_type() {
  static bool ready = false;
  if (ready) return;
  FunctionType = make_function_type();
  check(PyType_Ready(&FunctionType));
  // Set only after PyType_Ready succeeded, so a failed attempt is repeated on the next call.
  ready = true;
}

static void validate(const FunctionDef& def) {
  // Python's ordering rules for a parameter list.
  int stage = 0;  // 0 positional, 1 after *args, 2 after **kwargs
  // Only positional parameters look at this: (a=1, b) is refused at b, while (a=1, *, b) is
  // accepted.
  bool seen_default = false;
  for (const Param& p : def.sig) {
    bool bad = stage == 2;
    switch (p.kind) {
      case ParamKind::PositionalOnly:
      case ParamKind::PositionalOrKeyword:
        bad = bad || stage != 0 || (seen_default && !p.def);
        seen_default = seen_default || static_cast<bool>(p.def);
        break;
      case ParamKind::VarPositional:
        bad = bad || stage != 0;
        stage = 1;
        break;
      case ParamKind::KeywordOnly:
        // A keyword-only parameter without a preceding *args acts like a bare `*`: positional
        // parameters and *args are refused after it.
        stage = std::max(stage, 1);
        break;
      case ParamKind::VarKeyword:
        stage = 2;
        break;
    }
    if (bad) {
      PyErr_Format(PyExc_SystemError, "invalid parameter list for %s at %s", def.name, p.name);
      throw_current();
    }
  }
}

[[noreturn]] static Ref raise_not_implemented(Args&) { raise(PyExc_NotImplementedError); }
static Co<Ref> raise_not_implemented_async(Args&) {
  raise(PyExc_NotImplementedError);
  // Not reached, but a co_return is what makes this function a coroutine, so the error appears
  // when it is run and not when it is called.
  co_return none();
}

Body not_implemented(FnKind kind) {
  if (kind == FnKind::Sync) return Body(raise_not_implemented);
  Body b(raise_not_implemented_async);
  // The coroutine body serves async functions and generators alike, so the requested kind is set
  // by hand.
  b.kind = kind;
  return b;
}

Ref make_function(FunctionDef def, const Ref& globals, const Ref& qualname) {
  init_function_type();
  init_coroutines();
  validate(def);
  if (!def.body && def.abstract) def.body = not_implemented(FnKind::Sync);
  if (!def.body) {
    PyErr_Format(PyExc_SystemError, "%s has no body", def.name);
    throw_current();
  }
  if (def.body.arity >= 0 && static_cast<size_t>(def.body.arity) != def.sig.size()) {
    PyErr_Format(PyExc_SystemError, "%U: the body takes %d parameters but the signature declares %zu",
                 qualname.get(), def.body.arity, def.sig.size());
    throw_current();
  }
  auto im = std::make_unique<FunctionImpl>();
  im->name = str(def.name);
  im->qualname = qualname;
  im->globals = globals;
  im->module = dict_get(globals, "__name__");
  if (!im->module) im->module = none();
  im->doc = def.doc ? str(def.doc) : none();
  im->body = def.body;
  im->cells = std::move(def.cells);
  im->return_annotation = std::move(def.return_annotation);
  im->declared_signature = def.declared_signature;
  im->def_name = std::string(utf8(qualname));
  im->def_file = def.where.file_name();
  im->def_line = static_cast<int>(def.where.line());
  im->traceback_entry = def.traceback_entry;
  im->params = std::move(def.sig);
  for (size_t i = 0; i < im->params.size(); ++i) {
    const Param& p = im->params[i];
    im->names.push_back(Ref::borrow(intern(p.name)));
    im->name_views.emplace_back(p.name);
    if (p.kind == ParamKind::PositionalOnly || p.kind == ParamKind::PositionalOrKeyword) {
      ++im->n_pos;
      if (p.def) ++im->n_pos_defaults;
    } else if (p.kind == ParamKind::VarPositional) {
      im->var_pos = static_cast<long>(i);
    } else if (p.kind == ParamKind::VarKeyword) {
      im->var_kw = static_cast<long>(i);
    }
  }
  auto* f = PyObject_GC_New(FunctionObject, &FunctionType);
  if (!f) throw_current();
  f->vectorcall = fn_vectorcall;
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->im = im.release();
  PyObject_GC_Track(f);
  Ref fn = Ref::steal(reinterpret_cast<PyObject*>(f));
  if (def.abstract) fn.set_attr("__isabstractmethod__", py_bool(true));
  return fn;
}

}  // namespace glue
