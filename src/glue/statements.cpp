/*
 * Carries out the enter and exit steps of `with` and `async with`, and the stepping of `async
 * for`. The enter functions store the manager and its exit method in a state object owned by the
 * caller, and the matching exit function reads them back, so enter must have succeeded first. The
 * exit functions report whether the exception was suppressed; raising it again is left to the
 * caller.
 */
#include "statements.hpp"

namespace glue {

namespace {

// The special method `name` of type(obj), or a TypeError worded as Python's.
Ref special(const Ref& obj, Name name, const char* protocol, const char* missed) {
  // Looked up on the type, so an attribute set on the instance is ignored. The result is not bound
  // to obj, which is why callers pass the manager as first argument.
  if (Ref m = type_of(obj).attr_opt(name)) return m;
  if (missed)
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s protocol (missed %s method)",
                 Py_TYPE(obj.get())->tp_name, protocol, missed);
  else
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s protocol", Py_TYPE(obj.get())->tp_name,
                 protocol);
  throw_current();
}

// (type, value, traceback) of an exception, or three Nones.
Ref exc_triple(const Ref& error) {
  if (!error) return tuple(none(), none(), none());
  // The traceback is a new reference, or null when the exception has none.
  Ref tb = Ref::steal(PyException_GetTraceback(error.get()));
  return tuple(type_of(error), error, tb ? tb : none());
}

}  // namespace

Co<Ref> async_enter(AsyncWith& w, const Ref& cm) {
  PromiseBase* p = co_await this_promise();
  // Attached before being filled, so the collector can see these references while the coroutine is
  // suspended.
  w.cm.attach(p);
  w.exit.attach(p);
  w.cm.ref = cm;
  Ref enter = special(cm, "__aenter__", "asynchronous context manager", nullptr);
  // Looked up before __aenter__ is called, so a manager without __aexit__ fails before it is
  // entered.
  w.exit.ref = special(cm, "__aexit__", "asynchronous context manager", "__aexit__");
  co_return co_await py_await(call(enter, cm));
}

Co<bool> async_exit(AsyncWith& w, const Ref& error) {
  Ref args = exc_triple(error);
  Ref awaitable;
  {
    // Covers only the call that makes the awaitable, giving errors raised there the body's
    // exception as context. The scope must close before the co_await below.
    std::optional<Handling> handling;
    if (error) handling.emplace(error);
    awaitable = call(w.exit.ref, w.cm.ref, Ref::borrow(PyTuple_GET_ITEM(args.get(), 0)),
                     Ref::borrow(PyTuple_GET_ITEM(args.get(), 1)), Ref::borrow(PyTuple_GET_ITEM(args.get(), 2)));
  }
  Ref result = co_await py_await(std::move(awaitable));
  // Without an error the result is ignored and its truth value is not even evaluated.
  co_return error && truthy(result);
}

Ref aiter(const Ref& obj) { return own(PyObject_GetAIter(obj.get())); }

Co<Ref> anext(const Ref& it) {
  PyTypeObject* t = Py_TYPE(it.get());
  if (!t->tp_as_async || !t->tp_as_async->am_anext) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an async iterator", t->tp_name);
    throw_current();
  }
  auto next = co_await capture(py_await(own(t->tp_as_async->am_anext(it.get()))));
  // Only the end of iteration becomes an empty Ref; take() raises other captured exceptions again.
  if (next.is(PyExc_StopAsyncIteration)) co_return Ref();
  co_return next.take();
}

Ref with_enter(With& w, const Ref& cm, PromiseBase* p) {
  w.cm.attach(p);
  w.exit.attach(p);
  Ref enter = special(cm, "__enter__", "context manager", nullptr);
  w.exit.ref = special(cm, "__exit__", "context manager", "__exit__");
  w.cm.ref = cm;
  return call(enter, cm);
}

bool with_exit(With& w, const Ref& error) {
  Ref args = exc_triple(error);
  // No suspension happens here, so the exception stays the handled one through both __exit__ and
  // the truth test of its result.
  std::optional<Handling> handling;
  if (error) handling.emplace(error);
  Ref result = call(w.exit.ref, w.cm.ref, Ref::borrow(PyTuple_GET_ITEM(args.get(), 0)),
                    Ref::borrow(PyTuple_GET_ITEM(args.get(), 1)), Ref::borrow(PyTuple_GET_ITEM(args.get(), 2)));
  return error && truthy(result);
}

}  // namespace glue
