/*
 * Moves exceptions between Python's error indicator and C++ throws. Errors from failed C API calls
 * enter through throw_current, while the raise functions build new ones the way a Python raise
 * statement would, with context and a traceback entry. Both routes end in throw_classified, which
 * picks the C++ type from the Python class. At the boundary back to Python, translate_current
 * turns whatever is in flight into the indicator again. Helpers that call Python while an error
 * may be pending set the indicator aside first and put it back afterwards.
 */
#include "error.hpp"

#include <frameobject.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace glue {

PyObject* cancelled_error_type() {
  // Until asyncio is loaded no CancelledError can exist; importing it just to
  // classify an error would load the whole asyncio package.
  static PyObject* type = nullptr;
  // A null result is not cached, so each call looks again until asyncio.exceptions has been
  // loaded. Once found, the type keeps its reference for the life of the process.
  if (!type) {
    PyObject* saved = PyErr_GetRaisedException();
    Ref m = Ref::steal(PyImport_GetModule(Name("asyncio.exceptions").get()));
    if (m) type = PyObject_GetAttrString(m.get(), "CancelledError");
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
  }
  return type;
}

namespace {

// Python's cycle guard when linking `exc` under `handled` as its context:
// cut `exc` out of handled's own context chain first.
void link_context(PyObject* exc, PyObject* handled) {
  // Re-raising the exception being handled must not make it its own context.
  if (handled == exc) return;
  PyObject* o = handled;
  PyObject* slow = handled;
  bool toggle = false;
  // Example: with handled A -> B -> exc, the link from B is cut, and the final step gives exc -> A
  // -> B instead of a loop.
  while (PyObject* ctx = PyException_GetContext(o)) {
    Py_DECREF(ctx);  // still referenced by o
    if (ctx == exc) {
      PyException_SetContext(o, nullptr);
      break;
    }
    o = ctx;
    if (o == slow) break;  // a cycle already there, fully visited
    // slow advances on every second step, so o meets it if the chain already loops without
    // containing exc; otherwise the walk would not end.
    if (toggle) {
      slow = PyException_GetContext(slow);
      Py_DECREF(slow);
    }
    toggle = !toggle;
  }
  PyException_SetContext(exc, Py_NewRef(handled));
}

Ref handled_cpp_exception() {
  std::exception_ptr cur = std::current_exception();
  if (!cur) return {};
  // An exception_ptr cannot be inspected directly, so it is rethrown here to reach its Python
  // object. Error and Cancelled match too, being derived from BaseError; foreign C++ exceptions
  // give an empty Ref.
  try {
    std::rethrow_exception(cur);
  } catch (BaseError& e) {
    return e.exc;
  } catch (...) {
  }
  return {};
}

}  // namespace

Ref handled_exception() {
  // The C++ handler goes first because entering a catch block does not update Python's own handled
  // exception.
  if (Ref h = handled_cpp_exception()) return h;
  PyObject* h = PyErr_GetHandledException();
  if (h == Py_None) {
    Py_DECREF(h);
    return {};
  }
  return Ref::steal(h);
}

[[noreturn]] static void throw_classified(Ref exc) {
  PyObject* o = exc.get();
  PyObject* cancelled = cancelled_error_type();
  if (cancelled && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cancelled))) throw Cancelled(std::move(exc));
  if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) throw Error(std::move(exc));
  throw BaseError(std::move(exc));
}

bool exception_matches(PyObject* exc, PyObject* types) {
  // `except` checks every member of a tuple before matching any of them.
  bool valid = PyExceptionClass_Check(types);
  if (PyTuple_Check(types)) {
    valid = true;
    // An empty tuple stays valid and matches nothing. A nested tuple fails the check because it is
    // not a class.
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(types); valid && i < n; ++i)
      valid = PyExceptionClass_Check(PyTuple_GET_ITEM(types, i));
  }
  if (!valid) {
    Ref error = new_exc(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    link_context(error.get(), exc);
    throw_classified(std::move(error));
  }
  return PyErr_GivenExceptionMatches(exc, types);
}

void throw_exc(Ref exc) {
  // Unlike raise, this keeps a context that is already there and adds no traceback entry, so an
  // error passing through keeps its history.
  if (Ref h = handled_cpp_exception()) {
    PyObject* ctx = PyException_GetContext(exc.get());
    if (ctx)
      Py_DECREF(ctx);
    else
      link_context(exc.get(), h.get());
  }
  throw_classified(std::move(exc));
}

void throw_current() {
  PyObject* e = PyErr_GetRaisedException();
  if (!e) {
    throw_classified(own(PyObject_CallFunction(PyExc_SystemError, "s", "error return without exception set")));
  }
  throw_exc(Ref::steal(e));
}

Ref new_exc(PyObject* type, std::string_view message) {
  Ref msg = to_py(message);
  return own(PyObject_CallOneArg(type, msg.get()));
}
Ref new_exc(const Ref& type, std::string_view message) { return new_exc(type.get(), message); }

void add_traceback(const Ref& exc, const Ref& code, const Ref& globals) noexcept {
  // Same steps as the interpreter's own helper for C frames: a frame of an
  // empty code object at the given position, pushed onto the traceback.
  PyObject* saved = PyErr_GetRaisedException();
  Ref frame_globals = globals ? globals : Ref::steal(PyDict_New());
  if (frame_globals) {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                                       frame_globals.get(), nullptr);
    if (frame) {
      // PyTraceBack_Here extends the traceback of the raised exception, so exc has to sit in the
      // indicator during the call. The setter consumes the new reference.
      PyErr_SetRaisedException(exc.newref());
      PyTraceBack_Here(frame);
      Py_DECREF(PyErr_GetRaisedException());  // exc now carries the entry
      Py_DECREF(frame);
    }
  }
  // The entry is best effort: a failure to build the dict or frame is dropped, and the caller's
  // pending error returns.
  PyErr_Clear();
  PyErr_SetRaisedException(saved);
}

void add_traceback(const Ref& exc, const char* file, int line, const char* function) {
  PyObject* saved = PyErr_GetRaisedException();
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line)));
  PyErr_Clear();
  PyErr_SetRaisedException(saved);
  if (code) add_traceback(exc, code, Ref());
}

// "Ref {anonymous}::ns::name(glue::Args&)" -> "name"
static std::string short_function(const char* signature) {
  std::string_view s(signature);
  // The example is cut at the first parenthesis, then after the last colon or space. If nothing is
  // left, as when a space comes right before that parenthesis, the name becomes <C++>.
  s = s.substr(0, s.find('('));
  size_t cut = s.find_last_of(": ");
  if (cut != std::string_view::npos) s = s.substr(cut + 1);
  return std::string(s.empty() ? std::string_view("<C++>") : s);
}

// What `raise x` raises for `x`: an exception class is called without arguments; anything that is
// not an exception is Python's TypeError, `what`.
static Ref exception_of(Ref x, const char* what) {
  if (PyExceptionClass_Check(x.get())) {
    Ref made = own(PyObject_CallNoArgs(x.get()));
    // A class can return any object from __new__, so the result is checked too.
    if (PyExceptionInstance_Check(made.get())) return made;
    Ref text = own(PyUnicode_FromFormat("calling %R should have returned an instance of BaseException, not %R",
                                        x.get(), reinterpret_cast<PyObject*>(Py_TYPE(made.get()))));
    return own(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  }
  if (PyExceptionInstance_Check(x.get())) return x;
  return new_exc(PyExc_TypeError, what);
}

void raise(Ref exc, std::source_location loc) {
  exc = exception_of(std::move(exc), "exceptions must derive from BaseException");
  // Replaces any earlier context, as a raise statement does. throw_classified follows directly
  // since the context is settled here.
  if (Ref h = handled_exception()) link_context(exc.get(), h.get());
  add_traceback(exc, loc.file_name(), static_cast<int>(loc.line()), short_function(loc.function_name()).c_str());
  throw_classified(std::move(exc));
}

void raise(PyObject* type, std::string_view message, std::source_location loc) {
  // loc is passed on explicitly; its default would record this forwarding line as the raise site.
  raise(new_exc(type, message), loc);
}

void raise(PyObject* type, const Ref& message, std::source_location loc) {
  raise(own(PyObject_CallOneArg(type, message.get())), loc);
}

void raise(PyObject* type, std::source_location loc) { raise(own(PyObject_CallNoArgs(type)), loc); }

void raise_from(Ref exc, Ref cause, std::source_location loc) {
  // `raise X from Y`: __cause__ = Y (None allowed), __suppress_context__ = True.
  exc = exception_of(std::move(exc), "exceptions must derive from BaseException");
  if (cause && !cause.is_none() && !PyExceptionInstance_Check(cause.get())) {
    constexpr const char* invalid = "exception causes must derive from BaseException";
    // An invalid cause raises this TypeError in place of exc.
    if (!PyExceptionClass_Check(cause.get())) raise(new_exc(PyExc_TypeError, invalid), loc);
    cause = exception_of(std::move(cause), invalid);
  }
  if (!cause || cause.is_none())
    PyException_SetCause(exc.get(), nullptr);
  else
    PyException_SetCause(exc.get(), cause.release());
  // PyException_SetCause also sets __suppress_context__.
  raise(std::move(exc), loc);
}

void raise_from(PyObject* type, std::string_view message, Ref cause, std::source_location loc) {
  raise_from(new_exc(type, message), std::move(cause), loc);
}

PyObject* translate_current() noexcept {
  try {
    throw;
  } catch (BaseError& e) {
    // BaseError is not a std::exception and needs its own handler; bad_alloc is one, so it must
    // precede the general case to become MemoryError.
    restore(e);
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
  return nullptr;
}

}  // namespace glue
