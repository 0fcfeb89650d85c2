// vorn_sandbox.template.base: BaseTemplateBuilder, the contract of every template builder.
#include "glue/glue.hpp"

using namespace glue;

namespace {

Ref not_implemented(Args&) { raise(PyExc_NotImplementedError); }

Ref ensure(Args& a) {
  Ref self = a["self"], spec = a["spec"];
  try {
    if (!truthy(spec.attr("force_rebuild"))) {
      Ref ref = call_method(self, "_resolve_ref", spec.attr("template_id"));
      if (!ref.is_none()) return call_method(self, "_skipped", ref, str("already usable"));
    }
    Ref result = call_method(self, "build", spec);
    Ref failed = GLOBAL(a, "TemplateBuildStatus").attr("FAILED");
    if (result.attr("status").is(failed) && !truthy(spec.attr("force_rebuild"))) {
      Ref ref = call_method(self, "_resolve_ref", spec.attr("template_id"));
      if (!ref.is_none()) return call_method(self, "_skipped", ref, str("usable after failed build (concurrent build?)"));
    }
    return result;
  } catch (Error& e) {
    Ref stage = isinstance(e.exc, GLOBAL(a, "CodeInterpreterError")) ? e.exc.attr("stage")
                                                                      : GLOBAL(a, "Stage").attr("TEMPLATE_BUILD");
    Ref extra = new_dict();
    dict_set(extra, "error_code", stage);
    {
      Handling handling(e.exc);  // what the logger's traceback flag reads
      call_method(GLOBAL(a, "logger"), "warning",
                  str("ensure failed for template " + repr_of(spec.attr("template_id")) + ": " + e.message()),
                  KW("exc_info", true), KW("extra", extra));
    }
    return call(GLOBAL(a, "TemplateBuildResult"), KW("status", GLOBAL(a, "TemplateBuildStatus").attr("FAILED")),
                KW("template_ref", none()), KW("detail", py_str(e.exc)), KW("stage", stage));
  }
}

Ref resolve_ref(Args& a) {
  Ref template_id = a["template_id"];
  return truthy(call_method(a["self"], "is_usable", template_id)) ? template_id : none();
}

Ref make_ref(Args& a) {
  return call(GLOBAL(a, "TemplateRef"), KW("provider", a["self"].attr("provider")), KW("value", a["value"]));
}

Ref skipped(Args& a) {
  return call(GLOBAL(a, "TemplateBuildResult"), KW("status", GLOBAL(a, "TemplateBuildStatus").attr("SKIPPED")),
              KW("template_ref", call_method(a["self"], "_make_ref", a["value"])), KW("detail", a["detail"]));
}

}  // namespace

GLUE_MODULE(base) {
  m.doc("Template builder contract: one uniform, idempotent interface for every provider.");
  m.from_import("abc", {"ABC", "abstractmethod"});
  m.from_import("pemlo_core.logging", {"LoggerManager"});
  m.from_import("vorn_sandbox.errors", {"CodeInterpreterError", "Stage"});
  m.from_import("vorn_sandbox.template.models",
                {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});
  m.set("logger", call_method(call(m.get("LoggerManager")), "get_logger", m.name));

  m.cls("BaseTemplateBuilder", tuple(m.get("ABC")))
      .doc("Abstract template builder: prepares a reusable provider template and hands back a TemplateRef.")
      .property("provider", not_implemented, "The backend this builder targets.", true)
      .property("supports_build", not_implemented, "Whether build produces a reusable reference.", true)
      .abstract("is_usable", {"self", "template_id"}, not_implemented,
                "Whether a usable template resolves for the handle.")
      .abstract("build", {"self", "spec"}, not_implemented, "Produce or refresh the template that spec describes.")
      .def("ensure", {"self", "spec"}, ensure,
           "Make the template exist idempotently; every outcome, ordinary errors included, is a result.")
      .def("_resolve_ref", {"self", "template_id"}, resolve_ref,
           "The provider-native reference for the handle when a usable template exists, else None.")
      .def("_make_ref", {"self", "value"}, make_ref, "A reference tagged with this builder's provider.")
      .def("_skipped", {"self", "value", "detail"}, skipped, "A SKIPPED result for an already usable template.")
      .make();
}
