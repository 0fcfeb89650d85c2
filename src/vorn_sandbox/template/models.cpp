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

// ---- validation errors without their inputs ------------------------------------------

// The same validation error with every input replaced by a mask: the input of a
// record that holds a secret is, or contains, the secret. Rebuilt from the
// error's pickled form, which keeps custom error types and the input's kind.
Ref without_inputs(const Ref& error) {
  Ref reduced = call_method(error, "__reduce__");  // (from_exception_data, (title, line errors, input kind, hide))
  Ref args = reduced[1];
  Ref lines = iter(args[1]);
  while (Ref line = next(lines)) dict_set(line, "input", str("**********"));
  return call_star(reduced[0], args);
}

// run(), a validation error it raises replaced by the same error without inputs.
template <class F>
Ref inputs_hidden(Args& a, F&& run) {
  Ref hidden;
  try {
    return run();
  } catch (Error& e) {
    if (!e.is(a.global("ValidationError"))) throw;
    hidden = without_inputs(e.exc);
  }
  raise(hidden);  // outside the handler: the error that holds the inputs is not kept as its context
}

// A wrap validator: whoever validates the value, an outer model included,
// receives its errors without inputs.
Ref hide_inputs(Args& a, Ref& data, Ref& handler) {
  return inputs_hidden(a, [&] { return call(handler, data); });
}

Ref hide_record_inputs(Args& a, Ref&, Ref& data, Ref& handler) { return hide_inputs(a, data, handler); }

// A document that is not JSON fails before any validator runs, with the whole
// document as its input.
Ref validate_json(Args& a, Ref& cls, Ref& json_data, Ref& options) {
  return inputs_hidden(
      a, [&] { return call_star(super_attr(a, cls.get(), "model_validate_json"), tuple(json_data), options); });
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
  m.from_import("pydantic", {"BaseModel", "ConfigDict", "Field", "SecretStr", "ValidationError", "WrapValidator",
                             "model_validator"});
  m.from_import("vorn_sandbox.errors", {"Stage"});
  m.all({"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider", "TemplateBuildResult",
         "TemplateBuildStatus", "TemplateRef", "TemplateSpec"});

  const Ref str_t = builtin("str"), bool_t = builtin("bool");
  const Ref opt_str = str_t | none();
  const Ref secret = m.get("SecretStr");
  const Ref base = tuple(m.get("BaseModel"));
  const Ref field = m.get("Field");
  const Ref validator = m.get("model_validator");
  // A record that holds a secret keeps its input out of every form of its validation errors: the
  // printed ones through its configuration, errors() and json() through a wrap validator (the last
  // validator of the record, so that it wraps the others) and the JSON entry point.
  const Ref hide_input = call(m.get("ConfigDict"), kw("hide_input_in_errors", true));
  const Ref wrap = call(validator, kw("mode", "wrap"));
  auto secret_bearing = [&](ClassBuilder& cls) -> ClassBuilder& {
    return cls.attr("model_config", hide_input)
        .def("_hide_inputs", {"cls", "data", "handler"}, hide_record_inputs,
             "Validation errors without their inputs, which may hold the secret.", {wrap, classmethod})
        .def("model_validate_json", {"cls", "json_data", varkw("options")}, validate_json,
             "BaseModel.model_validate_json, its errors without inputs.", {classmethod});
  };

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

  // What every credential record starts with: its inputs hidden, then its tag field.
  auto credential = [&](ClassBuilder& cls, const Ref& tag) -> ClassBuilder& {
    return secret_bearing(cls).field("type", m.get("Literal")[tag], tag);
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

  // A mapping whose tag names no variant fails in the union itself, before any
  // variant's validator runs: the union hides its inputs too.
  Ref hide_union_inputs = m.function(FunctionDef{"_hide_inputs", {"data", "handler"}, hide_inputs,
                                                 "Validation errors without their inputs, which may hold a secret."});
  Ref registry_auth = m.get("Annotated")[tuple(m.get("Union")[tuple(basic, aws, gcp)],
                                               call(field, kw("discriminator", "type")),
                                               call(m.get("WrapValidator"), hide_union_inputs))];
  m.set("RegistryAuth", registry_auth);

  auto deprecated = [&](const char* notice) { return call(field, kw("default", none()), kw("deprecated", notice)); };
  ClassBuilder spec = m.cls("TemplateSpec", base);
  spec.doc("Provider-neutral inputs of one template build.")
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
           "Credentials authenticate an image pull, so they need an image.", {call(validator, kw("mode", "after"))});
  secret_bearing(spec).make();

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
