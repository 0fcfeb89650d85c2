// Python statements that C++ cannot spell directly.
//
//   auto r = co_await capture([&]() -> Co<Ref> {   try:
//     ... co_await ...; co_return value;              ...   (the lambda is the try body)
//   });                                             except BaseException as e:
//   if (r.failed()) { co_await rollback(); r.raise(); }    (the await is outside any handler)
//   if (r.caught()) log(r.error());             except Exception as e: log(e)
//   r.raise_from(StartError(...));              raise StartError(...) from e
//   { Handling h(r.error()); ... }              code that Python runs inside the except block:
//                                               errors raised there get r.error() as context
//                                               (never across an await)
//   co_await async_with(cm, [&](const Ref& v) -> Co<Ref> { ... });     async with cm as v:
//   while (Ref item = co_await anext(it)) { ... }                       async for item in it:
//   with_(cm, [&](const Ref& v) { ... });                               with cm as v:
//   co_await with_(cm, [&](const Ref& v) -> Co<Ref> { ... });           with cm as v: (awaits inside)
//   finally_([&] { ... }, [&] { clean_up(); });                         try: ... finally: ...
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <variant>

#include "function.hpp"

namespace glue {

// The outcome of a guarded part: its value, or the exception it raised (any
// BaseException, cancellations included). The exception stays visible to the
// garbage collector while the outcome lives in a coroutine frame.
template <class T = Ref>
class [[nodiscard]] Outcome {
 public:
  explicit Outcome(PromiseBase* p = nullptr) : p_(p) {}

  bool ok() const noexcept { return !error_.ref; }
  bool failed() const noexcept { return !ok(); }
  // The exception object (empty when ok).
  const Ref& error() const noexcept { return error_.ref; }
  // Whether `except types:` catches the error (see exception_matches); false
  // when the part finished, as an except clause is not looked at then.
  bool is(PyObject* types) const { return failed() && exception_matches(error_.ref.get(), types); }
  bool is(const Ref& type) const { return is(type.get()); }
  // An ordinary error: the Exception family (not a cancellation or an exit).
  bool is_error() const noexcept { return is(PyExc_Exception); }
  bool cancelled() const noexcept {
    PyObject* t = cancelled_error_type();
    return t && is(t);
  }
  // `raise e`: the same exception object again.
  [[noreturn]] void raise() const { throw_exc(error_.ref); }
  // `except Exception`: true when the part raised an ordinary error, which the
  // caller handles; a cancellation or an interpreter exit is raised again;
  // false when the part finished.
  bool caught() const {
    if (ok()) return false;
    if (!is_error()) raise();
    return true;
  }
  // Inside `except ... as e` for the captured exception: `raise exc from e`
  // (its cause and its context) and `raise exc` (its context).
  [[noreturn]] void raise_from(Ref exc, std::source_location loc = std::source_location::current()) const {
    Handling handling(error_.ref);
    glue::raise_from(std::move(exc), error_.ref, loc);
  }
  [[noreturn]] void raise_instead(Ref exc, std::source_location loc = std::source_location::current()) const {
    Handling handling(error_.ref);
    glue::raise(std::move(exc), loc);
  }

  // The value, or the exception raised again.
  T take() {
    if (failed()) raise();
    if constexpr (std::is_same_v<T, Ref>)
      return std::move(value_.ref);
    else if constexpr (!std::is_void_v<T>)
      return std::move(*value_);
  }

  // What is set is made visible to the collector through the driver.
  void set_error(Ref e) {
    error_.attach(p_);
    error_.ref = std::move(e);
  }
  template <class V>
  void set_value(V&& v) {
    if constexpr (std::is_same_v<T, Ref>) {
      value_.attach(p_);
      value_.ref = std::forward<V>(v);
    } else {
      value_.emplace(std::forward<V>(v));
    }
  }

 private:
  using Value = std::conditional_t<std::is_same_v<T, Ref>, Held,
                                   std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>>>;
  PromiseBase* p_;
  Held error_;
  Value value_;
};

namespace detail {
template <class A>
struct result_of_await {
  using type = decltype(std::declval<A&>().await_resume());
};
// A callable that makes a coroutine: a coroutine lambda `[&]() -> Co<Ref> {...}`.
template <class F>
concept makes_co = std::invocable<F&> && is_co_v<std::remove_cvref_t<std::invoke_result_t<F&>>>;
template <class F, class V>
concept makes_co_of = std::invocable<F&, V> && is_co_v<std::remove_cvref_t<std::invoke_result_t<F&, V>>>;
// GCC 12 copies a lambda (or braced aggregate) temporary of a co_await
// statement bitwise and destroys both copies: such a lambda may hold only
// references ([&]), which have nothing to destroy. A named lambda is safe.
template <class F>
constexpr void check_temporary_lambda() {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                "a lambda written in a co_await statement must capture by reference only ([&]): GCC 12 "
                "destroys a by-value capture twice");
}
}  // namespace detail

// co_await capture(x) awaits x (a Co<T> child, a py_await, an await_call, or
// a coroutine lambda run as a child) and gives its Outcome instead of
// throwing.
template <class A>
struct Capture {
  using T = std::remove_cvref_t<typename detail::result_of_await<A>::type>;
  A inner;
  PromiseBase* p = nullptr;

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    p = &h.promise();
    return inner.await_suspend(h);
  }
  Outcome<T> await_resume() {
    Outcome<T> o(p);
    try {
      if constexpr (std::is_void_v<T>)
        inner.await_resume();
      else
        o.set_value(inner.await_resume());
    } catch (BaseError& e) {
      o.set_error(e.exc);
    }
    return o;
  }
};
template <class T>
Capture<Co<T>> capture(Co<T> child) {
  return {std::move(child)};
}
// The call lives in the same full expression as the capture.
inline Capture<AwaitCall&> capture(AwaitCall&& call) { return {call}; }

namespace detail {
// Awaits make(), with `make` (a copy of the caller's lambda) kept in this
// coroutine's frame until that coroutine finishes: a coroutine lambda reads
// its captures through the lambda object. An error of the call itself is
// this coroutine's.
template <class F>
auto run_made(F make) -> std::remove_cvref_t<std::invoke_result_t<F&>> {
  if constexpr (std::is_void_v<decltype(make().await_resume())>)
    co_await make();
  else
    co_return co_await make();
}
template <class F>
Co<Ref> await_made(F make) {
  co_return co_await py_await(make());
}
}  // namespace detail

// try: <the lambda's body> — with the lambda's references to the enclosing
// frame's locals valid throughout:
//   auto r = co_await capture([&]() -> Co<Ref> { ...; co_return value; });
// The awaits inside the lambda are in no catch block; what the caller does
// with the outcome (awaits included) runs after it, outside any handler.
template <class F>
  requires detail::makes_co<F>
auto capture(F&& make) {
  detail::check_temporary_lambda<F>();
  return capture(detail::run_made(std::decay_t<F>(std::forward<F>(make))));
}

// co_await awaited([&] { return make_awaitable(); }): the awaitable is made
// when the await starts, so a failure to make it is the awaited step's own
// (for capture) — where await_call, await_method and await_call_star do not fit.
template <class F>
Co<Ref> awaited(F&& make) {
  detail::check_temporary_lambda<F>();
  return detail::await_made(std::decay_t<F>(std::forward<F>(make)));
}
inline Capture<PyAwaiter> capture(PyAwaiter awaiter) { return {std::move(awaiter)}; }

// ---- async with ----------------------------------------------------------------

// The state of one `async with` between its enter and its exit.
struct AsyncWith {
  Held cm, exit;
};
// type(cm).__aexit__ looked up, then `await type(cm).__aenter__(cm)`.
Co<Ref> async_enter(AsyncWith& w, const Ref& cm);
// `await __aexit__(...)` with the body's exception (empty: it finished);
// true when the exit suppressed the exception.
Co<bool> async_exit(AsyncWith& w, const Ref& error);

// async with cm as value: return await body(value). A suppressed exception
// gives an empty result.
template <class F>
auto async_with(const Ref& cm, F&& body) -> decltype(body(Ref())) {
  detail::check_temporary_lambda<F>();
  using R = decltype(std::declval<decltype(body(Ref()))&>().await_resume());
  AsyncWith w;
  Held value(co_await this_promise(), co_await async_enter(w, cm));
  auto outcome = co_await capture(body(value.ref));
  bool suppressed = co_await async_exit(w, outcome.error());
  if (outcome.failed() && !suppressed) outcome.raise();
  if constexpr (std::is_void_v<R>)
    co_return;
  else
    co_return outcome.failed() ? R{} : outcome.take();
}

// ---- async for -------------------------------------------------------------------

// aiter(obj)
Ref aiter(const Ref& obj);
// await anext(it), empty at the end (StopAsyncIteration).
Co<Ref> anext(const Ref& it);

// ---- with / finally ----------------------------------------------------------------

struct With {
  Held cm, exit;
};
// type(cm).__exit__ looked up, then type(cm).__enter__(cm). Inside a
// coroutine that suspends between enter and exit, pass its promise so the
// collector sees what the statement holds.
Ref with_enter(With& w, const Ref& cm, PromiseBase* p = nullptr);
// __exit__ with the exception being handled (empty: the body finished);
// true when it suppressed the exception.
bool with_exit(With& w, const Ref& error);

// with cm as value: return body(value). A suppressed exception gives an
// empty result.
template <class F>
  requires(!detail::makes_co_of<F, Ref&>)
auto with_(const Ref& cm, F&& body) -> decltype(body(Ref())) {
  using R = decltype(body(Ref()));
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  With w;
  Ref value = with_enter(w, cm);
  Slot result{};
  try {
    if constexpr (std::is_void_v<R>)
      body(value);
    else
      result.emplace(body(value));
  } catch (BaseError& e) {
    if (!with_exit(w, e.exc)) throw;
    if constexpr (std::is_void_v<R>)
      return;
    else
      return R{};
  }
  with_exit(w, Ref());
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// with cm as value: return await body(value), in a coroutine, where the body
// awaits (or, in a generator, yields). A suppressed exception gives an empty
// result. The value is held for the collector; take it as `const Ref&`.
template <class F>
  requires detail::makes_co_of<F, Ref&>
auto with_(const Ref& cm, F&& body) -> std::remove_cvref_t<std::invoke_result_t<F&, Ref&>> {
  detail::check_temporary_lambda<F>();
  using R = std::remove_cvref_t<decltype(std::declval<std::invoke_result_t<F&, Ref&>&>().await_resume())>;
  With w;
  PromiseBase* p = co_await this_promise();
  Held value(p, with_enter(w, cm, p));
  auto outcome = co_await capture(body(value.ref));
  bool suppressed = with_exit(w, outcome.error());
  if (outcome.failed() && !suppressed) outcome.raise();
  if constexpr (std::is_void_v<R>)
    co_return;
  else
    co_return outcome.failed() ? R{} : outcome.take();
}

// try: return body() finally: cleanup(). An error of the clean-up replaces the
// body's, with the body's as its __context__, as in Python.
template <class B, class C>
auto finally_(B&& body, C&& cleanup) -> decltype(body()) {
  using R = decltype(body());
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  try {
    if constexpr (std::is_void_v<R>)
      body();
    else
      result.emplace(body());
  } catch (BaseError& e) {
    Handling handling(e.exc);
    cleanup();
    throw;
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace glue
