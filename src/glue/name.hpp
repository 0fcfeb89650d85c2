// Names of attributes, globals and keywords, written as string literals.
//
// `Name` can only be made from a literal (its constructor is consteval), and
// each literal is interned once: the first use stores the interned str in a
// table keyed by the literal's address. Names computed at run time are
// passed as a `Ref` instead. A name is only the text; the object it names is
// looked up wherever the name is used, at call time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace glue {

class Name {
 public:
  template <size_t N>
  consteval Name(const char (&text)[N]) noexcept : text_(text) {}  // NOLINT: literals convert implicitly

  // The interned str (borrowed; it lives as long as the process).
  PyObject* get() const;
  const char* c_str() const noexcept { return text_; }

 private:
  const char* text_;
};

// The interned str for text that is not a literal (kept for the process).
PyObject* intern(const char* text);

}  // namespace glue
