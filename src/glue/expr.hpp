// Python expressions on Ref: operators, dict displays and str.format.
//
//   if (timeout <= 0) ...                 rich comparison, a C++ bool
//   Ref deadline = now + limit;           the number protocol (also str + str)
//   Ref options = dict_of({{"timeout", t}, {attr_key, v}});
//   Ref text = format("Download of {} exceeded timeout of {} seconds", path, t);
//
// Scalars (numbers, text) on either side are converted with to_py. Python's
// truth of a value is truthy(x); a Ref's own bool only says whether it is set.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "call.hpp"

namespace glue {

template <class T>
concept Scalar = (std::is_arithmetic_v<std::remove_cvref_t<T>> && !std::is_same_v<std::remove_cvref_t<T>, bool>) ||
                 (std::is_convertible_v<T, std::string_view> && !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>);

namespace detail {
inline Ref operand(const Ref& r) { return r; }
template <Scalar S>
Ref operand(const S& s) {
  return to_py(s);
}
inline Ref number(PyObject* r) { return own(r); }
}  // namespace detail

#define GLUE_COMPARISON(OP, CODE)                                                              \
  inline bool operator OP(const Ref& a, const Ref& b) { return compare(a, b, CODE); }         \
  template <Scalar S>                                                                          \
  bool operator OP(const Ref& a, const S& b) {                                                 \
    return compare(a, detail::operand(b), CODE);                                               \
  }                                                                                            \
  template <Scalar S>                                                                          \
  bool operator OP(const S& a, const Ref& b) {                                                 \
    return compare(detail::operand(a), b, CODE);                                               \
  }
GLUE_COMPARISON(==, Py_EQ)
GLUE_COMPARISON(!=, Py_NE)
GLUE_COMPARISON(<, Py_LT)
GLUE_COMPARISON(<=, Py_LE)
GLUE_COMPARISON(>, Py_GT)
GLUE_COMPARISON(>=, Py_GE)
#undef GLUE_COMPARISON

#define GLUE_BINARY(OP, FN, INPLACE)                                                         \
  inline Ref operator OP(const Ref& a, const Ref& b) { return own(FN(a.get(), b.get())); }   \
  template <Scalar S>                                                                        \
  Ref operator OP(const Ref& a, const S& b) {                                                \
    return own(FN(a.get(), detail::operand(b).get()));                                       \
  }                                                                                          \
  template <Scalar S>                                                                        \
  Ref operator OP(const S& a, const Ref& b) {                                                \
    return own(FN(detail::operand(a).get(), b.get()));                                       \
  }                                                                                          \
  inline Ref& operator OP##=(Ref & a, const Ref & b) {                                       \
    a = own(INPLACE(a.get(), b.get()));                                                      \
    return a;                                                                                \
  }                                                                                          \
  template <Scalar S>                                                                        \
  Ref& operator OP##=(Ref & a, const S & b) {                                                \
    a = own(INPLACE(a.get(), detail::operand(b).get()));                                     \
    return a;                                                                                \
  }
GLUE_BINARY(+, PyNumber_Add, PyNumber_InPlaceAdd)
GLUE_BINARY(-, PyNumber_Subtract, PyNumber_InPlaceSubtract)
GLUE_BINARY(*, PyNumber_Multiply, PyNumber_InPlaceMultiply)
GLUE_BINARY(/, PyNumber_TrueDivide, PyNumber_InPlaceTrueDivide)
GLUE_BINARY(%, PyNumber_Remainder, PyNumber_InPlaceRemainder)
GLUE_BINARY(|, PyNumber_Or, PyNumber_InPlaceOr)
GLUE_BINARY(&, PyNumber_And, PyNumber_InPlaceAnd)
#undef GLUE_BINARY

inline Ref operator-(const Ref& a) { return own(PyNumber_Negative(a.get())); }
// a // b
inline Ref floordiv(const Ref& a, const Ref& b) { return own(PyNumber_FloorDivide(a.get(), b.get())); }
// x in container
inline bool contains(const Ref& container, const Ref& x) {
  int r = PySequence_Contains(container.get(), x.get());
  if (r < 0) throw_current();
  return r != 0;
}

// One `key: value` of a dict display; the key is a name or any object.
struct Item {
  Ref key, value;
  template <class V>
  Item(Name k, V&& v) : key(Ref::borrow(k.get())), value(to_py(std::forward<V>(v))) {}  // NOLINT
  template <class V>
  Item(const Ref& k, V&& v) : key(k), value(to_py(std::forward<V>(v))) {}  // NOLINT
};
// {k1: v1, k2: v2, ...}
inline Ref dict_of(std::initializer_list<Item> items) {
  Ref d = new_dict();
  for (const Item& i : items) dict_set(d, i.key, i.value);
  return d;
}

// template.format(*args, **kwargs): Python's str.format, the one way text is
// built from values.
template <class... A>
Ref format(const Ref& tpl, A&&... args) {
  return call_method(tpl, "format", std::forward<A>(args)...);
}
template <class... A>
Ref format(Name tpl, A&&... args) {
  return call_method(Ref::borrow(tpl.get()), "format", std::forward<A>(args)...);
}

}  // namespace glue
