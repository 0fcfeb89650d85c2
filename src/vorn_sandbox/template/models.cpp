// vorn_sandbox.template.models: the provider-neutral records of template building.
#include "glue/glue.hpp"

using namespace glue;

namespace {

Ref reveal_password(Args&, Ref& self) { return call_method(self.attr("password"), "get_secret_value"); }

Ref reveal_secret_key(Args&, Ref& self) { return call_method(self.attr("secret_access_key"), "get_secret_value"); }

// The JSON content: the text of the file the value names, else the value itself.
Ref resolved_service_account_json(Args& a, Ref& self) {
  Ref raw = call_method(self.attr("service_account_json"), "get_secret_value");
  try {
    Ref path = call(a.global("Path"), raw);
    if (truthy(call_method(path, "is_file"))) return call_method(path, "read_text", kw("encoding", "utf-8"));
  } catch (Error& e) {
    if (!e.is(PyExc_OSError)) throw;
  }
  return raw;
}

Ref registry_auth_requires_image(Args&, Ref& self) {
  if (!self.attr("registry_auth").is_none() && self.attr("image").is_none())
    raise(PyExc_ValueError, "registry_auth requires 'image' (the registry reference it authenticates)");
  return self;
}

}  // namespace

GLUE_MODULE(models) {
  m.doc("Provider-neutral template records: build inputs, references, registry credentials and build results.");
  m.from_import("enum", {"Enum", "StrEnum"});
  m.from_import("pathlib", {"Path"});
  m.from_import("typing", {"Annotated", "Literal", "Union"});
  m.from_import("pydantic", {"BaseModel", "ConfigDict", "Field", "SecretStr", "model_validator"});
  m.from_import("vorn_sandbox.errors", {"Stage"});
  m.all({"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider", "TemplateBuildResult",
         "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});

  const Ref str_t = builtin("str"), bool_t = builtin("bool");
  const Ref opt_str = str_t | none();
  const Ref secret = m.get("SecretStr");
  const Ref base = tuple(m.get("BaseModel"));
  const Ref field = m.get("Field");
  // Records that carry secrets keep their input out of validation messages.
  const Ref hide_input = call(m.get("ConfigDict"), kw("hide_input_in_errors", true));

  Ref status = m.cls("TemplateBuildStatus", tuple(m.get("Enum")))
                   .doc("Outcome of a template build or ensure.")
                   .attr("SUCCESS", str("success"))
                   .attr("SKIPPED", str("skipped"))
                   .attr("UNSUPPORTED", str("unsupported"))
                   .attr("FAILED", str("failed"))
                   .make();

  Ref provider = m.cls("SandboxProvider", tuple(m.get("StrEnum")))
                     .doc("The backend that produced (or would produce) a template reference.")
                     .attr("E2B", str("e2b"))
                     .attr("OPENSANDBOX", str("opensandbox"))
                     .attr("BEDROCK", str("bedrock"))
                     .make();

  // What every credential record starts with: its input kept out of messages, then its tag field.
  auto credential = [&](ClassBuilder& cls, const Ref& tag) -> ClassBuilder& {
    return cls.attr("model_config", hide_input).field("type", m.get("Literal")[tag], tag);
  };
  Ref basic = credential(m.cls("BasicAuth", base)
                             .doc("Username and password (or token) for a registry with basic authentication."),
                         str("basic"))
                  .field("username", str_t)
                  .field("password", secret)
                  .late_methods()
                  .def("reveal_password", {"self"}, reveal_password, "The password in plain text.")
                  .make();
  Ref aws = credential(m.cls("AwsAuth", base).doc("AWS account credentials for an Amazon container registry (ECR)."),
                       str("aws"))
                .field("access_key_id", str_t)
                .field("secret_access_key", secret)
                .field("region", str_t)
                .late_methods()
                .def("reveal_secret_key", {"self"}, reveal_secret_key, "The secret access key in plain text.")
                .make();
  Ref gcp = credential(m.cls("GcpAuth", base)
                           .doc("A GCP service account (its JSON content, or a path to the JSON file) for Artifact "
                                "or Container Registry."),
                       str("gcp"))
                .field("service_account_json", secret)
                .late_methods()
                .def("resolved_service_account_json", {"self"}, resolved_service_account_json,
                     "The service-account JSON content, read from the file when the value names one.")
                .make();

  Ref registry_auth = m.get("Annotated")[tuple(m.get("Union")[tuple(basic, aws, gcp)],
                                               call(field, kw("discriminator", "type")))];
  m.set("RegistryAuth", registry_auth);

  auto deprecated = [&](const char* notice) { return call(field, kw("default", none()), kw("deprecated", notice)); };
  m.cls("TemplateSpec", base)
      .doc("Provider-neutral inputs of one template build.")
      .attr("model_config", hide_input)
      .field("template_id", str_t)
      .field("image", opt_str, none())
      .field("registry_auth", registry_auth | none(), none())
      .field("packages", type_ref(PyList_Type)[str_t] | none(), none())
      .field("start_cmd", opt_str, none())
      .field("ready_cmd", opt_str, none())
      .field("base_template", opt_str,
             deprecated("base_template is deprecated; use 'image' (an image registry reference) instead."))
      .field("dockerfile", opt_str,
             deprecated("dockerfile is deprecated; use 'image' (an image registry reference) instead."))
      .field("force_rebuild", bool_t, py_bool(false))
      .def("_registry_auth_requires_image", {"self"}, registry_auth_requires_image,
           "Credentials authenticate an image pull, so they need an image.",
           {call(m.get("model_validator"), kw("mode", "after"))})
      .make();

  Ref ref = m.cls("TemplateRef", base)
                .doc("Self-describing, serialisable reference to a built template.")
                .field("provider", provider)
                .field("value", str_t)
                .make();

  m.cls("TemplateBuildResult", base)
      .doc("Structured, provider-neutral result of a template build or ensure.")
      .field("status", status)
      .field("template_ref", ref | none(), none())
      .field("detail", str_t, str(""))
      .field("stage", m.get("Stage") | none(), none())
      .field("logs", str_t, str(""))
      .make();
}
