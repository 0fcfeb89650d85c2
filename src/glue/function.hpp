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
#include <source_location>
#include <type_traits>
#include <utility>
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

enum class FnKind : uint8_t { Sync, Async, Generator };

namespace detail {
template <class P>
inline constexpr bool is_param_v = std::is_same_v<P, Ref&> || std::is_same_v<P, const Ref&>;
template <class T>
inline constexpr bool is_co_v = false;
template <class T>
inline constexpr bool is_co_v<Co<T>> = true;

template <class R, class... P, size_t... I>
R apply(R (*f)(Args&, P...), Args& a, std::index_sequence<I...>) {
  return f(a, a[I]...);
}
template <class R, class... P>
Ref run_sync(void (*raw)(), Args& a) {
  auto f = reinterpret_cast<R (*)(Args&, P...)>(raw);
  if constexpr (std::is_void_v<R>) {
    apply(f, a, std::index_sequence_for<P...>{});
    return none();
  } else {
    return to_py(apply(f, a, std::index_sequence_for<P...>{}));
  }
}
template <class R, class... P>
Co<Ref> run_async(void (*raw)(), Args& a) {
  auto f = reinterpret_cast<R (*)(Args&, P...)>(raw);
  if constexpr (std::is_same_v<R, Co<Ref>>)
    return apply(f, a, std::index_sequence_for<P...>{});
  else
    return as_ref(apply(f, a, std::index_sequence_for<P...>{}));
}
}  // namespace detail

// What a call of a function runs: a C++ function `R f(Args&, Ref&...)`.
// With typed parameters, each Ref& is the slot of one declared parameter, in
// declaration order, and their number must match the signature (checked when
// the function is made, that is when its module loads). With `Args&` alone
// the body reads its arguments by name or position. R is Ref (or anything
// to_py takes) or void for a plain function, Co<Ref> or Co<void> (Co<T>) for
// a coroutine function.
struct Body {
  FnKind kind = FnKind::Sync;
  int arity = -1;  // typed parameters; -1 for the `Args&` form
  void (*raw)() = nullptr;
  Ref (*run_sync)(void (*)(), Args&) = nullptr;
  Co<Ref> (*run_async)(void (*)(), Args&) = nullptr;

  Body() = default;
  template <class R, class... P>
  Body(R (*f)(Args&, P...)) : raw(reinterpret_cast<void (*)()>(f)) {  // NOLINT: bodies convert implicitly
    static_assert((detail::is_param_v<P> && ...), "typed parameters are Ref& or const Ref&");
    arity = sizeof...(P) == 0 ? -1 : static_cast<int>(sizeof...(P));
    if constexpr (detail::is_co_v<R>) {
      kind = FnKind::Async;
      run_async = detail::run_async<R, P...>;
    } else {
      run_sync = detail::run_sync<R, P...>;
    }
  }
  explicit operator bool() const noexcept { return raw != nullptr; }
};

// A generator function's body: `Co<Ref> f(Args&, Ref&...)` with co_yield.
template <class... P>
Body generator(Co<Ref> (*f)(Args&, P...)) {
  Body b(f);
  b.kind = FnKind::Generator;
  return b;
}

// The body of an abstract member declared without one: it raises a bare
// NotImplementedError() (when awaited, for a coroutine function).
Body not_implemented(FnKind kind);

struct FunctionDef {
  const char* name;
  Sig sig;
  Body body;
  const char* doc = nullptr;
  bool abstract = false;
  // Without a declared signature, __signature__ is absent (inspect then
  // follows __wrapped__, as for functools.wraps wrappers).
  bool declared_signature = true;
  std::vector<Ref> cells;  // values captured when the function is made (Args::cell)
  Ref return_annotation;
  // Where it is defined: an error leaving the body gets a traceback entry
  // naming the function's qualified name at this file and line.
  std::source_location where = std::source_location::current();
  bool traceback_entry = true;
};

// Makes a function object. `globals` is the defining module's dict,
// `qualname` its qualified name; __module__ is globals["__name__"].
Ref make_function(FunctionDef def, const Ref& globals, const Ref& qualname);

// A function nested in the running one (a `def` inside a body): made with its
// module's globals, `cells` as its closure (Args::cell), and the qualified
// name "<the running function's>.<locals>.<name>" unless one is given.
//   Ref forward = closure(a, "forward", {"message"}, forward_line, {callback});
Ref closure(Args& a, FunctionDef def, const char* qualname = nullptr);
inline Ref closure(Args& a, const char* name, Sig sig, Body body, std::vector<Ref> cells = {},
                   std::source_location where = std::source_location::current()) {
  FunctionDef def{name, std::move(sig), body};
  def.cells = std::move(cells);
  def.where = where;
  return closure(a, std::move(def));
}

// co_await await_call(f, x, kw("k", v)) awaits f(x, k=v). When f is a toolkit
// coroutine function (of any module) its body runs directly as a child
// coroutine, bound from the arguments with no Python call, tuple or
// coroutine object in between; anything else is called and awaited.
class [[nodiscard]] AwaitCall {
 public:
  static constexpr size_t kMax = 8;

  template <class... A>
  explicit AwaitCall(const Ref& f, A&&... a) : AwaitCall(std::in_place, f, nullptr, std::forward<A>(a)...) {}
  // obj.method(...): the attribute is looked up when the await starts, so that
  // an error of the lookup, like one of the call, comes out of the await.
  template <class... A>
  AwaitCall(std::in_place_t, const Ref& obj, PyObject* method, A&&... a) : f_(obj), method_(method) {
    static_assert(sizeof...(A) <= kMax, "await_call takes at most AwaitCall::kMax arguments");
    size_t pos = 0, k = 0;
    constexpr size_t npos = (0 + ... + (detail::is_kw_v<A> ? 0 : 1));
    auto place = [&](auto&& x) {
      if constexpr (detail::is_kw_v<decltype(x)>) {
        names_[k] = Ref::borrow(x.name);
        values_[npos + k++] = std::move(x.value);
      } else {
        values_[pos++] = to_py(std::forward<decltype(x)>(x));
      }
    };
    (place(std::forward<A>(a)), ...);
    (void)place;
    npos_ = npos;
    nkw_ = k;
  }
  AwaitCall(const AwaitCall&) = delete;
  AwaitCall& operator=(const AwaitCall&) = delete;

  // f(*args, **kwargs), called when the await starts.
  AwaitCall(std::in_place_t, const Ref& f, const Ref& args, const Ref& kwargs)
      : f_(f), method_(nullptr), star_args_(args), star_kwargs_(kwargs) {}

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    return start(&h.promise());
  }
  Ref await_resume();

 private:
  bool start(PromiseBase* parent) noexcept;

  Ref f_;
  PyObject* method_;              // a method name of f_, or null
  std::array<Ref, kMax> values_;  // positional, then keyword values
  std::array<Ref, kMax> names_;   // the keywords' names
  size_t npos_ = 0, nkw_ = 0;
  Ref star_args_, star_kwargs_;
  Ref error_;
  // A direct child: its bound arguments (seen by the collector through the
  // driver), then its frame, destroyed first.
  std::optional<Args> args_;
  std::optional<ArgsOnDriver> visible_;
  Co<Ref> child_;
  PyAwaiter awaited_{};  // anything else
};
template <class... A>
AwaitCall await_call(const Ref& f, A&&... a) {
  return AwaitCall(f, std::forward<A>(a)...);
}
// co_await await_call_star(f, args, kwargs) awaits f(*args, **kwargs).
inline AwaitCall await_call_star(const Ref& f, const Ref& args, const Ref& kwargs = Ref()) {
  return AwaitCall(std::in_place, f, args, kwargs);
}
// co_await await_method(obj, "name", ...) awaits obj.name(...); like await_call,
// every error of the lookup, the call or the await comes out of the await.
template <class... A>
AwaitCall await_method(const Ref& obj, Name method, A&&... a) {
  return AwaitCall(std::in_place, obj, method.get(), std::forward<A>(a)...);
}

// Whether `f` is the toolkit function made from `body`, so that a caller of
// the same module may run the body directly instead of calling f (a module
// global that a test replaced is not, and is called as usual).
bool made_from(const Ref& f, const Body& body);

// Adds the traceback entry of the toolkit function `fn` to `exc`, which
// leaves its body (done by the toolkit on the error path).
void add_function_entry(PyObject* fn, const Ref& exc) noexcept;

// Sets the class a function was defined in (for Args::owner / super()).
void set_owner(PyObject* fn, const Ref& owner);
bool is_function(PyObject* o);

// super(owner, self).<name> for the running method: super_attr(a, self, "__init__").
Ref super_attr(Args& a, PyObject* self, Name name);
inline Ref super_attr(Args& a, const Ref& self, Name name) { return super_attr(a, self.get(), name); }

}  // namespace glue
