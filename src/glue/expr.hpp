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
#include <optional>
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

// The comparison `op` of two C++ values, with Python's result for numbers.
template <class X, class Y>
bool compare_values(X x, Y y, int op) {
  switch (op) {
    case Py_LT: return x < y;
    case Py_LE: return x <= y;
    case Py_EQ: return x == y;
    case Py_NE: return x != y;
    case Py_GT: return x > y;
    default: return x >= y;
  }
}
// a <op> b for a Python int or float `a` (exactly those types) and a C++
// integer `b`, computed in C; empty when Python must compare. Both compare
// exactly (b is small enough to be a double), NaN included.
template <std::signed_integral I>
std::optional<bool> compare_number(PyObject* a, I b, int op) {
  if (PyLong_CheckExact(a)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(a, &overflow);
    if (overflow) return compare_values(overflow, 0, op);  // beyond every long long, on the side of its sign
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return compare_values(v, static_cast<long long>(b), op);
  }
  constexpr long long exact = 1LL << 53;
  if (PyFloat_CheckExact(a) && b <= exact && b >= -exact)
    return compare_values(PyFloat_AS_DOUBLE(a), static_cast<double>(b), op);
  return std::nullopt;
}
// a <op> s and s <op> a for a scalar s; values other than the numbers above
// compare in Python, in the order written.
template <Scalar S>
bool compare_with_scalar(const Ref& a, const S& b, int op) {
  if constexpr (std::is_integral_v<S> && std::is_signed_v<S>) {
    if (std::optional<bool> r = compare_number(a.get(), b, op)) return *r;
  }
  return compare(a, operand(b), op);
}
// b <op> a is a <reflected op> b.
inline int reflected(int op) {
  switch (op) {
    case Py_LT: return Py_GT;
    case Py_LE: return Py_GE;
    case Py_GT: return Py_LT;
    case Py_GE: return Py_LE;
    default: return op;
  }
}
template <Scalar S>
bool compare_scalar_with(const S& b, const Ref& a, int op) {
  if constexpr (std::is_integral_v<S> && std::is_signed_v<S>) {
    if (std::optional<bool> r = compare_number(a.get(), b, reflected(op))) return *r;
  }
  return compare(operand(b), a, op);
}
}  // namespace detail

#define GLUE_COMPARISON(OP, CODE)                                                              \
  inline bool operator OP(const Ref& a, const Ref& b) { return compare(a, b, CODE); }         \
  template <Scalar S>                                                                          \
  bool operator OP(const Ref& a, const S& b) {                                                 \
    return detail::compare_with_scalar(a, b, CODE);                                            \
  }                                                                                            \
  template <Scalar S>                                                                          \
  bool operator OP(const S& a, const Ref& b) {                                                 \
    return detail::compare_scalar_with(a, b, CODE);                                            \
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
