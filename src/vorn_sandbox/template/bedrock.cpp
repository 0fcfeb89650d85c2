// vorn_sandbox.template.bedrock: the builder for a provider without templates.
#include "glue/glue.hpp"

using namespace glue;

namespace {

Ref provider(Args& a) { return GLOBAL(a, "SandboxProvider").attr("BEDROCK"); }

Ref never(Args&) { return py_bool(false); }

Ref build(Args& a) {
  return call(GLOBAL(a, "TemplateBuildResult"), KW("status", GLOBAL(a, "TemplateBuildStatus").attr("UNSUPPORTED")),
              KW("template_ref", none()), KW("detail", GLOBAL(a, "_UNSUPPORTED_DETAIL")));
}

}  // namespace

GLUE_MODULE(bedrock) {
  m.doc("Bedrock AgentCore template builder: the code interpreter is a fixed environment, so nothing is built.");
  m.from_import("vorn_sandbox.template.base", {"BaseTemplateBuilder"});
  m.from_import("vorn_sandbox.template.models",
                {"SandboxProvider", "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
  m.set("_UNSUPPORTED_DETAIL",
        str("Bedrock AgentCore has no template mechanism; install packages per session via "
            "BedrockAgentCoreSandbox.execute_command('pip install ...')."));

  m.cls("BedrockTemplateBuilder", tuple(m.get("BaseTemplateBuilder")))
      .doc("Template builder for Bedrock AgentCore, which has no template mechanism: every build is unsupported.")
      .property("provider", provider, "SandboxProvider.BEDROCK.")
      .property("supports_build", never, "Always False: there is nothing to build.")
      .def("is_usable", {"self", "template_id"}, never, "Always False.")
      .def("build", {"self", "spec"}, build, "An UNSUPPORTED result; ``spec`` is not read.")
      .make();
}
