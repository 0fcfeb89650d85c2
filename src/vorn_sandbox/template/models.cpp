// vorn_sandbox.template.models: the provider-neutral records of template building.
#include <initializer_list>
#include <utility>

#include "glue/glue.hpp"

using namespace glue;

namespace {

Ref optional(const Ref& type) { return own(PyNumber_Or(type.get(), Py_None)); }

Ref secret_value(Args& a, Name field) {
  return call_method(a["self"].attr(field), GLUE_ID("get_secret_value"));
}

Ref reveal_password(Args& a) { return secret_value(a, "password"); }

Ref reveal_secret_key(Args& a) { return secret_value(a, "secret_access_key"); }

// The JSON content: the text of the file the value names, else the value itself.
Ref resolved_service_account_json(Args& a) {
  Ref raw = secret_value(a, "service_account_json");
  try {
    Ref path = call(GLOBAL(a, "Path"), raw);
    if (truthy(call_method(path, GLUE_ID("is_file"))))
      return call_method(path, GLUE_ID("read_text"), KW("encoding", str("utf-8")));
  } catch (Error& e) {
    if (!e.is(PyExc_OSError)) throw;
  }
  return raw;
}

Ref registry_auth_requires_image(Args& a) {
  Ref self = a["self"];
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
  const Ref opt_str = optional(str_t);
  const Ref secret = m.get("SecretStr");
  const Ref base = tuple(m.get("BaseModel"));
  const Ref field = m.get("Field");
  auto tag = [&](const char* value) { return m.get("Literal")[str(value)]; };
  // Records that carry secrets keep their input out of validation messages.
  const Ref hide_input = call(m.get("ConfigDict"), KW("hide_input_in_errors", true));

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

  // A credential record: its tag field, then its fields, then its reveal operation.
  struct Credential {
    const char* name;
    const char* doc;
    const char* tag;
    std::initializer_list<std::pair<const char*, Ref>> fields;
    const char* reveal;
    Body body;
    const char* reveal_doc;
  };
  auto credential = [&](const Credential& c) {
    ClassBuilder cls = m.cls(c.name, base);
    cls.doc(c.doc).attr("model_config", hide_input).field("type", tag(c.tag), str(c.tag));
    for (const auto& [name, type] : c.fields) cls.field(name, type);
    return cls.late_methods().def(c.reveal, {"self"}, c.body, c.reveal_doc).make();
  };
  Ref basic = credential({"BasicAuth", "Username and password (or token) for a registry with basic authentication.",
                          "basic", {{"username", str_t}, {"password", secret}}, "reveal_password", reveal_password,
                          "The password in plain text."});
  Ref aws = credential({"AwsAuth", "AWS account credentials for an Amazon container registry (ECR).", "aws",
                        {{"access_key_id", str_t}, {"secret_access_key", secret}, {"region", str_t}},
                        "reveal_secret_key", reveal_secret_key, "The secret access key in plain text."});
  Ref gcp = credential({"GcpAuth",
                        "A GCP service account (its JSON content, or a path to the JSON file) for Artifact or "
                        "Container Registry.",
                        "gcp", {{"service_account_json", secret}}, "resolved_service_account_json",
                        resolved_service_account_json,
                        "The service-account JSON content, read from the file when the value names one."});

  Ref registry_auth = m.get("Annotated")[tuple(m.get("Union")[tuple(basic, aws, gcp)],
                                               call(field, KW("discriminator", str("type"))))];
  m.set("RegistryAuth", registry_auth);

  auto deprecated = [&](const char* notice) { return call(field, KW("default", none()), KW("deprecated", str(notice))); };
  FunctionDef validator{"_registry_auth_requires_image", {"self"}, registry_auth_requires_image,
                        "Credentials authenticate an image pull, so they need an image."};
  Ref after = call(m.get("model_validator"), KW("mode", str("after")));
  m.cls("TemplateSpec", base)
      .doc("Provider-neutral inputs of one template build.")
      .attr("model_config", hide_input)
      .field("template_id", str_t)
      .field("image", opt_str, none())
      .field("registry_auth", optional(registry_auth), none())
      .field("packages", optional(type_ref(PyList_Type)[str_t]), none())
      .field("start_cmd", opt_str, none())
      .field("ready_cmd", opt_str, none())
      .field("base_template", opt_str,
             deprecated("base_template is deprecated; use 'image' (an image registry reference) instead."))
      .field("dockerfile", opt_str,
             deprecated("dockerfile is deprecated; use 'image' (an image registry reference) instead."))
      .field("force_rebuild", bool_t, py_bool(false))
      .method(std::move(validator), {after})
      .make();

  Ref ref = m.cls("TemplateRef", base)
                .doc("Self-describing, serialisable reference to a built template.")
                .field("provider", provider)
                .field("value", str_t)
                .make();

  m.cls("TemplateBuildResult", base)
      .doc("Structured, provider-neutral result of a template build or ensure.")
      .field("status", status)
      .field("template_ref", optional(ref), none())
      .field("detail", str_t, str(""))
      .field("stage", optional(m.get("Stage")), none())
      .field("logs", str_t, str(""))
      .make();
}
