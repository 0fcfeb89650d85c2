// What the template builders that build share: the traced `build` method, the
// span's template id, the pip package line and plain log lines.
#pragma once

#include <string>

#include "glue/glue.hpp"

namespace builders {

using namespace glue;

inline void log(Args& a, Name level, const std::string& message) {
  call_method(GLOBAL(a, "logger"), level, str(message));
}

// traced(SpanName.TEMPLATE_BUILD, **{SpanAttr.BACKEND: backend})
inline Ref build_tracer(Module& m, const char* backend) {
  Ref static_attrs = new_dict();
  dict_set(static_attrs, m.get("SpanAttr").attr("BACKEND"), str(backend));
  return call_star(m.get("traced"), tuple(m.get("SpanName").attr("TEMPLATE_BUILD")), static_attrs);
}

// set_current_span_attributes(**{SpanAttr.TEMPLATE_ID: template_id})
inline void set_template_id(Args& a, const Ref& template_id) {
  Ref attrs = new_dict();
  dict_set(attrs, GLOBAL(a, "SpanAttr").attr("TEMPLATE_ID"), template_id);
  call_star(GLOBAL(a, "set_current_span_attributes"), tuple(), attrs);
}

// The packages as POSIX shell words (shlex.quote), in order, joined by blanks.
inline std::string package_line(Args& a, const Ref& packages) {
  Ref quoted = new_list();
  Ref quote = GLOBAL(a, "shlex").attr("quote");
  Ref it = iter(packages);
  while (Ref package = next(it)) list_append(quoted, call(quote, package));
  return str_of(call_method(str(" "), "join", quoted));
}

}  // namespace builders
