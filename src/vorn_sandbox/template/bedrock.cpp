// vorn_sandbox.template.bedrock: the builder for a provider without templates.
#include "vorn_sandbox/common.hpp"

using namespace glue;

namespace {

Ref provider(Args& a, Ref&) { return a.global("SandboxProvider").attr("BEDROCK"); }

// The answer covers the whole provider and reads nothing from the instance; is_usable and build
// below say the same, so the three must change together.
bool supports_build(Args&, Ref&) { return false; }

bool is_usable(Args&, Ref&, Ref&) { return false; }

// Reports the refusal as a result instead of raising, so a caller can handle it through status.
// template_ref is None because there is no template to point to, and detail carries the advice
// text set in the module body.
Ref build(Args& a, Ref&, Ref&) {
  return call(a.global("TemplateBuildResult"), kw("status", a.global("TemplateBuildStatus").attr("UNSUPPORTED")),
              kw("template_ref", none()), kw("detail", a.global("_UNSUPPORTED_DETAIL")));
}

}  // namespace

GLUE_MODULE(bedrock) {
  m.doc("Bedrock AgentCore template builder: the code interpreter is a fixed environment, so nothing is built.");
  m.from_import("vorn_sandbox.template.base", {"BaseTemplateBuilder"});
  m.from_import("vorn_sandbox.template.models",
                {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
  // build looks this text up by name in the module's globals when it is called, so the name must
  // be the same in both places.
  m.set("_UNSUPPORTED_DETAIL",
        str("Bedrock AgentCore has no template mechanism; install packages per session via "
            "BedrockAgentCoreSandbox.execute_command('pip install ...')."));

  m.cls("BedrockTemplateBuilder", tuple(m.get("BaseTemplateBuilder")))
      .doc("Template builder for Bedrock AgentCore, which has no template mechanism: every build is unsupported.")
      .def("provider", {"self"}, provider, "SandboxProvider.BEDROCK.", {property})
      .def("supports_build", {"self"}, supports_build, "Always False: there is nothing to build.", {property})
      .def("is_usable", {"self", "template_id"}, is_usable, "Always False.")
      .def("build", {"self", "spec"}, build, "An UNSUPPORTED result; ``spec`` is not read.")
      .make();
}
