// What the template builders share: the pip package line.
#pragma once

#include "vorn_sandbox/common.hpp"

namespace builders {

using namespace glue;

// The packages as POSIX shell words (shlex.quote), in order, joined by blanks.
inline Ref package_line(Args& a, const Ref& packages) {
  Ref quote = a.global("shlex").attr("quote");
  Ref quoted = new_list();
  Ref it = iter(packages);
  while (Ref package = next(it)) list_append(quoted, call(quote, package));
  return call_method(str(" "), "join", quoted);
}

}  // namespace builders
