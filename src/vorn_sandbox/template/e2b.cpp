// vorn_sandbox.template.e2b: E2BTemplateBuilder, which builds E2B template aliases.
#include <string_view>

#include "building.hpp"

using namespace glue;
using vorn::log;

namespace {

void init(Args&, Ref& self, Ref& api_key, Ref& domain) {
  self.set_attr("_api_key", api_key);
  self.set_attr("_domain", domain);
}

Ref provider(Args& a, Ref&) { return a.global("SandboxProvider").attr("E2B"); }

bool always(Args&, Ref&) { return true; }

Ref api_opts(Args&, Ref& self) {
  // A new dictionary on each call, which lets build add its own keys without changing what later
  // calls receive. A setting that is None is left out rather than passed as None.
  Ref opts = new_dict();
  if (Ref key = self.attr("_api_key"); !key.is_none()) dict_set(opts, "api_key", key);
  if (Ref domain = self.attr("_domain"); !domain.is_none()) dict_set(opts, "domain", domain);
  return opts;
}

// The truth of Template.<query>(template_id, **self._api_opts()); False, with
// a warning naming the check, when the call fails.
bool checked(Args& a, const Ref& self, const Ref& template_id, Name query, std::string_view check) {
  // Both the query and the reading of its result as true or false sit inside the try. A failed
  // call therefore gives the same answer as a missing alias, and only the warning tells the two
  // apart.
  try {
    return truthy(call_star(a.global("Template").attr(query), tuple(template_id), call_method(self, "_api_opts")));
  } catch (Error& e) {
    log(a, "warning", format("E2B template {} check failed for {!r}: {}", check, template_id, e.exc));
    return false;
  }
}

bool alias_exists(Args& a, Ref& self, Ref& template_id) { return checked(a, self, template_id, "exists", "exists"); }

bool is_usable(Args& a, Ref& self, Ref& template_id) {
  // The tag query runs only once the alias is known to exist. An empty tag list is false, so an
  // alias without tags counts as unusable.
  return truthy(call_method(self, "_alias_exists", template_id)) && checked(a, self, template_id, "get_tags", "tag");
}

Ref from_registry(Args& a, Ref&, Ref& image, Ref& auth) {
  // Starts from a new Template and picks the pull method by the type of auth. The secrets are
  // unwrapped at the moment they are handed to the client.
  Ref fresh = call(a.global("Template"));
  if (auth.is_none()) return call_method(fresh, "from_image", image);
  if (isinstance(auth, a.global("BasicAuth")))
    return call_method(fresh, "from_image", image, kw("username", auth.attr("username")),
                       kw("password", call_method(auth, "reveal_password")));
  if (isinstance(auth, a.global("AwsAuth")))
    return call_method(fresh, "from_aws_registry", image, kw("access_key_id", auth.attr("access_key_id")),
                       kw("secret_access_key", call_method(auth, "reveal_secret_key")),
                       kw("region", auth.attr("region")));
  if (isinstance(auth, a.global("GcpAuth"))) {
    // The client reads a text value as a file path; the content goes in as the parsed object.
    Ref content = call_method(auth, "resolved_service_account_json");
    // json.loads raises on text that is not JSON; build catches that and reports a failed template
    // creation.
    return call_method(fresh, "from_gcp_registry", image,
                       kw("service_account_json", call(a.global("json").attr("loads"), content)));
  }
  raise(PyExc_ValueError, format("Unsupported registry auth: {}", type_of(auth).attr("__name__")));
}

Ref create_template(Args& a, Ref& self, Ref& spec) {
  Ref image = spec.attr("image");
  // The sources are tried in the order image, dockerfile, base_template, and the first non-empty
  // one wins: a spec with both an image and a dockerfile is built from the image alone. The flag
  // is kept because the start command below depends on it too.
  bool from_image = truthy(image);
  Ref definition;
  // The deprecated fields are read without their warnings: these reads are the builder's own.
  if (from_image) {
    log(a, "info", format("Creating E2B template from image registry: {}", image));
    definition = call_method(self, "_from_registry", image, spec.attr("registry_auth"));
  } else if (Ref dockerfile = spec.attr("__dict__")["dockerfile"]; truthy(dockerfile)) {
    log(a, "info", format("Creating E2B template from Dockerfile: {}", dockerfile));
    definition = call_method(call(a.global("Template")), "from_dockerfile", dockerfile);
  } else if (Ref base = spec.attr("__dict__")["base_template"]; truthy(base)) {
    log(a, "info", format("Creating E2B template from base: {}", base));
    definition = call_method(call(a.global("Template")), "from_template", base);
  } else {
    raise(PyExc_ValueError, "E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')");
  }
  if (Ref packages = spec.attr("packages"); truthy(packages)) {
    // Quoting keeps version specifiers whole: the packages requests and numpy>=1.26 give pip
    // install -q requests 'numpy>=1.26'. Unquoted, the shell would read the > as a redirection.
    Ref line = builders::package_line(a, packages);
    log(a, "info", format("Baking packages into template: {}", line));
    definition = call_method(definition, "run_cmd", format("pip install -q {}", line));
  }
  Ref start_cmd = spec.attr("start_cmd");
  // An image-based template gets a start command even if the spec names none, whereas a Dockerfile
  // or base template without start_cmd keeps its own. ready_cmd is consulted only in this branch.
  if (truthy(start_cmd) || from_image) {
    Ref start = truthy(start_cmd) ? start_cmd : a.global("_DEFAULT_CI_START_CMD");
    Ref ready_cmd = spec.attr("ready_cmd");
    // The two defaults apply independently: a custom start_cmd without a ready_cmd is still paired
    // with the wait for port 49999.
    Ref ready = truthy(ready_cmd) ? ready_cmd : call(a.global("wait_for_port"), a.global("_DEFAULT_CI_PORT"));
    log(a, "info", format("Setting E2B start command: {}", start));
    definition = call_method(definition, "set_start_cmd", start, ready);
  }
  return definition;
}

Ref failed(Args& a, Ref&, Ref& detail) {
  return call(a.global("TemplateBuildResult"), kw("status", a.global("TemplateBuildStatus").attr("FAILED")),
              kw("template_ref", none()), kw("detail", detail));
}

Ref build(Args& a, Ref& self, Ref& spec) {
  Ref template_id = spec.attr("template_id");
  // Set before the work starts, so that a failed build is traced with its template id as well.
  vorn::span_attributes(a, {{"TEMPLATE_ID", template_id}});
  Ref definition;
  // Creation and build have separate handlers, so the detail tells which of the two failed. A spec
  // without a source ends up in this first one, through the ValueError of _create_template.
  try {
    definition = call_method(self, "_create_template", spec);
  } catch (Error& e) {
    log(a, "warning", format("E2B template creation failed for {!r}: {}", template_id, e.exc));
    return call_method(self, "_failed", format("template creation failed: {}", e.exc));
  }
  try {
    Ref options = call_method(self, "_api_opts");
    // The options become keyword arguments of Template.build, next to the key and domain. The
    // alias is the template id itself, which is why _alias_exists can later look it up by that id.
    dict_set(options, "alias", template_id);
    dict_set(options, "on_build_logs", call(a.global("default_build_logger")));
    call_star(a.global("Template").attr("build"), tuple(definition), options);
  } catch (Error& e) {
    log(a, "warning", format("E2B template build failed for {!r}: {}", template_id, e.exc));
    return call_method(self, "_failed", format("build failed: {}", e.exc));
  }
  log(a, "info", format("E2B template built: {}", template_id));
  return call(a.global("TemplateBuildResult"), kw("status", a.global("TemplateBuildStatus").attr("SUCCESS")),
              kw("template_ref", call_method(self, "_make_ref", template_id)));
}

Ref ensure_default(Args& a, Ref& self) {
  Ref alias = a.global("E2BConfig").attr("DEFAULT_TEMPLATE_ALIAS");
  Ref spec = call(a.global("TemplateSpec"), kw("template_id", alias), kw("image", a.global("DEFAULT_SANDBOX_IMAGE")));
  Ref result = call_method(self, "ensure", spec);
  Ref status = result.attr("status"), ref = result.attr("template_ref");
  Ref statuses = a.global("TemplateBuildStatus");
  // Enum members are singletons, so comparing identity is enough. SKIPPED counts like SUCCESS, and
  // the reference must be present too, because its value is what the caller receives.
  if ((status.is(statuses.attr("SUCCESS")) || status.is(statuses.attr("SKIPPED"))) && !ref.is_none())
    return ref.attr("value");
  log(a, "warning",
      format("Could not ensure default E2B template {!r} ({}: {}); falling back to E2B's default template", alias,
             status.attr("value"), result.attr("detail")));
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
  m.from_import("vorn_sandbox.constants", {"DEFAULT_SANDBOX_IMAGE", "E2BConfig"});
  m.from_import("vorn_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
  m.from_import("vorn_sandbox.template.base", {"BaseTemplateBuilder"});
  m.from_import("vorn_sandbox.template.models", {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                                                 "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
  vorn::module_logger(m);
  m.set("_DEFAULT_CI_START_CMD", str("sudo /root/.jupyter/start-up.sh"));
  m.set("_DEFAULT_CI_PORT", to_py(49999));

  // The underscored functions are registered as well because the code above calls them through
  // self by these names, so a subclass can override a single step. The base class must already be
  // imported at this point.
  m.cls("E2BTemplateBuilder", tuple(m.get("BaseTemplateBuilder")))
      .doc("Template builder for E2B: a template is a server-side alias built from a registry image.")
      .def("__init__", {"self", kwonly("api_key", none()), kwonly("domain", none())}, init)
      .def("provider", {"self"}, provider, "SandboxProvider.E2B.", {property})
      .def("supports_build", {"self"}, always, "Always True.", {property})
      .def("is_usable", {"self", "template_id"}, is_usable, "Whether the alias exists with at least one tag.")
      .def("build", {"self", "spec"}, build,
           "Build (or rebuild) the alias spec.template_id; failures come back as FAILED results.",
           {vorn::tracer(m, "TEMPLATE_BUILD", "e2b")})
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
