// vorn_sandbox.template.e2b: E2BTemplateBuilder, which builds E2B template aliases.
#include "building.hpp"

using namespace glue;
using builders::log;

namespace {

Ref init(Args& a) {
  Ref self = a["self"];
  self.set_attr("_api_key", a["api_key"]);
  self.set_attr("_domain", a["domain"]);
  return none();
}

Ref provider(Args& a) { return GLOBAL(a, "SandboxProvider").attr("E2B"); }

Ref always(Args&) { return py_bool(true); }

Ref api_opts(Args& a) {
  Ref self = a["self"];
  Ref opts = new_dict();
  if (Ref key = self.attr("_api_key"); !key.is_none()) dict_set(opts, "api_key", key);
  if (Ref domain = self.attr("_domain"); !domain.is_none()) dict_set(opts, "domain", domain);
  return opts;
}

// The truth of Template.<query>(template_id, **self._api_opts()); False, with
// a warning naming the check, when the call fails.
Ref checked(Args& a, Name query, const char* check) {
  try {
    Ref fn = GLOBAL(a, "Template").attr(query);
    return py_bool(truthy(call_star(fn, tuple(a["template_id"]), call_method(a["self"], "_api_opts"))));
  } catch (Error& e) {
    log(a, "warning",
        std::string("E2B template ") + check + " check failed for " + repr_of(a["template_id"]) + ": " + e.message());
    return py_bool(false);
  }
}

Ref alias_exists(Args& a) { return checked(a, "exists", "exists"); }

Ref is_usable(Args& a) {
  if (!truthy(call_method(a["self"], "_alias_exists", a["template_id"]))) return py_bool(false);
  return checked(a, "get_tags", "tag");
}

Ref from_registry(Args& a) {
  Ref image = a["image"], auth = a["auth"];
  Ref fresh = call(GLOBAL(a, "Template"));
  if (auth.is_none()) return call_method(fresh, "from_image", image);
  if (isinstance(auth, GLOBAL(a, "BasicAuth")))
    return call_method(fresh, "from_image", image, KW("username", auth.attr("username")),
                       KW("password", call_method(auth, "reveal_password")));
  if (isinstance(auth, GLOBAL(a, "AwsAuth")))
    return call_method(fresh, "from_aws_registry", image, KW("access_key_id", auth.attr("access_key_id")),
                       KW("secret_access_key", call_method(auth, "reveal_secret_key")),
                       KW("region", auth.attr("region")));
  if (isinstance(auth, GLOBAL(a, "GcpAuth"))) {
    // The client reads a text value as a file path; the content goes in as the parsed object.
    Ref content = call_method(auth, "resolved_service_account_json");
    return call_method(fresh, "from_gcp_registry", image,
                       KW("service_account_json", call(GLOBAL(a, "json").attr("loads"), content)));
  }
  raise(PyExc_ValueError, "Unsupported registry auth: " + str_of(type_of(auth).attr("__name__")));
}

// A field read without the record's deprecation warning: these reads are the
// builder's own, not the caller's.
Ref field_value(const Ref& spec, Name name) { return spec.attr("__dict__")[name]; }

Ref create_template(Args& a) {
  Ref self = a["self"], spec = a["spec"];
  Ref image = spec.attr("image");
  Ref definition;
  bool image_based = false;
  if (truthy(image)) {
    log(a, "info", "Creating E2B template from image registry: " + str_of(image));
    definition = call_method(self, "_from_registry", image, spec.attr("registry_auth"));
    image_based = true;
  } else if (Ref dockerfile = field_value(spec, "dockerfile"); truthy(dockerfile)) {
    log(a, "info", "Creating E2B template from Dockerfile: " + str_of(dockerfile));
    definition = call_method(call(GLOBAL(a, "Template")), "from_dockerfile", dockerfile);
  } else if (Ref base = field_value(spec, "base_template"); truthy(base)) {
    log(a, "info", "Creating E2B template from base: " + str_of(base));
    definition = call_method(call(GLOBAL(a, "Template")), "from_template", base);
  } else {
    raise(PyExc_ValueError, "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')");
  }
  Ref packages = spec.attr("packages");
  if (truthy(packages)) {
    std::string line = builders::package_line(a, packages);
    log(a, "info", "Baking packages into template: " + line);
    definition = call_method(definition, "run_cmd", str("pip install -q " + line));
  }
  Ref start_cmd = spec.attr("start_cmd");
  if (truthy(start_cmd) || image_based) {
    Ref start = truthy(start_cmd) ? start_cmd : GLOBAL(a, "_DEFAULT_CI_START_CMD");
    Ref ready_cmd = spec.attr("ready_cmd");
    Ref ready = truthy(ready_cmd) ? ready_cmd : call(GLOBAL(a, "wait_for_port"), GLOBAL(a, "_DEFAULT_CI_PORT"));
    log(a, "info", "Setting E2B start command: " + str_of(start));
    definition = call_method(definition, "set_start_cmd", start, ready);
  }
  return definition;
}

Ref failed(Args& a) {
  return call(GLOBAL(a, "TemplateBuildResult"), KW("status", GLOBAL(a, "TemplateBuildStatus").attr("FAILED")),
              KW("template_ref", none()), KW("detail", a["detail"]));
}

Ref build(Args& a) {
  Ref self = a["self"], spec = a["spec"];
  Ref template_id = spec.attr("template_id");
  builders::set_template_id(a, template_id);

  Ref definition;
  try {
    definition = call_method(self, "_create_template", spec);
  } catch (Error& e) {
    log(a, "warning", "E2B template creation failed for " + repr_of(template_id) + ": " + e.message());
    return call_method(self, "_failed", str("template creation failed: " + e.message()));
  }
  try {
    Ref kwargs = call_method(self, "_api_opts");
    dict_set(kwargs, "alias", template_id);
    dict_set(kwargs, "on_build_logs", call(GLOBAL(a, "default_build_logger")));
    call_star(GLOBAL(a, "Template").attr("build"), tuple(definition), kwargs);
  } catch (Error& e) {
    log(a, "warning", "E2B template build failed for " + repr_of(template_id) + ": " + e.message());
    return call_method(self, "_failed", str("build failed: " + e.message()));
  }
  log(a, "info", "E2B template built: " + str_of(template_id));
  return call(GLOBAL(a, "TemplateBuildResult"), KW("status", GLOBAL(a, "TemplateBuildStatus").attr("SUCCESS")),
              KW("template_ref", call_method(self, "_make_ref", template_id)));
}

Ref ensure_default(Args& a) {
  Ref alias = GLOBAL(a, "E2BConfig").attr("DEFAULT_TEMPLATE_ALIAS");
  Ref spec = call(GLOBAL(a, "TemplateSpec"), KW("template_id", alias), KW("image", GLOBAL(a, "DEFAULT_SANDBOX_IMAGE")));
  Ref result = call_method(a["self"], "ensure", spec);
  Ref status = result.attr("status");
  Ref statuses = GLOBAL(a, "TemplateBuildStatus");
  Ref ref = result.attr("template_ref");
  if ((status.is(statuses.attr("SUCCESS")) || status.is(statuses.attr("SKIPPED"))) && !ref.is_none())
    return ref.attr("value");
  log(a, "warning", "Could not ensure default E2B template " + repr_of(alias) + " (" + str_of(status.attr("value")) + ": " +
              str_of(result.attr("detail")) + "); falling back to E2B's default template");
  return none();
}

}  // namespace

GLUE_MODULE(e2b) {
  m.doc("E2B template builder: builds E2B aliases from registry images with pre-installed packages.");
  m.import("json");
  m.import("shlex");
  guarded_imports(
      "The 'e2b' package is required for E2BTemplateBuilder. Install it with: pip install "
      "'vorn-sandbox[e2b]'",
      [&] {
        m.from_import("e2b", {"Template", "default_build_logger", "wait_for_port"});
        m.from_import("e2b.template.main", {"TemplateBuilder"});
      });
  m.from_import("pemlo_core.logging", {"LoggerManager"});
  m.from_import("vorn_sandbox.constants", {"DEFAULT_SANDBOX_IMAGE", "E2BConfig"});
  m.from_import("vorn_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
  m.from_import("vorn_sandbox.template.base", {"BaseTemplateBuilder"});
  m.from_import("vorn_sandbox.template.models", {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                                                 "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
  m.set("logger", call_method(call(m.get("LoggerManager")), "get_logger", m.name));
  m.set("_DEFAULT_CI_START_CMD", str("sudo /root/.jupyter/start-up.sh"));
  m.set("_DEFAULT_CI_PORT", to_py(49999));

  m.cls("E2BTemplateBuilder", tuple(m.get("BaseTemplateBuilder")))
      .doc("Template builder for E2B: a template is a server-side alias built from a registry image.")
      .def("__init__", {"self", kwonly("api_key", none()), kwonly("domain", none())}, init)
      .property("provider", provider, "SandboxProvider.E2B.")
      .property("supports_build", always, "Always True.")
      .def("is_usable", {"self", "template_id"}, is_usable, "Whether the alias exists with at least one tag.")
      .def("build", {"self", "spec"}, build,
           "Build (or rebuild) the alias spec.template_id; failures come back as FAILED results.",
           {builders::build_tracer(m, "e2b")})
      .def("ensure_default", {"self"}, ensure_default,
           "Ensure the shared default alias; its name, or None when it could not be ensured.")
      .def("_alias_exists", {"self", "template_id"}, alias_exists, "Whether the alias exists; False on errors.")
      .def("_create_template", {"self", "spec"}, create_template, "The finished template definition for spec.")
      .def("_from_registry", {"self", "image", "auth"}, from_registry,
           "A definition based on a registry image, with the pull credentials of auth.")
      .def("_api_opts", {"self"}, api_opts, "The API key and domain options this builder holds.")
      .def("_failed", {"self", "detail"}, failed, "A FAILED result with detail.")
      .make();
}
