// Owning references to Python objects and the small set of object operations
// the rest of the toolkit is written with.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "name.hpp"

namespace glue {

class Ref;
// Call it only with a Python error set; being noreturn, it lets callers continue as though the
// failed case were gone.
[[noreturn]] void throw_current();

// An owning reference. Null is a valid (empty) state; operations on an empty
// Ref are programming errors.
class Ref {
  // Either null or one counted reference owned by this object. Copying, assigning and destroying
  // change the count, so they need the GIL.
  PyObject* p_ = nullptr;

 public:
  constexpr Ref() noexcept = default;
  constexpr Ref(std::nullptr_t) noexcept {}
  Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(const Ref& o) noexcept {
    // The new reference is taken before the old one is dropped, which keeps self-assignment from
    // freeing the object. The decref comes last because it can run Python code, which must find
    // this Ref already updated.
    PyObject* old = p_;
    p_ = Py_XNewRef(o.p_);
    Py_XDECREF(old);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    // Without this test a self-move would put the same pointer back into p_ and then drop the only
    // reference it stands for.
    if (this != &o) {
      PyObject* old = p_;
      p_ = std::exchange(o.p_, nullptr);
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (may be null).
  static Ref steal(PyObject* o) noexcept {
    Ref r;
    r.p_ = o;
    return r;
  }
  // Adds a reference to a borrowed pointer (may be null).
  static Ref borrow(PyObject* o) noexcept { return steal(Py_XNewRef(o)); }

  // Borrowed: valid only while some reference, such as this one, keeps the object alive.
  PyObject* get() const noexcept { return p_; }
  // The caller becomes responsible for the reference and this Ref is left empty; meant for calls
  // that steal, such as PyTuple_SET_ITEM.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // Gives out an additional reference and keeps its own, as when returning an object to C code
  // that expects a new reference.
  PyObject* newref() const noexcept { return Py_XNewRef(p_); }
  void reset() noexcept {
    // p_ is cleared before the decref, so code run by a finalizer sees an empty Ref and not a
    // dying object.
    PyObject* old = std::exchange(p_, nullptr);
    Py_XDECREF(old);
  }
  // Tests for null, not Python truth: a Ref holding False or 0 converts to true. Use truthy() for
  // the value.
  explicit operator bool() const noexcept { return p_ != nullptr; }

  bool is(PyObject* o) const noexcept { return p_ == o; }
  bool is(const Ref& o) const noexcept { return p_ == o.p_; }
  // An empty Ref is not None, so this returns false for it.
  bool is_none() const noexcept { return p_ == Py_None; }
  PyTypeObject* type() const noexcept { return Py_TYPE(p_); }

  Ref attr(Name name) const { return attr(name.get()); }
  Ref attr(const Ref& name) const { return attr(name.get()); }
  Ref attr(PyObject* name) const;
  // Empty Ref when the attribute does not exist (AttributeError only).
  Ref attr_opt(Name name) const { return attr_opt(name.get()); }
  Ref attr_opt(const Ref& name) const { return attr_opt(name.get()); }
  Ref attr_opt(PyObject* name) const;
  void set_attr(Name name, const Ref& v) const { set_attr(name.get(), v); }
  void set_attr(const Ref& name, const Ref& v) const { set_attr(name.get(), v); }
  // const covers the Ref's pointer, not the Python object, which may change.
  void set_attr(PyObject* name, const Ref& v) const;
  bool has_attr(Name name) const { return has_attr(name.get()); }
  bool has_attr(PyObject* name) const;

  Ref operator[](const Ref& key) const;  // obj[key]
  Ref operator[](Name key) const;
  Ref operator[](Py_ssize_t index) const;  // obj[index], negative counting from the end

  template <class... A>
  Ref operator()(A&&... a) const;  // defined in call.hpp
};

// A new reference from the C API: throws the raised Python error on null.
inline Ref own(PyObject* o) {
  // The null test relies on the C API rule that a failed call has set an error. Functions that
  // return null without one need separate handling, as in next().
  if (!o) throw_current();
  return Ref::steal(o);
}
inline Ref borrowed(PyObject* o) { return Ref::borrow(o); }
inline void check(int rc) {
  // Only negative results are failures; 0 and positive answers pass.
  if (rc < 0) throw_current();
}

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref py_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }


// ---- conversions -----------------------------------------------------------
inline Ref to_py(const Ref& r) { return r; }
// Moving hands the reference on without touching the count; an empty Ref stays empty.
inline Ref to_py(Ref&& r) { return std::move(r); }
inline Ref to_py(PyObject* borrowed_obj) { return Ref::borrow(borrowed_obj); }
// A separate overload keeps a C++ bool from promoting to int, so true becomes True and not 1.
inline Ref to_py(bool b) { return py_bool(b); }
inline Ref to_py(int v) { return own(PyLong_FromLong(v)); }
inline Ref to_py(long v) { return own(PyLong_FromLong(v)); }
inline Ref to_py(long long v) { return own(PyLong_FromLongLong(v)); }
inline Ref to_py(unsigned long v) { return own(PyLong_FromUnsignedLong(v)); }
inline Ref to_py(unsigned long long v) { return own(PyLong_FromUnsignedLongLong(v)); }
inline Ref to_py(double v) { return own(PyFloat_FromDouble(v)); }
inline Ref to_py(std::string_view s) {
  // The explicit length keeps embedded null characters. The data must be valid UTF-8, otherwise
  // UnicodeDecodeError is thrown.
  return own(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// Without this overload a char pointer would convert to bool in preference to string_view, and "x"
// would become True. The pointer must not be null.
inline Ref to_py(const char* s) { return to_py(std::string_view(s)); }
inline Ref to_py(const std::string& s) { return to_py(std::string_view(s)); }
// Here nullptr means None, whereas constructing a Ref from nullptr gives an empty one.
inline Ref to_py(std::nullptr_t) { return none(); }

inline Ref str(std::string_view s) { return to_py(s); }
inline Ref bytes(std::string_view s) {
  return own(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// UTF-8 view of a str object (valid while the object lives).
std::string_view utf8(PyObject* s);
inline std::string_view utf8(const Ref& s) { return utf8(s.get()); }
// str(obj) / repr(obj) as Python objects and as C++ text.
inline Ref py_str(const Ref& o) { return own(PyObject_Str(o.get())); }
inline Ref py_repr(const Ref& o) { return own(PyObject_Repr(o.get())); }
std::string str_of(const Ref& o);
std::string repr_of(const Ref& o);

inline bool truthy(const Ref& o) {
  // -1 means that __bool__ or __len__ raised; it must be caught before the conversion to bool,
  // which would read it as true.
  int r = PyObject_IsTrue(o.get());
  if (r < 0) throw_current();
  return r != 0;
}
long long as_ll(const Ref& o);
double as_double(const Ref& o);

inline bool isinstance(const Ref& o, PyObject* cls) {
  int r = PyObject_IsInstance(o.get(), cls);
  if (r < 0) throw_current();
  return r != 0;
}
inline bool isinstance(const Ref& o, const Ref& cls) { return isinstance(o, cls.get()); }
inline bool issubclass(PyObject* c, PyObject* cls) {
  int r = PyObject_IsSubclass(c, cls);
  if (r < 0) throw_current();
  return r != 0;
}
// Rich comparison giving a C++ bool (op is Py_LT, Py_LE, ...).
inline bool compare(const Ref& a, const Ref& b, int op) {
  // Identical objects count as equal for Py_EQ without calling __eq__, so a NaN compared with
  // itself through the same object gives true.
  int r = PyObject_RichCompareBool(a.get(), b.get(), op);
  if (r < 0) throw_current();
  return r != 0;
}
inline Ref type_of(const Ref& o) { return Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o.get()))); }

// ---- containers ------------------------------------------------------------
inline Ref new_dict() { return own(PyDict_New()); }
// With n > 0 the slots start out null and must be filled before Python code sees the list;
// list_append would add after them.
inline Ref new_list(Py_ssize_t n = 0) { return own(PyList_New(n)); }
// PyDict_SetItem takes its own references to key and value, so the caller's stay owned by the
// caller. An unhashable key throws.
inline void dict_set(const Ref& d, PyObject* key, const Ref& v) { check(PyDict_SetItem(d.get(), key, v.get())); }
inline void dict_set(const Ref& d, Name key, const Ref& v) { check(PyDict_SetItem(d.get(), key.get(), v.get())); }
inline void dict_set(const Ref& d, const Ref& key, const Ref& v) { check(PyDict_SetItem(d.get(), key.get(), v.get())); }
// Empty Ref when missing.
Ref dict_get(const Ref& d, PyObject* key);
inline Ref dict_get(const Ref& d, Name key) { return dict_get(d, key.get()); }
inline Ref dict_get(const Ref& d, const Ref& key) { return dict_get(d, key.get()); }
inline void list_append(const Ref& l, const Ref& v) { check(PyList_Append(l.get(), v.get())); }
template <class... A>
Ref tuple(A&&... items) {
  // The fold runs left to right, so tuple("a", 1) fills slot 0 with 'a' and slot 1 with 1.
  // PyTuple_SET_ITEM steals, hence the release(). If a conversion throws midway, t frees the
  // partly filled tuple. Arguments must not be empty Refs, which would leave null slots.
  Ref t = own(PyTuple_New(sizeof...(A)));
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(t.get(), i++, to_py(std::forward<A>(items)).release())), ...);
  return t;
}
inline Ref list_of(std::initializer_list<Ref> items) {
  Ref l = own(PyList_New(0));
  for (const Ref& r : items) list_append(l, r);
  return l;
}
inline Ref list_to_tuple(const Ref& l) { return own(PySequence_Tuple(l.get())); }
// list(iterable)
inline Ref list_from(const Ref& iterable) { return own(PySequence_List(iterable.get())); }
inline Py_ssize_t len(const Ref& o) {
  Py_ssize_t n = PyObject_Length(o.get());
  if (n < 0) throw_current();
  return n;
}
// Next item of an iterator; empty Ref at the end.
inline Ref next(const Ref& it) {
  // PyIter_Next returns null both at the end and on failure; only PyErr_Occurred tells them apart.
  // Loops such as the one in lazy_dir stop on the empty Ref.
  PyObject* o = PyIter_Next(it.get());
  if (!o && PyErr_Occurred()) throw_current();
  return Ref::steal(o);
}
inline Ref iter(const Ref& o) { return own(PyObject_GetIter(o.get())); }

// ---- imports ---------------------------------------------------------------
Ref import(const char* name);
// `from module import name`: an attribute, or else the submodule of that name.
Ref import_attr(const char* module, const char* name);

inline Ref type_ref(PyTypeObject& t) { return Ref::borrow(reinterpret_cast<PyObject*>(&t)); }
// A builtin by name: builtin("int").
inline Ref builtin(const char* name) { return import_attr("builtins", name); }

// ---- inline members --------------------------------------------------------
inline Ref Ref::attr(PyObject* name) const { return own(PyObject_GetAttr(p_, name)); }
inline Ref Ref::attr_opt(PyObject* name) const {
  PyObject* out = nullptr;
  // A missing attribute gives 0 with out left null and no error set. Other exceptions, such as a
  // ValueError from a property, give -1 and are thrown.
  if (PyObject_GetOptionalAttr(p_, name, &out) < 0) throw_current();
  return Ref::steal(out);
}
inline void Ref::set_attr(PyObject* name, const Ref& v) const { check(PyObject_SetAttr(p_, name, v.get())); }
inline bool Ref::has_attr(PyObject* name) const {
  // Unlike PyObject_HasAttr, this variant reports errors other than AttributeError instead of
  // swallowing them.
  int r = PyObject_HasAttrWithError(p_, name);
  if (r < 0) throw_current();
  return r != 0;
}
inline Ref Ref::operator[](const Ref& key) const { return own(PyObject_GetItem(p_, key.get())); }
inline Ref Ref::operator[](Name key) const { return own(PyObject_GetItem(p_, key.get())); }
inline Ref Ref::operator[](Py_ssize_t index) const {
  // The index becomes a Python int and goes through ordinary subscription, so on a dict it is
  // looked up as a key, and -1 means the last item only where the object's own type treats it so.
  Ref i = own(PyLong_FromSsize_t(index));
  return own(PyObject_GetItem(p_, i.get()));
}

}  // namespace glue
