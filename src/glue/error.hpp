// Python exceptions inside C++.
//
// A Python error travels as a C++ exception that owns the exception object
// (traceback, cause, context and notes intact). It is thrown as the most
// specific of three types, mirroring Python's families:
//
//   BaseError   any BaseException (KeyboardInterrupt, SystemExit, ...)
//   Error       the Exception family            (derives from BaseError)
//   Cancelled   asyncio.CancelledError          (derives from BaseError)
//
// so `catch (glue::Error&)` behaves like `except Exception:` and lets a
// cancellation or an interpreter exit pass. None of them is a std::exception.
#pragma once

#include <source_location>

#include "ref.hpp"

namespace glue {

// Whether `except types:` catches `exc`: `types` is an exception class or a
// tuple of them. Anything else (a tuple member that is not an exception class,
// a nested tuple too) raises the TypeError that `except` raises, with `exc` as
// its context.
bool exception_matches(PyObject* exc, PyObject* types);

struct BaseError {
  Ref exc;
  explicit BaseError(Ref e) noexcept : exc(std::move(e)) {}
  // Whether `except types:` catches it (see exception_matches).
  bool is(PyObject* types) const { return exception_matches(exc.get(), types); }
  bool is(const Ref& type) const { return is(type.get()); }
  std::string message() const { return str_of(exc); }
};
struct Error : BaseError {
  using BaseError::BaseError;
};
struct Cancelled : BaseError {
  using BaseError::BaseError;
};

// asyncio.CancelledError
PyObject* cancelled_error_type();

// Throws `exc` as the C++ type of its family. When a C++ handler is running
// (we are inside a catch block for a BaseError) and the exception has no
// context yet, the handled exception becomes its __context__.
[[noreturn]] void throw_exc(Ref exc);
// Throws the raised Python error (the error indicator is cleared).
[[noreturn]] void throw_current();

// Puts an error back into the error indicator.
inline void restore(const BaseError& e) noexcept { PyErr_SetRaisedException(e.exc.newref()); }

// The exception a C++ handler is handling right now, or the exception Python
// code up the stack is handling; empty when there is none.
Ref handled_exception();

// For the duration of a scope, `exc` is the exception Python code sees as
// being handled (sys.exception(), sys.exc_info()), as inside an except block.
// C++ handlers do not set it by themselves.
class Handling {
 public:
  explicit Handling(const Ref& exc) : previous_(Ref::steal(PyErr_GetHandledException())) {
    PyErr_SetHandledException(exc.get());
  }
  ~Handling() { PyErr_SetHandledException(previous_.get()); }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  Ref previous_;
};

// Builds type(message).
Ref new_exc(PyObject* type, std::string_view message);
Ref new_exc(const Ref& type, std::string_view message);

// `raise exc`: sets __context__ to the exception being handled (as Python's
// raise statement does), adds a traceback entry for the raise site, throws.
[[noreturn]] void raise(Ref exc, std::source_location loc = std::source_location::current());
[[noreturn]] void raise(PyObject* type, std::string_view message,
                        std::source_location loc = std::source_location::current());
[[noreturn]] void raise(PyObject* type, const Ref& message, std::source_location loc = std::source_location::current());
// `raise type()`: no arguments at all.
[[noreturn]] void raise(PyObject* type, std::source_location loc = std::source_location::current());
// `raise exc from cause`; a None cause gives `raise exc from None`.
[[noreturn]] void raise_from(Ref exc, Ref cause, std::source_location loc = std::source_location::current());
[[noreturn]] void raise_from(PyObject* type, std::string_view message, Ref cause,
                             std::source_location loc = std::source_location::current());

// Adds a traceback entry "File <file>, line <line>, in <function>" to exc.
void add_traceback(const Ref& exc, const char* file, int line, const char* function);
// The same for a code object made for it (PyCode_NewEmpty), in a frame with
// `globals` (an empty dict when not set).
void add_traceback(const Ref& exc, const Ref& code, const Ref& globals) noexcept;

// Turns the C++ exception being handled into the Python error indicator.
// Call only from a catch block. Always returns nullptr.
PyObject* translate_current() noexcept;

// Runs f() -> Ref at a C API boundary: no C++ exception escapes.
template <class F>
PyObject* guard(F&& f) noexcept {
  try {
    return f().release();
  } catch (...) {
    return translate_current();
  }
}
template <class F>
int guard_int(F&& f) noexcept {
  try {
    f();
    return 0;
  } catch (...) {
    translate_current();
    return -1;
  }
}

}  // namespace glue
