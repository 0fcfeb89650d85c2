#include "coro.hpp"

#include <structmember.h>

#include "function.hpp"

namespace glue {

// Created and Suspended can be resumed, Running refuses re-entry, and Done holds no root frame. A
// driver passes through Running for each step, including while a delegate's own Python code runs.
enum class St { Created, Suspended, Running, Done };

// Members are destroyed in reverse order, so `root` and its frames go before `held`, `direct_args`
// and `args`. Frame destructors unregister themselves from those vectors, so they must not be
// declared after `root`.
struct DriverState {
  Ref name;
  Ref qualname;
  // Empty for drivers from make_coroutine, and reset once the body can no longer run.
  std::optional<Args> args;
  std::vector<Args*> direct_args;  // see ArgsOnDriver; outlives `root`'s frames
  std::vector<const Ref*> held;    // see Held; outlives `root`'s frames
  Co<Ref> root;
  bool generator = false;
  St st = St::Done;  // Created once it has a coroutine

  // Where the coroutine chain is suspended: the innermost coroutine and what
  // it waits for (a Python iterator with its awaiter, or a generator yield).
  PromiseBase* leaf = nullptr;
  // Set while a Python awaitable is pending and empty at a co_yield; driver_send and
  // driver_throw_exc choose their path by testing it.
  Ref iter;
  PyAwaiter* awaiting = nullptr;
  PromiseBase::YieldAwaiter* yielding = nullptr;

  // Set while running when the chain suspends; `out` is the value for the caller.
  bool suspended = false;
  // Filled by the awaiter that suspends, then released to the caller by resume_chain.
  Ref out;

  const char* kind() const { return generator ? "generator" : "coroutine"; }
};

// PyObject_GC_New runs no C++ constructors, so the state is built in `storage` by placement new
// and destroyed by hand in driver_dealloc. Being inside the object also keeps its address fixed,
// which the promises' `driver` pointers rely on.
struct DriverObject {
  PyObject_HEAD
  PyObject* weakrefs;
  DriverState* s;  // constructed in `storage`, null once destroyed
  alignas(DriverState) unsigned char storage[sizeof(DriverState)];
};

// ---- frame allocation --------------------------------------------------------

namespace {
constexpr size_t kFrameQuantum = 64;
constexpr size_t kFrameClasses = 16;  // frames up to 1 KiB are recycled
constexpr size_t kFrameKeep = 64;     // per class and thread

// Frames are made and destroyed with the GIL held, which guards the pool.
struct FramePool {
  std::vector<void*> free[kFrameClasses];
};
FramePool frame_pool;

// Rounds up to 64-byte steps, counted from zero: 1 to 64 bytes give class 0, 65 gives 1, 1024
// gives 15. 1025 gives 16, which is past the last pooled class.
size_t frame_class(size_t n) { return (n + kFrameQuantum - 1) / kFrameQuantum - 1; }
}  // namespace

// Pooled blocks get the full size of their class, not the requested size, so that a later frame of
// the same class fits. A 100-byte frame is class 1 and gets 128 bytes.
void* detail::frame_alloc(size_t n) {
  size_t c = frame_class(n);
  if (c < kFrameClasses) {
    auto& list = frame_pool.free[c];
    if (!list.empty()) {
      void* p = list.back();
      list.pop_back();
      return p;
    }
    return ::operator new((c + 1) * kFrameQuantum);
  }
  return ::operator new(n);
}

// `n` must be the size given to frame_alloc, since it selects the list the block returns to.
// Growing the list can throw; that is swallowed and the block is freed like one of a full or
// unpooled class.
void detail::frame_free(void* p, size_t n) noexcept {
  size_t c = frame_class(n);
  if (c < kFrameClasses) {
    auto& list = frame_pool.free[c];
    if (list.size() < kFrameKeep) {
      try {
        list.push_back(p);
        return;
      } catch (...) {
      }
    }
  }
  ::operator delete(p);
}

// The root's promise gets its driver from set_driver_coroutine, and a child copies its parent's
// when awaited.
static DriverState* current_driver(PromiseBase* p) { return p->driver; }

// Leaves `iter` empty, which marks this suspension as a yield. `y` lives in the suspended frame,
// so the pointer holds until that frame is resumed or destroyed.
void PromiseBase::suspend_for_yield(PromiseBase* p, YieldAwaiter* y) noexcept {
  DriverState* d = current_driver(p);
  d->leaf = p;
  d->yielding = y;
  d->out = std::move(y->value);
  d->suspended = true;
}

// Returns when the child finishes or suspends. Co::await_suspend tells the two apart with done(),
// so nothing is reported here.
void run_inline(PromiseBase* p) noexcept { p->self.resume(); }

// Without a driver the object does nothing, and the destructor checks the same pointer.
ArgsOnDriver::ArgsOnDriver(PromiseBase* p, Args* a) : d_(p->driver), a_(a) {
  if (d_) d_->direct_args.push_back(a_);
}
ArgsOnDriver::~ArgsOnDriver() {
  if (!d_) return;
  auto& v = d_->direct_args;
  // Searches from the back because the latest registration usually ends first. A reverse
  // iterator's base() is one past its element, hence next(it).base(): in [a, b, c] with `it` at b,
  // it.base() is c and next(it).base() is b.
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (*it == a_) {
      v.erase(std::next(it).base());
      break;
    }
}

Ref& PromiseBase::keep(Ref r) {
  kept.push_front(std::move(r));
  Ref& slot = kept.front();
  if (driver) {
    try {
      track(driver, &slot);
    } catch (...) {
      kept.pop_front();
      throw;
    }
  }
  return slot;
}

void PromiseBase::release_kept() noexcept {
  if (driver)
    for (const Ref& r : kept) untrack(driver, &r);
  kept.clear();
}

// Stores the address of the Ref, not its object, so the collector sees whatever the Ref holds at
// that moment. The Ref must stay in place until untrack.
void track(DriverState* d, const Ref* r) { d->held.push_back(r); }
void untrack(DriverState* d, const Ref* r) noexcept {
  auto& v = d->held;
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (*it == r) {
      v.erase(std::next(it).base());
      return;
    }
}

// ---- PyAwaiter -------------------------------------------------------------

Ref awaitable_iter(const Ref& obj) {
  PyObject* o = obj.get();
  // Native coroutines are sent to directly; going through their __await__ would only add a wrapper
  // object.
  if (PyCoro_CheckExact(o)) return obj;
  if (PyGen_CheckExact(o)) {
    // PyGen_GetCode returns a new reference, so it is stolen here. Generators marked by
    // types.coroutine carry this flag and are awaitable as they are; plain generators fall through
    // to the am_await check and its TypeError.
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(o))));
    if (code && (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE)) return obj;
  }
  PyTypeObject* t = Py_TYPE(o);
  unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
  if (!getter) {
    PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
    throw_current();
  }
  Ref it = own(getter(o));
  // Tested before the iterator check because a coroutine is not an iterator and would otherwise
  // get the less precise message below.
  if (PyCoro_CheckExact(it.get())) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    throw_current();
  }
  if (!PyIter_Check(it.get())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.get())->tp_name);
    throw_current();
  }
  return it;
}

// Takes the pending Python exception and leaves the error indicator clear, as needed before more
// Python code runs.
static Ref fetch() { return Ref::steal(PyErr_GetRaisedException()); }

// Takes the first step of the awaitable at once. If it returns or raises there, the outcome stays
// in this awaiter, the driver is not touched, and returning false lets the coroutine go straight
// on to await_resume. Being noexcept, it must turn every failure into `error`.
bool PyAwaiter::start(PromiseBase* p) noexcept {
  Ref it;
  try {
    it = awaitable_iter(obj);
  } catch (BaseError& e) {
    error = e.exc;
    return false;
  } catch (...) {
    translate_current();
    error = fetch();
    return false;
  }
  // The iterator now stands for the awaitable, and it keeps whatever it needs alive.
  obj.reset();
  PyObject* o = nullptr;
  switch (PyIter_Send(it.get(), Py_None, &o)) {
    case PYGEN_RETURN:
      result = Ref::steal(o);
      return false;
    case PYGEN_ERROR:
      error = fetch();
      return false;
    case PYGEN_NEXT:
      break;
  }
  // The awaitable yielded, so the driver takes over the iterator and remembers which awaiter gets
  // the outcome. `o` goes up to the event loop as this step's value.
  DriverState* d = current_driver(p);
  d->leaf = p;
  d->iter = std::move(it);
  d->awaiting = this;
  d->out = Ref::steal(o);
  d->suspended = true;
  return true;
}

// Runs when the coroutine continues, either directly after start() returned false or after
// deliver_value or deliver_error filled a field.
Ref PyAwaiter::await_resume() {
  if (error) throw_exc(std::move(error));
  return std::move(result);
}

// ---- driver steps ------------------------------------------------------------

// Resumes the chain at `p` until it suspends or the root finishes.
static void run(DriverState* d, PromiseBase* p) {
  while (true) {
    // Cleared before each resume, so a true value afterwards means that this resume, or a child
    // started inside it, suspended on Python.
    d->suspended = false;
    p->self.resume();
    if (d->suspended) return;
    if (!p->self.done()) {
      // Suspended on something that is neither a Python awaitable nor a
      // child coroutine: a misuse that would hang the task.
      PyErr_SetString(PyExc_SystemError, "C++ coroutine suspended outside the driver");
      throw_current();
    }
    if (!p->parent) return;  // the root finished
    // Resuming the parent makes its await_resume take the child's result or rethrow its error.
    // With A awaiting B awaiting C, and C as leaf, the order is C, B, A, stopping early if B or A
    // suspends again.
    p = p->parent;
  }
}

// Stores the error in the awaiter, whose await_resume throws it when the chain resumes. The
// awaiter pointers are dropped here because the awaiter normally dies as soon as its frame goes
// on.
static void deliver_error(DriverState* d, Ref exc) {
  if (d->awaiting) {
    d->awaiting->error = std::move(exc);
  } else if (d->yielding) {
    d->yielding->thrown = std::move(exc);
  }
  d->iter.reset();
  d->awaiting = nullptr;
  d->yielding = nullptr;
}

// The counterpart of deliver_error: the value becomes the result of the co_await or of the
// co_yield expression.
static void deliver_value(DriverState* d, Ref value) {
  if (d->awaiting) {
    d->awaiting->result = std::move(value);
  } else if (d->yielding) {
    d->yielding->sent = std::move(value);
  }
  d->iter.reset();
  d->awaiting = nullptr;
  d->yielding = nullptr;
}

// Converts the root's outcome after it finished. An error leaving the body of
// a function gets the function's traceback entry.
static PySendResult finish(DriverState* d, PyObject** result) {
  d->st = St::Done;
  Ref value, error;
  try {
    value = d->root.get().promise().take();
  } catch (...) {
    translate_current();
    error = fetch();
    if (d->args) add_function_entry(d->args->function(), error);
  }
  d->root = Co<Ref>();  // release the frame and what it holds, as Python clears a finished frame
  d->args.reset();
  if (!error) {
    *result = value ? value.release() : Py_NewRef(Py_None);  // an empty result is None
    return PYGEN_RETURN;
  }
  if (PyErr_GivenExceptionMatches(error.get(), PyExc_StopIteration)) {
    PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s",
                                          d->generator ? "generator raised StopIteration"
                                                       : "coroutine raised StopIteration");
    if (!err) {
      *result = nullptr;
      return PYGEN_ERROR;
    }
    PyException_SetCause(err, error.newref());
    PyException_SetContext(err, error.newref());
    error = Ref::steal(err);
  }
  PyErr_SetRaisedException(error.release());
  *result = nullptr;
  return PYGEN_ERROR;
}

// Runs the chain from the current leaf (or from the root) after a value or an
// error was delivered to it.
static PySendResult resume_chain(DriverState* d, PyObject** result) {
  // A new driver has no leaf yet and starts at the root. Callers must have ruled out Running and
  // Done.
  PromiseBase* p = d->st == St::Created ? d->root.promise() : d->leaf;
  d->st = St::Running;
  try {
    run(d, p);
  } catch (...) {
    // Only the misuse check above throws here.
    d->st = St::Done;
    *result = translate_current();
    return PYGEN_ERROR;
  }
  if (d->suspended) {
    // `leaf` and the awaiter links were already set by the awaiter that suspended; only the state
    // and the value remain to be passed on.
    d->st = St::Suspended;
    *result = d->out.release();
    return PYGEN_NEXT;
  }
  return finish(d, result);
}

// Guards against re-entry, for example when the body calls send() on its own driver. Resuming a
// C++ coroutine that is already running is undefined behaviour, so send, throw and close check
// this first.
static bool check_not_running(DriverState* d) {
  if (d->st == St::Running) {
    PyErr_Format(PyExc_ValueError, "%s already executing", d->kind());
    return false;
  }
  return true;
}

// Returns PYGEN_NEXT or PYGEN_RETURN with a new reference in `result`, or PYGEN_ERROR with a
// Python error set.
static PySendResult driver_send(DriverObject* self, PyObject* value, PyObject** result) {
  DriverState* d = self->s;
  *result = nullptr;
  if (!check_not_running(d)) return PYGEN_ERROR;
  switch (d->st) {
    case St::Done:
      // A finished generator keeps reporting plain exhaustion, while awaiting a finished coroutine
      // again is an error.
      if (d->generator) {
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
      }
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case St::Created:
      // No co_yield or await is waiting yet, so there is nowhere to put a value.
      if (value != Py_None) {
        PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", d->kind());
        return PYGEN_ERROR;
      }
      return resume_chain(d, result);
    case St::Suspended:
      if (d->iter) {
        // Marked Running while the delegate executes, so that its code cannot re-enter this
        // driver. The state goes back to Suspended before the outcome is handled.
        d->st = St::Running;
        PyObject* o = nullptr;
        PySendResult r = PyIter_Send(d->iter.get(), value, &o);
        d->st = St::Suspended;
        // The delegate is still busy: its value goes straight to the caller and no C++ frame is
        // resumed.
        if (r == PYGEN_NEXT) {
          *result = o;
          return PYGEN_NEXT;
        }
        if (r == PYGEN_RETURN)
          deliver_value(d, Ref::steal(o));
        else
          deliver_error(d, fetch());
      } else {
        // Suspended at a co_yield. `value` is borrowed from the caller, so the awaiter gets a
        // reference of its own.
        deliver_value(d, Ref::borrow(value));
      }
      return resume_chain(d, result);
    // Already refused by check_not_running above.
    case St::Running:
      break;
  }
  return PYGEN_ERROR;
}

// Delivers `exc` at the suspension point, through the awaited iterator first.
static PySendResult driver_throw_exc(DriverObject* self, Ref exc, PyObject** result) {
  DriverState* d = self->s;
  *result = nullptr;
  if (!check_not_running(d)) return PYGEN_ERROR;
  // A finished generator is not refused here: it takes the branch below and simply raises the
  // exception again.
  if (d->st == St::Done && !d->generator) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  if (d->st == St::Created || d->st == St::Done) {
    // Nothing of the body runs: the coroutine is closed and the error raised.
    d->st = St::Done;
    d->root = Co<Ref>();
    d->args.reset();
    // Raised last, so that the destructors of the frame and arguments run without this error
    // pending.
    PyErr_SetRaisedException(exc.release());
    return PYGEN_ERROR;
  }
  if (d->iter) {
    // A second reference keeps the iterator alive during the calls below, whatever happens to
    // `iter`.
    Ref it = d->iter;
    d->st = St::Running;
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_GeneratorExit)) {
      // Close the delegate first, as `yield from` does.
      Ref closer;
      try {
        closer = it.attr_opt(Name("close").get());
      } catch (BaseError& e) {
        // An error from looking up or calling close() replaces the GeneratorExit that the body
        // then sees.
        exc = e.exc;
      }
      if (closer) {
        PyObject* r = PyObject_CallNoArgs(closer.get());
        if (r)
          Py_DECREF(r);
        else
          exc = fetch();
      }
      d->st = St::Suspended;
      deliver_error(d, std::move(exc));
    } else {
      Ref thrower;
      try {
        thrower = it.attr_opt(Name("throw").get());
      } catch (BaseError& e) {
        exc = e.exc;
      }
      if (!thrower) {
        d->st = St::Suspended;
        // A delegate without throw() cannot handle the exception, so it is raised directly at the
        // co_await.
        deliver_error(d, std::move(exc));
      } else {
        PyObject* o = PyObject_CallOneArg(thrower.get(), exc.get());
        d->st = St::Suspended;
        // The delegate caught the exception and yielded again, so the chain stays suspended on it.
        if (o) {
          *result = o;
          return PYGEN_NEXT;
        }
        Ref e = fetch();
        // The delegate caught the exception and returned. Its return value travels in the
        // StopIteration and becomes the result of the co_await, not an error.
        if (PyErr_GivenExceptionMatches(e.get(), PyExc_StopIteration)) {
          Ref v = Ref::steal(PyObject_GetAttrString(e.get(), "value"));
          if (!v) v = fetch();
          deliver_value(d, std::move(v));
        } else {
          deliver_error(d, std::move(e));
        }
      }
    }
  } else {
    deliver_error(d, std::move(exc));
  }
  return resume_chain(d, result);
}

// The interpreter's await of a foreign coroutine takes its result from a
// StopIteration. One instance is reused while nobody else holds it and it is
// untouched, with its args and value set as StopIteration(value) would set
// them, so that no observer can tell it apart from a fresh one. It keeps the
// value only until the driver that returned it goes away (an awaited driver
// goes right after the interpreter took its result).
static PyObject* stop_cache = nullptr;
// Identifies the driver whose value the cached exception holds. It is compared as an address and
// not dereferenced, so it keeps nothing alive.
static const void* stop_owner = nullptr;

// A reference count of 1 means only stop_cache holds it. The other tests catch state left by an
// earlier use, such as a traceback or a chained context, which the next raise would otherwise
// show.
static bool pristine_stop(PyObject* e) {
  auto* b = reinterpret_cast<PyStopIterationObject*>(e);
  return Py_REFCNT(e) == 1 && !b->dict && !b->notes && !b->traceback && !b->context && !b->cause &&
         !b->suppress_context && b->args && PyTuple_Check(b->args);
}

// Fills the fields directly: value 7 gives args (7,) and value 7, while None gives empty args.
// Calling PyErr_SetObject with a bare tuple would instead unpack it into several arguments. If an
// allocation fails, `value` is released and that error stays set.
static void raise_stop_iteration(PyObject* value /* stolen */, const void* owner) {
  if (!stop_cache || !pristine_stop(stop_cache)) {
    PyObject* fresh = PyObject_CallNoArgs(PyExc_StopIteration);
    if (!fresh) {
      Py_DECREF(value);
      return;
    }
    Py_XSETREF(stop_cache, fresh);
  }
  auto* b = reinterpret_cast<PyStopIterationObject*>(stop_cache);
  PyObject* args = value == Py_None ? PyTuple_New(0) : PyTuple_Pack(1, value);
  if (!args) {
    Py_DECREF(value);
    return;
  }
  Py_XSETREF(b->args, args);
  Py_XSETREF(b->value, value);
  stop_owner = owner;
  // PyErr_SetRaisedException steals a reference; the extra one keeps the cached instance alive for
  // the next use.
  PyErr_SetRaisedException(Py_NewRef(stop_cache));
}

// Called when `owner` goes away: the reused StopIteration lets go of its value.
static void release_stop_value(const void* owner) {
  // Another driver may have reused the instance since, and then the value is no longer this
  // owner's to drop.
  if (!stop_cache || stop_owner != owner) return;
  stop_owner = nullptr;
  if (!pristine_stop(stop_cache)) {
    Py_CLEAR(stop_cache);  // someone holds it: it is theirs now
    return;
  }
  auto* b = reinterpret_cast<PyStopIterationObject*>(stop_cache);
  Py_XSETREF(b->value, Py_NewRef(Py_None));
  // Puts the instance back to the form of StopIteration(), which pristine_stop accepts. If the
  // empty tuple cannot be made, the cache is dropped instead.
  Py_XSETREF(b->args, PyTuple_New(0));
  if (!b->args) {
    PyErr_Clear();
    Py_CLEAR(stop_cache);
  }
}

// Translates to the method convention: a value for a yield, NULL with StopIteration for a return,
// and NULL with the error already set for a failure.
static PyObject* send_result_to_python(PySendResult r, PyObject* o, const void* owner) {
  if (r == PYGEN_NEXT) return o;
  if (r == PYGEN_RETURN) raise_stop_iteration(o, owner);
  return nullptr;
}

// ---- Python methods ----------------------------------------------------------

static PySendResult driver_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return driver_send(reinterpret_cast<DriverObject*>(self), arg, result);
}

static PyObject* driver_send_method(PyObject* self, PyObject* arg) {
  PyObject* o = nullptr;
  auto* s = reinterpret_cast<DriverObject*>(self);
  PySendResult r = driver_send(s, arg, &o);
  return send_result_to_python(r, o, self);
}

static PyObject* driver_iternext(PyObject* self) {
  PyObject* o = nullptr;
  auto* s = reinterpret_cast<DriverObject*>(self);
  PySendResult r = driver_send(s, Py_None, &o);
  // tp_iternext may return NULL without an exception to mean the end. That suits a generator
  // returning None; another return value, or a coroutine's result, needs a StopIteration to carry
  // it.
  if (r == PYGEN_RETURN && o == Py_None && s->s->generator) {
    Py_DECREF(o);
    return nullptr;  // plain exhaustion
  }
  return send_result_to_python(r, o, self);
}

// throw(value) / throw(type[, value[, traceback]])
static Ref make_thrown(PyObject* const* args, Py_ssize_t n) {
  if (n < 1 || n > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", n);
    throw_current();
  }
  PyObject* typ = args[0];
  PyObject* val = n > 1 ? args[1] : Py_None;
  PyObject* tb = n > 2 ? args[2] : Py_None;
  Ref exc;
  if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      throw_current();
    }
    exc = Ref::borrow(typ);
  } else if (PyExceptionClass_Check(typ)) {
    // An instance of the given class is used as it is, a tuple supplies the constructor arguments,
    // and any other value is the single argument: throw(ValueError, (1, 2)) raises ValueError(1,
    // 2), and throw(ValueError, 3) raises ValueError(3).
    if (PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1)
      exc = Ref::borrow(val);
    else if (val == Py_None)
      exc = own(PyObject_CallNoArgs(typ));
    else if (PyTuple_Check(val))
      exc = own(PyObject_Call(typ, val, nullptr));
    else
      exc = own(PyObject_CallOneArg(typ, val));
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    throw_current();
  }
  if (tb != Py_None) {
    if (!PyTraceBack_Check(tb)) {
      PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
      throw_current();
    }
    check(PyException_SetTraceback(exc.get(), tb));
  }
  return exc;
}

static PyObject* driver_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t n) {
  auto* s = reinterpret_cast<DriverObject*>(self);
  Ref exc;
  try {
    // When warnings are configured as errors, this fails and nothing is thrown into the body.
    if (n > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
      throw_current();
    exc = make_thrown(args, n);
  } catch (...) {
    return translate_current();
  }
  PyObject* o = nullptr;
  PySendResult r = driver_throw_exc(s, std::move(exc), &o);
  return send_result_to_python(r, o, self);
}

static PyObject* driver_close(DriverObject* self) {
  DriverState* d = self->s;
  if (!check_not_running(d)) return nullptr;
  // Running was refused above, so this covers Created and Done.
  if (d->st != St::Suspended) {
    // Never started, or finished: nothing of the body runs.
    d->st = St::Done;
    d->root = Co<Ref>();
    d->args.reset();
    Py_RETURN_NONE;
  }
  Ref exit = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
  if (!exit) return nullptr;
  PyObject* o = nullptr;
  PySendResult r = driver_throw_exc(self, std::move(exit), &o);
  // The body caught GeneratorExit and yielded again. The driver stays suspended and the yielded
  // value is dropped.
  if (r == PYGEN_NEXT) {
    Py_DECREF(o);
    PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", d->kind());
    return nullptr;
  }
  if (r == PYGEN_RETURN) return o;
  // Leaving the body through GeneratorExit is the normal way to close, so it is not passed on to
  // the caller.
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

static PyObject* driver_close_method(PyObject* self, PyObject*) { return driver_close(reinterpret_cast<DriverObject*>(self)); }

static PyObject* driver_await(PyObject* self) { return Py_NewRef(self); }

// Called by the garbage collector or from driver_dealloc, possibly while an exception is pending.
// That exception is set aside and restored, and errors raised here are reported as unraisable
// since there is no caller to receive them.
static void driver_finalize(PyObject* self) {
  auto* s = reinterpret_cast<DriverObject*>(self);
  DriverState* d = s->s;
  if (!d || d->st == St::Done) return;
  PyObject* saved = PyErr_GetRaisedException();
  if (d->st == St::Created) {
    if (!d->generator &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", d->qualname.get()) < 0)
      PyErr_WriteUnraisable(self);
    // Released without running the body. The Done state also keeps the warning from being issued
    // again.
    d->st = St::Done;
    d->root = Co<Ref>();
    d->args.reset();
  } else if (d->st == St::Suspended) {
    PyObject* r = driver_close(s);
    if (r)
      Py_DECREF(r);
    else
      PyErr_WriteUnraisable(self);
  }
  PyErr_SetRaisedException(saved);
}

static int driver_traverse(PyObject* self, visitproc visit, void* arg) {
  DriverState* d = reinterpret_cast<DriverObject*>(self)->s;
  if (!d) return 0;
  Py_VISIT(d->iter.get());
  Py_VISIT(d->out.get());
  auto visit_args = [&](const Args& a) -> int {
    Py_VISIT(a.function());
    for (const Ref& r : a) Py_VISIT(r.get());
    for (const Ref& r : a.kept()) Py_VISIT(r.get());
    return 0;
  };
  if (d->args)
    if (int r = visit_args(*d->args)) return r;
  for (const Args* a : d->direct_args)
    if (int r = visit_args(*a)) return r;
  for (const Ref* r : d->held) Py_VISIT(r->get());
  return 0;
}

static int driver_clear(PyObject* self) {
  DriverState* d = reinterpret_cast<DriverObject*>(self)->s;
  // The frames of a running chain are in use on the C++ stack and must not be destroyed.
  if (!d || d->st == St::Running) return 0;
  d->st = St::Done;
  // Destroyed before `args`, which the frames may refer to. The awaiter pointers cleared below
  // pointed into these frames.
  d->root = Co<Ref>();
  d->iter.reset();
  d->out.reset();
  d->awaiting = nullptr;
  d->yielding = nullptr;
  d->args.reset();
  return 0;
}

// Drivers that finished and were never finalized are kept for reuse: most
// coroutines live for one await, and allocating, tracking and freeing their
// objects is a good part of what an await of a C++ coroutine costs.
namespace {
constexpr size_t kFreeDrivers = 32;
std::vector<DriverObject*> free_drivers;  // guarded by the GIL
}  // namespace

static void driver_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<DriverObject*>(self);
  PyObject_GC_UnTrack(self);
  if (s->weakrefs) PyObject_ClearWeakRefs(self);
  release_stop_value(self);
  // The collector's finalized mark stays with the memory, so an object that has it would skip its
  // finalizer in a later life and is not reused.
  bool reusable = s->s->st == St::Done && !PyObject_GC_IsFinalized(self);
  if (!reusable) {  // the finalizer may still have work (close, the never-awaited warning)
    // The finalizer runs Python code and may resurrect the object, which must then be tracked
    // again like a live one.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
  }
  s->s->~DriverState();
  s->s = nullptr;
  // Drivers of both types share this list, as their layout is the same. The memory is kept
  // uninitialised until alloc_driver rebuilds the state.
  if (reusable && free_drivers.size() < kFreeDrivers) {
    try {
      free_drivers.push_back(s);
      return;
    } catch (...) {
    }
  }
  PyObject_GC_Del(self);
}

static PyObject* driver_repr(PyObject* self) {
  DriverState* d = reinterpret_cast<DriverObject*>(self)->s;
  return PyUnicode_FromFormat("<%s object %U at %p>", d->kind(), d->qualname.get(), self);
}

static PyObject* get_name(PyObject* self, void*) { return reinterpret_cast<DriverObject*>(self)->s->name.newref(); }
static PyObject* get_qualname(PyObject* self, void*) {
  return reinterpret_cast<DriverObject*>(self)->s->qualname.newref();
}
// `v` is null when the attribute is being deleted, which is refused like a non-string. The old
// text stays in place on failure.
static int set_text(Ref& slot, PyObject* v, const char* what) {
  if (!v || !PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  slot = Ref::borrow(v);
  return 0;
}
static int set_name(PyObject* self, PyObject* v, void*) {
  return set_text(reinterpret_cast<DriverObject*>(self)->s->name, v, "__name__");
}
static int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(reinterpret_cast<DriverObject*>(self)->s->qualname, v, "__qualname__");
}
static PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<DriverObject*>(self)->s->st == St::Running);
}
static PyObject* get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<DriverObject*>(self)->s->st == St::Suspended);
}
// None before the start, after the end, at a co_yield, and while C++ code is running after a
// delegate's outcome was delivered.
static PyObject* get_await(PyObject* self, void*) {
  DriverState* d = reinterpret_cast<DriverObject*>(self)->s;
  return d->iter ? d->iter.newref() : Py_NewRef(Py_None);
}
// For attributes that describe a Python frame or code object, which a C++ body does not have.
static PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

static PyMethodDef driver_methods[] = {
    {"send", driver_send_method, METH_O, "send(arg) -> send 'arg' into the coroutine,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(driver_throw_method)), METH_FASTCALL,
     "throw(value)\nRaise exception in the coroutine, return next yielded value or raise StopIteration."},
    {"close", driver_close_method, METH_NOARGS, "close() -> raise GeneratorExit inside the coroutine."},
    {nullptr, nullptr, 0, nullptr}};

static PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyGetSetDef generator_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_none, nullptr, nullptr, nullptr},
    {"gi_frame", get_none, nullptr, nullptr, nullptr},
    {"gi_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Slots in order: am_await, am_aiter, am_anext, am_send. Only the coroutine type has am_await, so
// a generator driver cannot be awaited.
static PyAsyncMethods coroutine_async = {driver_await, nullptr, nullptr, driver_am_send};
static PyAsyncMethods generator_async = {nullptr, nullptr, nullptr, driver_am_send};

static PyTypeObject make_type(const char* name, bool generator) {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = name;
  t.tp_basicsize = sizeof(DriverObject);
  t.tp_dealloc = driver_dealloc;
  t.tp_repr = driver_repr;
  // Py_TPFLAGS_BASETYPE is left out, so Python cannot subclass these types. driver_dealloc and the
  // free list count on the exact object size.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_traverse = driver_traverse;
  t.tp_clear = driver_clear;
  t.tp_weaklistoffset = offsetof(DriverObject, weakrefs);
  // Needed for coroutines too: driver_await returns the driver itself, and the result of __await__
  // must be an iterator.
  t.tp_iternext = driver_iternext;
  t.tp_methods = driver_methods;
  t.tp_getset = generator ? generator_getset : coroutine_getset;
  t.tp_finalize = driver_finalize;
  t.tp_as_async = generator ? &generator_async : &coroutine_async;
  if (generator) t.tp_iter = PyObject_SelfIter;
  return t;
}

PyTypeObject CoroutineType = make_type("glue.coroutine", false);
PyTypeObject GeneratorType = make_type("glue.generator", true);

void init_coroutines() {
  static bool ready = false;
  if (ready) return;
  check(PyType_Ready(&CoroutineType));
  check(PyType_Ready(&GeneratorType));
  Ref abc = import("collections.abc");
  call_method(abc.attr("Coroutine"), "register", to_py(reinterpret_cast<PyObject*>(&CoroutineType)));
  call_method(abc.attr("Generator"), "register", to_py(reinterpret_cast<PyObject*>(&GeneratorType)));
  // Set last, so that a failure above leaves it false and the next call tries again.
  ready = true;
}

static long long driver_count = 0;
long long drivers_made() { return driver_count; }

static DriverObject* alloc_driver(bool generator, const Ref& name, const Ref& qualname) {
  init_coroutines();
  // Counts reused objects as well as newly allocated ones.
  ++driver_count;
  PyTypeObject* type = generator ? &GeneratorType : &CoroutineType;
  DriverObject* self;
  if (!free_drivers.empty()) {
    self = free_drivers.back();
    free_drivers.pop_back();
    // The recycled object may have been of the other type. _Py_NewReference then gives it a fresh
    // reference count of 1.
    Py_SET_TYPE(self, type);
    _Py_NewReference(reinterpret_cast<PyObject*>(self));
  } else {
    self = PyObject_GC_New(DriverObject, type);
    if (!self) throw_current();
  }
  self->weakrefs = nullptr;
  self->s = new (self->storage) DriverState();
  self->s->name = name;
  self->s->qualname = qualname;
  self->s->generator = generator;
  // Tracked only now, because the collector may call driver_traverse at any later allocation and
  // must find a finished state.
  PyObject_GC_Track(self);
  return self;
}

// The driver must be fresh and `co` must hold a coroutine. The promise gets its driver before the
// first resume, since children copy the pointer from it. Until this call the state is Done, so a
// driver dropped earlier gives no never-awaited warning.
void set_driver_coroutine(const Ref& driver, Co<Ref> co) {
  DriverState* d = reinterpret_cast<DriverObject*>(driver.get())->s;
  d->root = std::move(co);
  d->root.promise()->driver = d;
  d->st = St::Created;
}

NewDriver new_driver(bool generator, const Ref& name, const Ref& qualname, PyObject* fn, size_t nparams) {
  DriverObject* self = alloc_driver(generator, name, qualname);
  // Takes ownership before the arguments are built, so the driver is released if that throws.
  Ref obj = Ref::steal(reinterpret_cast<PyObject*>(self));
  self->s->args.emplace(fn, nparams);
  // The Args pointer refers to storage inside the Python object, so moving `obj` does not affect
  // it. It is valid until the driver finishes, is closed or is cleared.
  return NewDriver{std::move(obj), &*self->s->args};
}

Ref make_coroutine(Co<Ref> co, Ref name, Ref qualname) {
  Ref obj = Ref::steal(reinterpret_cast<PyObject*>(alloc_driver(false, name, qualname)));
  set_driver_coroutine(obj, std::move(co));
  return obj;
}

}  // namespace glue
