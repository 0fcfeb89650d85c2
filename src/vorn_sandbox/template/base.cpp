// vorn_sandbox.template.base: BaseTemplateBuilder, the contract of every template builder.
#include <string_view>

#include "vorn_sandbox/common.hpp"

using namespace glue;

namespace {

// Supplies the shared part of template builders: an `ensure` that makes a template exist and
// reports the outcome as a result. It first asks `_resolve_ref` whether the template is usable and
// returns SKIPPED if so; otherwise it runs the provider's `build`, and after a FAILED result it
// looks once more. Ordinary errors on the way are logged and become a FAILED result. The helpers
// are called through `self`, so a subclass can replace one of them and `ensure` will use it.
Ref ensure(Args& a, Ref& self, Ref& spec) {
  // The SKIPPED result when the template resolves and no rebuild is forced; else empty.
  auto skipped_if_usable = [&](std::string_view detail) -> Ref {
    // Checked on both looks: under a forced rebuild, a template that still resolves may be the old
    // one and must not hide a failed build. The empty Ref means "not skipped" and is distinct from
    // Python's None.
    if (truthy(spec.attr("force_rebuild"))) return Ref();
    Ref ref = call_method(self, "_resolve_ref", spec.attr("template_id"));
    return ref.is_none() ? Ref() : call_method(self, "_skipped", ref, str(detail));
  };
  try {
    if (Ref skipped = skipped_if_usable("already usable")) return skipped;
    Ref result = call_method(self, "build", spec);
    // Another process may have finished the same template meanwhile, which makes this build fail
    // though the template is there. The second look follows a returned FAILED; a `build` that
    // raises goes to the handler instead.
    if (result.attr("status").is(a.global("TemplateBuildStatus").attr("FAILED")))
      if (Ref skipped = skipped_if_usable("usable after failed build (concurrent build?)")) return skipped;
    return result;
  } catch (Error& e) {
    Handling handling(e.exc);  // what the logger's traceback flag reads
    // The package's own errors say at which stage they arose; any other exception is put down to
    // the template build. The same value goes into the log record and the result.
    Ref stage = isinstance(e.exc, a.global("CodeInterpreterError")) ? e.exc.attr("stage")
                                                                     : a.global("Stage").attr("TEMPLATE_BUILD");
    vorn::log(a, "warning", format("ensure failed for template {!r}: {}", spec.attr("template_id"), e.exc),
              kw("exc_info", true), kw("extra", dict_of({{"error_code", stage}})));
    return call(a.global("TemplateBuildResult"), kw("status", a.global("TemplateBuildStatus").attr("FAILED")),
                kw("template_ref", none()), kw("detail", py_str(e.exc)), kw("stage", stage));
  }
}

// By default the handle is its own reference: a usable "t1" gives "t1" and an unusable one None. A
// provider whose native reference differs from the handle has to override this.
Ref resolve_ref(Args&, Ref& self, Ref& template_id) {
  return truthy(call_method(self, "is_usable", template_id)) ? template_id : none();
}

Ref make_ref(Args& a, Ref& self, Ref& value) {
  return call(a.global("TemplateRef"), kw("provider", self.attr("provider")), kw("value", value));
}

// Wraps the plain value through `_make_ref`, so "t1" ends up in a TemplateRef that also names the
// provider. Callers pass the value and not a finished reference.
Ref skipped(Args& a, Ref& self, Ref& value, Ref& detail) {
  return call(a.global("TemplateBuildResult"), kw("status", a.global("TemplateBuildStatus").attr("SKIPPED")),
              kw("template_ref", call_method(self, "_make_ref", value)), kw("detail", detail));
}

}  // namespace

GLUE_MODULE(base) {
  m.doc("Template builder contract: one uniform, idempotent interface for every provider.");
  m.from_import("abc", {"ABC", "abstractmethod"});
  m.from_import("vorn_sandbox.errors", {"CodeInterpreterError", "Stage"});
  m.from_import("vorn_sandbox.template.models",
                {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
  vorn::module_logger(m);

  // Python refuses to instantiate a subclass until it defines the four abstract members. `ensure`
  // does not consult `supports_build`; a caller that cares has to ask for it.
  m.cls("BaseTemplateBuilder", tuple(m.get("ABC")))
      .doc("Abstract template builder: prepares a reusable provider template and hands back a TemplateRef.")
      .abstract("provider", {"self"}, FnKind::Sync, "The backend this builder targets.", {property})
      .abstract("supports_build", {"self"}, FnKind::Sync, "Whether build produces a reusable reference.", {property})
      .abstract("is_usable", {"self", "template_id"}, FnKind::Sync,
                "Whether a usable template resolves for the handle.")
      .abstract("build", {"self", "spec"}, FnKind::Sync, "Produce or refresh the template that spec describes.")
      .def("ensure", {"self", "spec"}, ensure,
           "Make the template exist idempotently; every outcome, ordinary errors included, is a result.")
      .def("_resolve_ref", {"self", "template_id"}, resolve_ref,
           "The provider-native reference for the handle when a usable template exists, else None.")
      .def("_make_ref", {"self", "value"}, make_ref, "A reference tagged with this builder's provider.")
      .def("_skipped", {"self", "value", "detail"}, skipped, "A SKIPPED result for an already usable template.")
      .make();
}
