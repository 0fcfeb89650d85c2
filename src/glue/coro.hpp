// C++20 coroutines that run as Python coroutines.
//
// Async logic is written as `Co<T>` coroutines. A Python-visible driver
// object (a real coroutine for asyncio: send/throw/close/__await__/am_send)
// runs the outermost one; inside it
//
//   co_await py_await(x)   awaits any Python awaitable: the driver forwards
//                          the loop's send/throw to x.__await__() and passes
//                          what it yields up to the loop untouched;
//   co_await child(...)    awaits another Co<T> directly, with no Python
//                          object in between.
//
// A child is started inline from the parent's await_suspend; when it finishes
// without suspending, the parent goes on without suspending either, so a long
// run of children that finish at once uses constant stack. When a child
// suspends on a Python awaitable, the driver resumes the innermost coroutine
// later and walks back up the chain as each one finishes (no symmetric
// transfer, so nothing depends on tail calls in unoptimised builds).
//
// Rules: never co_await inside a catch block (catch, store, leave, await,
// rethrow); keep Python references that live across an await where the
// driver's traverse reaches them (the arguments, Args::keep, keep).
#pragma once

#include <coroutine>
#include <exception>
#include <forward_list>
#include <memory>
#include <optional>
#include <type_traits>

#include "args.hpp"
#include "call.hpp"
#include "error.hpp"

namespace glue {

struct DriverState;

namespace detail {
// Coroutine frames come from per-thread free lists of a few size classes.
void* frame_alloc(size_t n);
void frame_free(void* p, size_t n) noexcept;
}  // namespace detail

struct PromiseBase {
  static void* operator new(size_t n) { return detail::frame_alloc(n); }
  static void operator delete(void* p, size_t n) noexcept { detail::frame_free(p, n); }

  DriverState* driver = nullptr;
  PromiseBase* parent = nullptr;  // the coroutine awaiting this one
  std::coroutine_handle<> self;
  std::exception_ptr error;
  std::forward_list<Ref> kept;  // see keep()

  PromiseBase() = default;
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;
  ~PromiseBase() {
    if (!kept.empty()) release_kept();
  }
  // A new slot of this frame, seen by the driver's traverse.
  Ref& keep(Ref r);
  void release_kept() noexcept;

  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  // co_yield inside a generator body; see make_generator.
  struct YieldAwaiter {
    Ref value;
    Ref sent;
    Ref thrown;
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
      suspend_for_yield(&h.promise(), this);
    }
    Ref await_resume() {
      if (thrown) throw_exc(std::move(thrown));
      return std::move(sent);
    }
  };
  YieldAwaiter yield_value(Ref v) noexcept { return YieldAwaiter{std::move(v), {}, {}}; }

  static void suspend_for_yield(PromiseBase* p, YieldAwaiter* y) noexcept;
};

// Runs a started-but-not-finished coroutine chain from `p` until it either
// finishes or suspends on Python (defined in coro.cpp).
void run_inline(PromiseBase* p) noexcept;

template <class T>
class Co;

namespace detail {
template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  void return_value(T v) noexcept(std::is_nothrow_move_constructible_v<T>) { value.emplace(std::move(v)); }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
struct VoidPromise : PromiseBase {
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};
template <class T>
using PromiseFor = std::conditional_t<std::is_void_v<T>, VoidPromise, ValuePromise<T>>;
}  // namespace detail

template <class T = Ref>
class [[nodiscard]] Co {
 public:
  struct promise_type : detail::PromiseFor<T> {
    Co get_return_object() noexcept {
      auto h = std::coroutine_handle<promise_type>::from_promise(*this);
      this->self = h;
      return Co(h);
    }
  };
  using handle = std::coroutine_handle<promise_type>;

  Co() noexcept = default;
  explicit Co(handle h) noexcept : h_(h) {}
  Co(Co&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Co& operator=(Co&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Co(const Co&) = delete;
  Co& operator=(const Co&) = delete;
  ~Co() {
    if (h_) h_.destroy();
  }

  // Awaiting a child directly.
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> parent) noexcept {
    promise_type& cp = h_.promise();
    cp.driver = parent.promise().driver;
    cp.parent = &parent.promise();
    run_inline(&cp);
    return !h_.done();
  }
  decltype(auto) await_resume() { return h_.promise().take(); }

  explicit operator bool() const noexcept { return static_cast<bool>(h_); }
  handle get() const noexcept { return h_; }
  PromiseBase* promise() const noexcept { return &h_.promise(); }
  handle release() noexcept { return std::exchange(h_, nullptr); }

 private:
  handle h_;
};

// ---- awaiting Python awaitables --------------------------------------------

// obj.__await__() with Python's checks (or obj itself for native coroutines).
Ref awaitable_iter(const Ref& obj);

struct PyAwaiter {
  Ref obj;
  Ref result;
  Ref error;  // the exception, when the awaitable raised

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    return start(&h.promise());
  }
  Ref await_resume();

  bool start(PromiseBase* p) noexcept;  // false: finished at once
};

inline PyAwaiter py_await(Ref awaitable) { return PyAwaiter{std::move(awaitable), {}, {}}; }

// ---- the driver --------------------------------------------------------------

// Python type of the driver objects (a coroutine, or a generator for
// make_generator). Registered with collections.abc.Coroutine / Generator when
// the toolkit is initialised.
extern PyTypeObject CoroutineType;
extern PyTypeObject GeneratorType;

// Wraps a C++ coroutine as a Python coroutine object.
Ref make_coroutine(Co<Ref> co, Ref name, Ref qualname);

// A driver that owns the arguments of its coroutine (traversed by the garbage
// collector): make it, bind into `args`, then give it its coroutine. As a
// generator, values come from co_yield and the return value becomes
// StopIteration's value.
struct NewDriver {
  Ref obj;
  Args* args;
};
NewDriver new_driver(bool generator, const Ref& name, const Ref& qualname, PyObject* fn, size_t nparams);
void set_driver_coroutine(const Ref& driver, Co<Ref> co);

// `co_await this_promise()` gives the running coroutine's own promise.
struct ThisPromise {
  PromiseBase* p = nullptr;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    p = &h.promise();
    return false;
  }
  PromiseBase* await_resume() const noexcept { return p; }
};
inline ThisPromise this_promise() { return {}; }

// `Ref& x = co_await keep(value);` keeps a local of a coroutine that has no
// Args (a plain C++ child) in its own frame: the slot stays where it is, the
// garbage collector's traverse of the coroutine reaches it, and it is released
// with the frame. `co_await keep()` gives an empty slot to assign later. In a
// function body, or a lambda that runs inside one, Args::keep does the same
// for the whole call.
struct [[nodiscard]] KeepInFrame : ThisPromise {
  Ref value;
  Ref& await_resume() { return p->keep(std::move(value)); }
};
inline KeepInFrame keep(Ref value = {}) { return KeepInFrame{{}, std::move(value)}; }

// Keeps the arguments of a call made directly inside a driver's chain (not
// through a Python coroutine object) visible to the garbage collector for as
// long as it runs.
class ArgsOnDriver {
 public:
  ArgsOnDriver(PromiseBase* p, Args* a);
  ~ArgsOnDriver();
  ArgsOnDriver(const ArgsOnDriver&) = delete;
  ArgsOnDriver& operator=(const ArgsOnDriver&) = delete;

 private:
  DriverState* d_;
  Args* a_;
};

// A reference kept in a coroutine frame across awaits, visible to the
// garbage collector through the driver for as long as the frame holds it:
//   Held client(co_await this_promise(), make_client());
// Without a driver (outside a coroutine) it is a plain reference.
void track(DriverState* d, const Ref* r);
void untrack(DriverState* d, const Ref* r) noexcept;

class Held {
 public:
  Held() noexcept = default;
  explicit Held(PromiseBase* p, Ref r = {}) : ref(std::move(r)), d_(p ? p->driver : nullptr) {
    if (d_) track(d_, &ref);
  }
  Held(Held&& o) : ref(std::move(o.ref)), d_(o.d_) {
    if (d_) track(d_, &ref);
  }
  Held& operator=(Held&& o) {
    ref = std::move(o.ref);
    if (!d_ && o.d_) track(d_ = o.d_, &ref);
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (d_) untrack(d_, &ref);
  }
  // Attaches to the driver of `p` when not attached yet.
  void attach(PromiseBase* p) {
    if (!d_ && p && p->driver) track(d_ = p->driver, &ref);
  }

  Ref ref;

 private:
  DriverState* d_ = nullptr;
};

// Wrap a Co<void>/Co<T> as Co<Ref> for make_coroutine.
template <class T>
Co<Ref> as_ref(Co<T> c) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(c);
    co_return none();
  } else {
    co_return to_py(co_await std::move(c));
  }
}

// How many driver objects the process has made (a diagnostic for tests).
long long drivers_made();

// Registers the driver types; called once by every module's init.
void init_coroutines();

}  // namespace glue
