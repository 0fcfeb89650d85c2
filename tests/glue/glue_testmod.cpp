// Test-only module: small C++ functions, coroutines and classes written with
// the toolkit, so that tests can check their Python behaviour.
#include <cstdint>
#include <optional>

#include "glue/glue.hpp"

using namespace glue;

namespace {

Ref asyncio_attr(Args& a, Name name) { return a.global("asyncio").attr(name); }

// ---- coroutines -----------------------------------------------------------------

Co<Ref> sleep_loop(Args& a) {
  long long n = as_ll(a[0]);
  // An n of zero or less skips the loop, so the coroutine finishes without suspending. A delay of
  // 0 still gives control to the event loop once per round.
  for (long long i = 0; i < n; ++i) co_await py_await(call(asyncio_attr(a, "sleep"), a[1]));
  co_return a[2];
}

Co<Ref> catch_timeout(Args& a) {
  bool caught = false;
  try {
    // wait_for cancels the ten-second sleep once the delay in a[0] has passed, so a short delay
    // ends in a TimeoutError.
    co_await py_await(call(asyncio_attr(a, "wait_for"), call(asyncio_attr(a, "sleep"), 10), a[0]));
  } catch (Error& e) {
    // Any other error goes on to the caller, so "not caught" can only mean that the sleep ran to
    // its end.
    if (!e.is(PyExc_TimeoutError)) throw;
    caught = true;
  }
  co_return str(caught ? "caught" : "not caught");
}

Co<long long> add_one(long long x) { co_return x + 1; }

Co<void> fail_with(const char* msg) {
  raise(PyExc_ValueError, msg);
  // Not reached, but the keyword is what makes this function a coroutine, so the error comes out
  // where the caller awaits it.
  co_return;
}

// sleep is taken by value, so the coroutine frame owns a reference that stays valid across the
// suspension.
Co<long long> sleeping_child(Ref sleep, long long x) {
  co_await py_await(call(sleep, 0));
  co_return x * 10;
}

// Mixes children that finish at once, one that suspends and one that fails. An x of 1 becomes 2,
// then 3, then 30, and the result is (30, "child failed").
Co<Ref> chain(Args& a) {
  long long v = co_await add_one(as_ll(a[0]));
  v = co_await add_one(v);
  v = co_await sleeping_child(asyncio_attr(a, "sleep"), v);
  std::string err;
  try {
    co_await fail_with("child failed");
  } catch (Error& e) {
    // The text is copied out because e does not outlive the handler.
    err = e.message();
  }
  co_return tuple(v, err);
}

Co<Ref> propagate(Args&) {
  // There is no handler here, so the child's error has to pass through this frame and the
  // co_return below is not reached.
  co_await fail_with("propagated");
  co_return none();
}

// Stack use across many awaits of children that finish at once (and, with
// `every`, of children that suspend on Python now and then).
uintptr_t stack_lo, stack_hi;
// Widens the range from stack_lo to stack_hi so that it includes the current frame's address.
void record_stack() {
  auto p = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (p < stack_lo) stack_lo = p;
  if (p > stack_hi) stack_hi = p;
}
Co<long long> trivial(long long x) {
  record_stack();
  co_return x;
}
Co<long long> maybe_sleep(Ref sleep, long long x, bool suspend) {
  // Recorded before the possible sleep, so each call is measured once, at the depth at which it
  // was started.
  record_stack();
  if (suspend) co_await py_await(call(sleep, 0));
  co_return x;
}

Co<Ref> many_awaits(Args& a) {
  long long n = as_ll(a[0]);
  long long every = as_ll(a[1]);
  Ref sleep = asyncio_attr(a, "sleep");
  // The limits start out crossed so that the first recorded address sets both. If no child runs,
  // the unsigned difference wraps and the reported spread is 1.
  stack_lo = UINTPTR_MAX;
  stack_hi = 0;
  long long total = 0;
  for (long long i = 0; i < n; ++i) {
    // With n = 7 and every = 3, the children for i = 0, 3 and 6 suspend. Zero or a negative value
    // selects the child that never suspends; the total equals the number of rounds either way.
    if (every > 0)
      total += co_await maybe_sleep(sleep, 1, i % every == 0);
    else
      total += co_await trivial(1);
  }
  // If each finished child left frames on the stack, the spread would grow with n; otherwise it
  // stays about the same for any n.
  co_return tuple(total, static_cast<long long>(stack_hi - stack_lo));
}

Co<Ref> trivial_async(Args&) { co_return none(); }

Co<Ref> await_trivial_n(Args& a) {
  long long n = as_ll(a[0]);
  long long total = 0;
  // trivial also moves the shared stack limits, which does no harm because many_awaits resets them
  // before it measures.
  for (long long i = 0; i < n; ++i) total += co_await trivial(1);
  co_return to_py(total);
}

Co<void> cleanup(Ref sleep, Ref log) {
  co_await py_await(call(sleep, 0.01));
  // Logged after the sleep, so the entry shows that the cleanup ran to its end and was not merely
  // started.
  list_append(log, str("cleaned"));
}

// On cancellation: a shielded cleanup that itself awaits, then the same
// cancellation again.
Co<Ref> cancel_cleanup(Args& a) {
  std::exception_ptr caught;
  try {
    co_await py_await(call(asyncio_attr(a, "sleep"), 10));
  } catch (Cancelled&) {
    // C++ does not allow co_await inside a catch handler, so the cancellation is only saved here
    // and the cleanup waits until the handler is left.
    caught = std::current_exception();
    list_append(a[0], str("cancelled"));
  }
  if (caught) {
    Ref inner = make_coroutine(as_ref(cleanup(asyncio_attr(a, "sleep"), a[0])), str("cleanup"), str("cleanup"));
    // shield keeps a further cancellation of this task from reaching the cleanup. On the normal
    // path the log reads "cancelled", "cleaned", "rethrow".
    co_await py_await(call(asyncio_attr(a, "shield"), inner));
    list_append(a[0], str("rethrow"));
    // Raising the saved exception again lets the task end as cancelled instead of returning
    // "finished".
    std::rethrow_exception(caught);
  }
  co_return str("finished");
}

Co<Ref> exception_handler(Args& a) {
  try {
    co_await py_await(call(asyncio_attr(a, "sleep"), 10));
  } catch (Error&) {
    // The return value is the same as after an undisturbed sleep, so the log entry is the only
    // sign that an error was caught.
    list_append(a[0], str("swallowed"));
  }
  co_return str("finished");
}

// RAII and code after the suspension, counted.
long guards_made, guards_destroyed, after_suspend;
// Counts constructions and destructions, so a test can see whether a coroutine frame released its
// locals.
struct Guard {
  Guard() { ++guards_made; }
  ~Guard() { ++guards_destroyed; }
};
Co<Ref> guarded(Args& a) {
  Guard g;
  co_await py_await(a[0]);
  // Reached only when the await succeeds. If it raises, or the suspended frame is destroyed, the
  // guard is still counted as destroyed but this counter stays put.
  ++after_suspend;
  co_return none();
}
// Nothing here resets the counters, so a test should compare readings taken before and after.
Ref counters(Args&) { return tuple(guards_made, guards_destroyed, after_suspend); }

Co<Ref> raise_stop(Args&) {
  // Python reports a coroutine's return value through StopIteration, so one that escapes from the
  // body could be mistaken for a normal return. Python's own coroutines turn it into a
  // RuntimeError.
  raise(PyExc_StopIteration, "escaped");
  co_return none();
}

// ---- generators -------------------------------------------------------------------

Co<Ref> count_gen(Args& a) {
  long long n = as_ll(a[0]);
  for (long long i = 0; i < n; ++i) {
    // co_yield evaluates to what the caller sends, or None for a plain next(). The list is touched
    // only for a sent value, so the default None for "sent" is enough when nothing is sent.
    Ref sent = co_yield to_py(i);
    if (!sent.is_none()) list_append(a[1], sent);
  }
  co_return str("done");
}

// Has the single yield that a context manager generator needs. An exception thrown in at the yield
// is logged and raised again, so "exit" is logged only after a body that succeeded.
Co<Ref> cm_gen(Args& a) {
  list_append(a[0], str("enter"));
  try {
    co_yield str("value");
  } catch (Error& e) {
    list_append(a[0], str("caught " + e.message()));
    throw;
  }
  list_append(a[0], str("exit"));
  co_return none();
}

// ---- exceptions ---------------------------------------------------------------------

Ref raise_from_test(Args&) {
  try {
    raise(PyExc_KeyError, "context");
  } catch (Error&) {
    // The new error gets an explicit cause, the ValueError, while a different exception, the
    // KeyError, is being handled. This lets a test tell __cause__ from __context__.
    raise_from(PyExc_RuntimeError, "outer", new_exc(PyExc_ValueError, "inner"));
  }
}

Ref raise_from_none(Args&) {
  try {
    raise(PyExc_KeyError, "context");
  } catch (Error&) {
    // Matches Python's "raise ... from None", which hides the context in tracebacks without naming
    // a cause.
    raise_from(PyExc_RuntimeError, "outer", none());
  }
}

Ref raise_in_handler(Args&) {
  try {
    raise(PyExc_KeyError, "context");
  } catch (Error&) {
    // No cause is given, so the KeyError can be linked to the new error only as its context.
    raise(PyExc_RuntimeError, "outer");
  }
}

Ref call_in_handler(Args& a) {
  try {
    raise(PyExc_KeyError, "context");
  } catch (Error&) {
    // The callable runs while the KeyError is still being handled, so a test can check what Python
    // code called from a C++ handler sees as the current exception.
    return call(a[0]);
  }
}

Ref raise_here(Args&) { raise(PyExc_ValueError, "from C++"); }

Ref raise_given(Args&, Ref& x) { raise(x); }
Ref raise_given_from(Args&, Ref& x, Ref& cause) { raise_from(x, cause); }

Ref catch_family(Args& a) {
  try {
    call(a[0]);
  } catch (Error& e) {
    // Returning text shows that the C++ handler matched; whatever this handler does not match
    // leaves the function as an exception.
    return str("Exception: " + e.message());
  }
  return str("nothing");
}

// ---- signatures ------------------------------------------------------------------------

Ref bind_all(Args& a) {
  Ref d = new_dict();
  // Looks arguments up by name where other functions use an index. A call bind_all(1, c=3) gives a
  // = 1, b = 2, empty args, c = 3, d = 4 and an empty kw.
  for (const char* n : {"a", "b", "args", "c", "d", "kw"}) dict_set(d, str(n), a[n]);
  return d;
}

// ---- classes -----------------------------------------------------------------------------

Co<Ref> ping(Args& a, Ref& self) {
  co_await py_await(call(asyncio_attr(a, "sleep"), 0));
  // self is returned so that a test can check it is the same object after the suspension.
  co_return tuple(str("pong"), self);
}

// Calls the class it was invoked on, so a subclass gets an instance of its own type.
Ref origin(Args&, Ref& cls) { return call(cls, kw("x", 0), kw("y", 0)); }
Ref norm1(Args&, Ref& self) { return self.attr("x") + self.attr("y"); }

void derived_init(Args& a, Ref& self, Ref& message, Ref& extra) {
  // super().__init__(message) from a C++ method
  call(super_attr(a, self, "__init__"), "derived: " + message);
  self.set_attr("extra", extra);
}

// The decorators' order: a Python decorator that records what it wraps.
Ref tag(Args& a, Ref& f) {
  // The list is looked up when the decorator runs, so it must be in the module before any class
  // that uses tag is made.
  list_append(a.global("decorated"), f);
  return f;
}
Ref describe(Args&, Ref& cls, Ref& x) { return tuple(cls, x); }

// ---- typed parameters, names and expressions ---------------------------------------

Ref typed(Args&, Ref& x, const Ref& y, Ref& rest) { return tuple(x, y, rest); }
Ref no_body(Args&, Ref& x) { return x; }

// Making a function whose body takes a different number of parameters than its
// signature declares fails when it is made.
Ref mismatched(Args& a) {
  Ref globals = a.globals();
  // Two names are declared for a body that takes one, so the error comes from make_function and
  // the body never runs.
  return make_function(FunctionDef{"mismatched", {"x", "y"}, no_body}, globals, str("mismatched"));
}

// For x = 5 and y = 3, sum is 8 and scaled is 1000 * 2 / 4 = 500. merged is a = 8 and b = 3, as
// the right-hand dict wins, and the flags are false, false, true, true, true. The text is "5 and
// 'y'", built from the literal and not from the argument y.
Ref arithmetic(Args&, Ref& x, Ref& y) {
  Ref sum = x + y;
  Ref scaled = 1000 * (x - y) / 4;
  Ref merged = dict_of({{"a", x}, {str("b"), y}}) | dict_of({{"a", sum}});
  Ref flags = tuple(py_bool(x < y), py_bool(x == 3), py_bool(2 <= x), py_bool(x != y), py_bool(x >= 3.5));
  return tuple(sum, scaled, merged, flags, format("{} and {!r}", x, str("y")));
}

// x <op> 0 and 0 <op> x for the six operators, in that order.
Ref compare_with_zero(Args&, Ref& x) {
  return tuple(py_bool(x < 0), py_bool(x <= 0), py_bool(x == 0), py_bool(x != 0), py_bool(x > 0), py_bool(x >= 0),
               py_bool(0 < x), py_bool(0 <= x), py_bool(0 == x), py_bool(0 != x), py_bool(0 > x), py_bool(0 >= x));
}

Ref keywords(Args& a, Ref& f, Ref& name) {
  // The second keyword's name is known only at run time, and LOOKED_UP is read on every call, so a
  // value replaced in the module is seen.
  return call(f, kw("fixed", 1), kw(name, 2), kw("looked_up", a.global("LOOKED_UP")));
}

// ---- statements ---------------------------------------------------------------------

// On failure of the awaited part: await the rollback, then raise the same
// exception object.
Co<Ref> with_rollback(Args&, Ref& work, Ref& rollback) {
  // capture keeps the failure as a value, so the rollback can be awaited in ordinary code, which a
  // catch handler would not allow.
  auto outcome = co_await capture(py_await(call(work)));
  if (outcome.failed()) {
    // If the rollback itself raises, its error leaves from here and the original one is not raised
    // again.
    co_await py_await(call(rollback, outcome.error()));
    outcome.raise();
  }
  co_return outcome.take();
}

Co<Ref> async_with_body(Args& a, Ref& cm, Ref& log, Ref& fail) {
  // The body captures by reference. That holds because this coroutine's frame, with its
  // parameters, stays alive until the co_await has finished.
  co_return co_await async_with(cm, [&](Ref value) -> Co<Ref> {
    list_append(log, value);
    co_await py_await(call(asyncio_attr(a, "sleep"), 0));
    // Raised after a suspension, so the context manager has to see an error from a resumed body,
    // not just from its first step.
    if (truthy(fail)) raise(PyExc_ValueError, "body failed");
    co_return str("body result");
  });
}

Co<Ref> async_for(Args&, Ref& iterable) {
  Ref items = new_list();
  // The iterator is used again after each suspension, so it is kept in a Held tied to this
  // coroutine's promise.
  Held it(co_await this_promise(), aiter(iterable));
  while (Ref item = co_await anext(it.ref)) list_append(items, item);
  co_return items;
}

Ref with_body(Args&, Ref& cm, Ref& fail) {
  return with_(cm, [&](Ref value) -> Ref {
    if (truthy(fail)) raise(PyExc_ValueError, "body failed");
    return tuple(str("inside"), value);
  });
}

Ref finally_body(Args&, Ref& log, Ref& fail_body, Ref& fail_cleanup) {
  // With both flags set, the cleanup raises KeyError while the ValueError is still on its way out,
  // the case in which Python's finally lets the later error win.
  return finally_(
      [&]() -> Ref {
        list_append(log, str("body"));
        if (truthy(fail_body)) raise(PyExc_ValueError, "body failed");
        return str("result");
      },
      [&] {
        // Logged before the possible raise, so the entry shows that the cleanup ran even when it
        // fails.
        list_append(log, str("cleanup"));
        if (truthy(fail_cleanup)) raise(PyExc_KeyError, "cleanup failed");
      });
}

// A suspended coroutine whose frame holds `obj` across the await.
Co<Ref> hold_across(Args&, Ref& obj, Ref& awaitable) {
  Held held(co_await this_promise(), obj);
  co_await py_await(awaitable);
  co_return held.ref;
}

// await f(): one C++ layer over a Python awaitable, and a second one through await_call.
Co<Ref> pass_through(Args&, Ref& f) { co_return co_await py_await(call(f)); }
// Goes through the module global, so a replaced pass_through would be awaited instead.
Co<Ref> pass_through_twice(Args& a, Ref& f) { co_return co_await await_call(a.global("pass_through"), f); }
Co<Ref> current_cancelling(Args& a) {
  Ref task = call(a.global("asyncio").attr("current_task"));
  // cancelling() gives the number of cancellation requests on the task that have not been taken
  // back. It needs a running task, since current_task() gives None without one.
  co_return call_method(task, "cancelling");
}

// Awaits another module's toolkit coroutine function; true when no driver
// was made for it (it ran as a direct child).
Co<Ref> await_elsewhere(Args&, Ref& f, Ref& arg, Ref& is_transient) {
  // The count is compared before and after, so a driver made elsewhere during the await would also
  // turn the answer to false. The call shape, one argument plus is_transient, fits
  // create_with_retry.
  long long before = drivers_made();
  Ref result = co_await await_call(f, arg, kw("is_transient", is_transient));
  co_return tuple(result, py_bool(drivers_made() == before));
}


// ---- try blocks as lambdas, kept locals ------------------------------------------

// for step in steps: done.append(await step())   — in a try whose handler awaits
// rollback(e, done) and raises e again; the lambda reads the enclosing locals.
Co<Ref> lambda_try(Args& a, Ref& steps, Ref& rollback) {
  Ref& done = a.keep(new_list());
  auto outcome = co_await capture([&]() -> Co<Ref> {
    Ref& each = a.keep(iter(steps));
    Ref& step = a.keep();
    while ((step = next(each))) list_append(done, co_await py_await(call(step)));
    co_return done;
  });
  if (outcome.failed()) {
    co_await py_await(call(rollback, outcome.error(), done));
    outcome.raise();
  }
  co_return outcome.take();
}

// The guide's example of a try block, as written there.
Co<Ref> create_once(Args& a, Ref& cls, Ref& options) {     // a classmethod: {"cls", "options"}
  Ref& sandbox = a.keep(none());
  auto built = co_await capture([&]() -> Co<Ref> {
    sandbox = co_await await_call_star(a.global("Sandbox").attr("create"), tuple(), options);
    Ref& instance = a.keep(call(cls, co_await await_method(sandbox, "get_info")));
    co_await await_method(instance, "_setup");
    co_return instance;
  });
  if (built.caught()) {                         // except Exception as e: (a cancellation leaves here)
    if (!sandbox.is_none()) co_await await_call(cls.attr("_rollback"), sandbox);
    built.raise_from(call(a.global("SandboxStartError"), format("Failed to start: {}", built.error())));
  }
  co_return built.take();                       // the value, or the captured error raised again
}

// Values in the lambda object itself, read after the lambda suspended: the
// object lives until the lambda finishes. (A lambda with values of its own is
// named: one written in a co_await statement captures by reference only.)
struct Sentinel {
  bool alive = true;
  Sentinel() = default;
  Sentinel(const Sentinel&) = default;
  Sentinel(Sentinel&& o) noexcept : alive(o.alive) {}
  ~Sentinel() { alive = false; }
};
Co<Ref> lambda_object_lives(Args&, Ref& how, Ref& awaitable) {
  auto body = [&, sentinel = Sentinel(), text = std::string("captured")](const Ref&) -> Co<void> {
    co_await py_await(awaitable);
    if (!sentinel.alive) raise(PyExc_AssertionError, "the lambda object went away while it ran");
    list_append(awaitable.attr("log"), str(text));
  };
  auto alone = [&, sentinel = Sentinel(), text = std::string("captured")]() -> Co<void> { co_await body(none()); };
  if (how == "capture") {
    auto outcome = co_await capture(alone);
    outcome.take();
  } else if (how == "with") {
    co_await with_(call(import_attr("contextlib", "nullcontext")), body);
  } else {
    co_await async_with(call(import_attr("contextlib", "nullcontext")), body);
  }
  co_return py_bool(true);
}

// A callable that gives a coroutine without being one: an error of the call
// itself is the captured outcome's.
Co<Ref> failing_maker(Args&) {
  auto outcome = co_await capture([]() -> Co<Ref> {
    raise(PyExc_KeyError, "made");
  });
  co_return tuple(type_of(outcome.error()), py_str(outcome.error()));
}

Co<void> frame_kept(Ref make, Ref awaitable) {
  Ref& kept = co_await keep(call(make));
  Ref& later = co_await keep();
  later = kept;
  co_await py_await(std::move(awaitable));
}

// make()'s result kept across an await of `first` in the body (a.keep), in a
// captured lambda (a.keep) or in a plain child's frame (keep); then an await
// of `second`.
Co<Ref> keep_in(Args& a, Ref& how, Ref& make, Ref& first, Ref& second) {
  if (how == "body") {
    Ref& kept = a.keep(call(make));
    co_await py_await(first);
    list_append(second.attr("log"), type_of(kept).attr("__name__"));
  } else if (how == "lambda") {
    auto outcome = co_await capture([&]() -> Co<void> {
      Ref& kept = a.keep();
      kept = call(make);
      co_await py_await(first);
      list_append(second.attr("log"), type_of(kept).attr("__name__"));
    });
    outcome.take();
  } else {
    co_await frame_kept(make, first);
  }
  co_await py_await(second);
  co_return none();
}

// with cm as value: await awaitable; return ("inside", value) — in a coroutine.
Co<Ref> with_awaiting(Args&, Ref& cm, Ref& awaitable, Ref& fail) {
  co_return co_await with_(cm, [&](const Ref& value) -> Co<Ref> {
    co_await py_await(awaitable);
    if (truthy(fail)) raise(PyExc_ValueError, "body failed");
    co_return tuple(str("inside"), value);
  });
}

// def gen(cm): with cm as value: yield value; return "done"
Co<Ref> with_yielding(Args&, Ref& cm) {
  co_await with_(cm, [&](const Ref& value) -> Co<void> { co_yield value; });
  co_return str("done");
}

// (BaseError::is, Outcome::is) for the error f() raises, as `except types:` would test it: each
// a bool, or the error the test raised.
Co<Ref> error_matches(Args&, Ref& f, Ref& types) {
  Ref handled, captured;
  try {
    try {
      call(f);
    } catch (BaseError& e) {
      handled = py_bool(e.is(types));
    }
  } catch (BaseError& e) {
    handled = e.exc;
  }
  auto outcome = co_await capture(awaited([&] { return call(f); }));
  try {
    captured = py_bool(outcome.is(types));
  } catch (BaseError& e) {
    captured = e.exc;
  }
  co_return tuple(handled, captured);
}

// ---- closures and spread calls -------------------------------------------------------

Ref scaled(Args& a, Ref& x) { return x * a.cell(0); }
Ref make_scaler(Args& a, Ref& factor) { return closure(a, "scale", {"x"}, scaled, {factor}); }
Ref make_named_scaler(Args& a, Ref& factor) {
  return closure(a, {"scale", {"x"}, scaled, "Scale x.", false, true, {factor}}, "Named.scale");
}

Ref spread(Args&, Ref& f, Ref& args, Ref& first, Ref& second) { return call_spread(f, args, {first, second}); }

// ---- traceback entries ----------------------------------------------------------------

Ref call_through(Args&, Ref& f) { return call(f); }
Ref add_in_body(Args&, Ref&, Ref& x, Ref& y) { return x + y; }
Co<Ref> await_through(Args& a, Ref& f) { co_return co_await await_call(a.global("pass_through"), f); }

}  // namespace

#define TESTMOD(name) GLUE_MODULE(name)
TESTMOD(GLUE_TESTMOD_NAME) {
  m.doc("Toolkit test module.");
  m.import("asyncio");
  m.def("sleep_loop", {"n", Param("delay", to_py(0.0)), Param("result", none())}, sleep_loop,
              "Await asyncio.sleep(delay) n times, then return result.");
  m.def("catch_timeout", {"delay"}, catch_timeout);
  m.def("chain", {"x"}, chain);
  m.def("propagate", {}, propagate);
  m.def("many_awaits", {"n", Param("every", to_py(0))}, many_awaits);
  m.def("trivial_async", {}, trivial_async);
  m.def("await_trivial_n", {"n"}, await_trivial_n);
  m.def("cancel_cleanup", {"log"}, cancel_cleanup);
  m.def("exception_handler", {"log"}, exception_handler);
  m.def("guarded", {"awaitable"}, guarded);
  m.def("counters", {}, counters);
  m.def("raise_stop", {}, raise_stop);
  m.def_generator("count_gen", {"n", Param("sent", none())}, count_gen);
  m.def_generator("cm_gen", {"log"}, cm_gen);
  m.def("raise_from_test", {}, raise_from_test);
  m.def("raise_from_none", {}, raise_from_none);
  m.def("raise_in_handler", {}, raise_in_handler);
  m.def("call_in_handler", {"f"}, call_in_handler);
  m.def("raise_here", {}, raise_here);
  m.def("raise_given", {"x"}, raise_given);
  m.def("raise_given_from", {"x", "cause"}, raise_given_from);
  m.def("catch_family", {"f"}, catch_family);
  m.def("bind_all", {"a", Param("b", to_py(2)), varargs("args"), kwonly("c"), kwonly("d", to_py(4)), varkw("kw")},
        bind_all);
  m.def("positional_only", {posonly("x"), posonly("y", to_py(1)), Param("z", to_py(2))},
        +[](Args& a) -> Ref { return tuple(a[0], a[1], a[2]); });
  m.def("typed", {"x", Param("y", to_py(2)), varargs("rest")}, typed);
  m.def("mismatched", {}, mismatched);
  m.def("arithmetic", {"x", "y"}, arithmetic);
  m.def("compare_with_zero", {"x"}, compare_with_zero);
  m.set("LOOKED_UP", str("original"));
  m.def("keywords", {"f", "name"}, keywords);
  m.def("with_rollback", {"work", "rollback"}, with_rollback);
  m.def("async_with_body", {"cm", "log", Param("fail", py_bool(false))}, async_with_body);
  m.def("async_for", {"iterable"}, async_for);
  m.def("with_body", {"cm", Param("fail", py_bool(false))}, with_body);
  m.def("finally_body", {"log", kwonly("fail_body", py_bool(false)), kwonly("fail_cleanup", py_bool(false))},
        finally_body);
  m.def("hold_across", {"obj", "awaitable"}, hold_across);
  m.def("pass_through", {"f"}, pass_through);
  m.def("pass_through_twice", {"f"}, pass_through_twice);
  m.def("current_cancelling", {}, current_cancelling);
  m.def("await_elsewhere", {"f", "arg", "is_transient"}, await_elsewhere);

  m.cls("Pinger", tuple()).doc("Has an async method.").def("ping", {"self"}, ping).make();

  Ref abc = import("abc");
  m.cls("Shape", tuple(abc.attr("ABC")))
      .abstract("area", {"self"}, FnKind::Sync)
      .abstract("grow", {"self", "by"}, FnKind::Async, "Grow by a factor.")
      .abstract("name", {"self"}, FnKind::Sync, "The shape's name.", {property})
      .make();

  m.set("decorated", new_list());
  m.def("tag", {"f"}, tag);
  m.cls("Decorated", tuple())
      .def("describe", {"cls", "x"}, describe, "classmethod over tag", {classmethod, m.get("tag")})
      .make();

  Ref pydantic = import("pydantic");
  m.cls("Point", tuple(pydantic.attr("BaseModel")))
      .doc("A validated record with C++ methods.")
      .field("x", to_py(reinterpret_cast<PyObject*>(&PyLong_Type)))
      .field("y", to_py(reinterpret_cast<PyObject*>(&PyLong_Type)), to_py(0))
      .def("origin", {"cls"}, origin, nullptr, {classmethod})
      .late_methods()
      .def("norm1", {"self"}, norm1)
      .make();

  m.cls("DerivedError", tuple(to_py(PyExc_RuntimeError)))
      .def("__init__", {"self", "message", kwonly("extra", none())}, derived_init)
      .make();

  m.def("lambda_try", {"steps", "rollback"}, lambda_try);
  m.def("lambda_object_lives", {"how", "awaitable"}, lambda_object_lives);
  m.def("failing_maker", {}, failing_maker);
  m.def("keep_in", {"how", "make", "first", "second"}, keep_in);
  m.def("with_awaiting", {"cm", "awaitable", Param("fail", py_bool(false))}, with_awaiting);
  m.def_generator("with_yielding", {"cm"}, with_yielding);
  m.def("error_matches", {"f", "types"}, error_matches);
  m.def("make_scaler", {"factor"}, make_scaler);
  m.def("make_named_scaler", {"factor"}, make_named_scaler);
  m.def("spread", {"f", "args", "first", "second"}, spread);
  m.def("call_through", {"f"}, call_through);
  m.def("await_through", {"f"}, await_through);
  m.cls("Adder", tuple()).def("add", {"self", "x", "y"}, add_in_body).make();
  m.cls("Built", tuple()).def("_create_once", {"cls", "options"}, create_once, nullptr, {classmethod}).make();
}
