// The bound arguments of one call of a toolkit function.
#pragma once

#include <forward_list>
#include <memory>
#include <string_view>

#include "ref.hpp"

namespace glue {

class Args {
 public:
  Args(PyObject* fn, size_t n) : fn_(Ref::borrow(fn)), n_(n) {
    if (n > kInline) {
      heap_ = std::make_unique<Ref[]>(n);
      v_ = heap_.get();
    }
  }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // Parameter values in declaration order; *args is a tuple, **kwargs a dict.
  Ref& operator[](size_t i) { return v_[i]; }
  const Ref& operator[](size_t i) const { return v_[i]; }
  // By parameter name (a name the signature does not declare is a bug).
  Ref& operator[](std::string_view name);
  size_t size() const noexcept { return n_; }
  const Ref* begin() const noexcept { return v_; }
  const Ref* end() const noexcept { return v_ + n_; }

  // A module global of the defining module, looked up now (then builtins),
  // NameError when absent: what a Python function body sees.
  Ref global(Name name) const { return global(name.get()); }
  Ref global(const Ref& name) const { return global(name.get()); }
  Ref global(PyObject* name) const;
  // The defining module's dict (what make_function takes as globals).
  Ref globals() const;
  // Values captured when the function was made (FunctionDef::cells).
  const Ref& cell(size_t i) const;
  // The class the function was defined in (what super() needs).
  Ref owner() const;
  PyObject* function() const noexcept { return fn_.get(); }

  // A local that lives across an await: `Ref& client = a.keep(make());`, or
  // `Ref& item = a.keep();` for one assigned later. The slot stays where it
  // is, the garbage collector's traverse of the coroutine reaches it, and it
  // is released when the call ends, as a Python function's locals are. Each
  // keep is a new slot: keep once before a loop and assign inside it.
  Ref& keep(Ref r = {}) {
    kept_.push_front(std::move(r));
    return kept_.front();
  }
  const std::forward_list<Ref>& kept() const noexcept { return kept_; }

 private:
  static constexpr size_t kInline = 6;
  Ref fn_;
  size_t n_;
  Ref inline_[kInline];
  std::unique_ptr<Ref[]> heap_;
  Ref* v_ = inline_;
  std::forward_list<Ref> kept_;
};


}  // namespace glue
