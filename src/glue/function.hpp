// A callable that behaves like a Python function.
//
// Vectorcall; binds as a method (types.MethodType) through __get__; has a
// __dict__, __name__, __qualname__, __module__, __doc__, __annotations__ and
// a declared __signature__; carries __isabstractmethod__ when abstract and
// the coroutine marker when async, so inspect.iscoroutinefunction is true.
// Arguments are bound from the declared signature with Python's rules and
// Python's TypeError texts.
#pragma once

#include <array>
#include <initializer_list>
#include <vector>

#include "coro.hpp"

namespace glue {

enum class ParamKind : uint8_t { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
  const char* name;
  ParamKind kind = ParamKind::PositionalOrKeyword;
  Ref def;  // empty: required
  Ref annotation;

  Param(const char* n) : name(n) {}  // NOLINT: a bare name is a required parameter
  Param(const char* n, Ref d) : name(n), def(std::move(d)) {}
  Param& annotate(Ref a) {
    annotation = std::move(a);
    return *this;
  }
};
inline Param with_kind(Param p, ParamKind k) {
  p.kind = k;
  return p;
}
inline Param kwonly(const char* n) { return with_kind(Param(n), ParamKind::KeywordOnly); }
inline Param kwonly(const char* n, Ref d) { return with_kind(Param(n, std::move(d)), ParamKind::KeywordOnly); }
inline Param posonly(const char* n) { return with_kind(Param(n), ParamKind::PositionalOnly); }
inline Param posonly(const char* n, Ref d) { return with_kind(Param(n, std::move(d)), ParamKind::PositionalOnly); }
inline Param varargs(const char* n) { return with_kind(Param(n), ParamKind::VarPositional); }
inline Param varkw(const char* n) { return with_kind(Param(n), ParamKind::VarKeyword); }
using Sig = std::vector<Param>;

using SyncBody = Ref (*)(Args&);
using AsyncBody = Co<Ref> (*)(Args&);

enum class FnKind : uint8_t { Sync, Async, Generator };

struct FnSpec {
  const char* name;
  Sig sig;
  FnKind kind = FnKind::Sync;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;  // also the body of a generator
  const char* doc = nullptr;
  bool abstract = false;
  // Without a declared signature, __signature__ is absent (inspect then
  // follows __wrapped__, as for functools.wraps wrappers).
  bool declared_signature = true;
  std::vector<Ref> cells;
  Ref return_annotation;
};

// Makes a function object. `globals` is the defining module's dict,
// `qualname` its qualified name; __module__ is globals["__name__"].
Ref make_function(FnSpec spec, const Ref& globals, const Ref& qualname);

// Arguments for await_call, already turned into Python objects.
struct CallArgs {
  static constexpr size_t kMax = 8;
  std::array<Ref, kMax> values;  // positional, then keyword values
  std::array<PyObject*, kMax + 1> stack{};  // vectorcall form of `values`, slot 0 free
  Ref kwnames;
  size_t n = 0, npos = 0;
};
template <class... A>
CallArgs pack_args(A&&... a) {
  static_assert(sizeof...(A) <= CallArgs::kMax, "await_call takes at most CallArgs::kMax arguments");
  CallArgs c;
  if constexpr (sizeof...(A) > 0) {
    detail::Packed<0, A...> p(std::forward<A>(a)...);
    for (size_t i = 0; i < p.n; ++i) {
      c.values[i] = std::move(p.keep[i]);
      c.stack[i + 1] = c.values[i].get();
    }
    c.kwnames = std::move(p.kwnames);
    c.n = p.n;
    c.npos = p.npos;
  }
  return c;
}
Co<Ref> await_call_packed(Ref f, CallArgs args);

// co_await await_call(f, x, KW("k", v)) awaits f(x, k=v). When f is a toolkit
// coroutine function its body runs directly as a child coroutine, with no
// Python coroutine object in between; anything else is called and awaited.
template <class... A>
Co<Ref> await_call(const Ref& f, A&&... a) {
  return await_call_packed(f, pack_args(std::forward<A>(a)...));
}

// Sets the class a function was defined in (for Args::owner / super()).
void set_owner(PyObject* fn, const Ref& owner);
bool is_function(PyObject* o);

// super(owner, self).<name> for the running method.
Ref super_attr(Args& a, PyObject* self, Name name);

}  // namespace glue
