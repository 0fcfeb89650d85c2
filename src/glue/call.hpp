// Calling Python from C++: call(f, a, b, kw("timeout", t)) is f(a, b, timeout=t).
#pragma once

#include <array>
#include <initializer_list>
#include <type_traits>

#include "error.hpp"

namespace glue {

// A keyword argument: kw("timeout", t).
struct Kw {
  PyObject* name;  // a str, borrowed from the Name table or from `owner`
  Ref value;
  Ref owner;
};
template <class V>
Kw kw(Name name, V&& v) {
  return Kw{name.get(), to_py(std::forward<V>(v)), {}};
}
// A keyword whose name is computed at run time.
template <class V>
Kw kw(const Ref& name, V&& v) {
  return Kw{name.get(), to_py(std::forward<V>(v)), name};
}

namespace detail {
template <class T>
inline constexpr bool is_kw_v = std::is_same_v<std::remove_cvref_t<T>, Kw>;

// A vectorcall argument vector: `Lead` leading slots (the self of a method
// call), then the positional values, then the keyword values with their names.
template <size_t Lead, class... A>
struct Packed {
  static constexpr size_t n = sizeof...(A);
  static constexpr size_t nkw = (0 + ... + (is_kw_v<A> ? 1 : 0));
  static constexpr size_t npos = n - nkw;

  std::array<Ref, Lead + n> keep;
  std::array<PyObject*, Lead + n + 1> stack;  // slot 0 is free for PY_VECTORCALL_ARGUMENTS_OFFSET
  Ref kwnames;

  explicit Packed(A&&... a) {
    if constexpr (nkw > 0) kwnames = own(PyTuple_New(nkw));
    size_t pos = Lead, k = 0;
    auto place = [&](auto&& x) {
      using X = decltype(x);
      if constexpr (is_kw_v<X>) {
        PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(k), Py_NewRef(x.name));
        keep[Lead + npos + k++] = x.value;
      } else {
        keep[pos++] = to_py(std::forward<X>(x));
      }
    };
    (place(std::forward<A>(a)), ...);
    (void)place;
  }
  PyObject* const* args() {
    stack[0] = nullptr;
    for (size_t i = 0; i < Lead + n; ++i) stack[i + 1] = keep[i].get();
    return stack.data() + 1;
  }
  size_t nargsf() const { return (Lead + npos) | PY_VECTORCALL_ARGUMENTS_OFFSET; }
};
}  // namespace detail

// f(*positional, **keywords); keyword arguments must come after positional ones.
template <class... A>
Ref call(PyObject* f, A&&... a) {
  if constexpr (sizeof...(A) == 0) {
    return own(PyObject_CallNoArgs(f));
  } else {
    detail::Packed<0, A...> p(std::forward<A>(a)...);
    return own(PyObject_Vectorcall(f, p.args(), p.nargsf(), p.kwnames.get()));
  }
}
template <class... A>
Ref call(const Ref& f, A&&... a) {
  return call(f.get(), std::forward<A>(a)...);
}

// obj.name(*args, **kwargs) through the method-call fast path.
template <class... A>
Ref call_method(const Ref& obj, PyObject* name, A&&... a) {
  detail::Packed<1, A...> p(std::forward<A>(a)...);
  p.keep[0] = obj;
  PyObject* const* args = p.args();
  return own(PyObject_VectorcallMethod(name, const_cast<PyObject**>(args), p.nargsf(), p.kwnames.get()));
}
template <class... A>
Ref call_method(const Ref& obj, Name name, A&&... a) {
  return call_method(obj, name.get(), std::forward<A>(a)...);
}
template <class... A>
Ref call_method(const Ref& obj, const Ref& name, A&&... a) {
  return call_method(obj, name.get(), std::forward<A>(a)...);
}

// f(*args, **kwargs) from a tuple and an optional dict.
inline Ref call_star(const Ref& f, const Ref& args, const Ref& kwargs = Ref()) {
  return own(PyObject_Call(f.get(), args.get(), kwargs.get()));
}

// f(*args, **m1, **m2, ...) with Python's checks and TypeError texts: a key
// in two mappings is "<module>.<qualname>() got multiple values for keyword
// argument 'key'", a value that is not a mapping "... argument after ** must
// be a mapping, not <type>". An empty `args` is no positional argument.
Ref call_spread(const Ref& f, const Ref& args, std::initializer_list<Ref> mappings);

// How a message of Python's names a callable: "module.qualname()", or
// "qualname()" for a builtin or without a module, or str(f) without a
// __qualname__.
Ref function_str(const Ref& f);

template <class... A>
Ref Ref::operator()(A&&... a) const {
  return call(p_, std::forward<A>(a)...);
}

}  // namespace glue
