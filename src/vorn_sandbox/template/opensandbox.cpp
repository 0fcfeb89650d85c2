// vorn_sandbox.template.opensandbox: OpenSandboxTemplateBuilder, which bakes packages into snapshots.
#include "building.hpp"

using namespace glue;
using builders::log;

namespace {

// The initializer's settings, each stored under its name with a leading underscore.
const char* const kSettings[] = {"api_key",       "domain",
                                 "protocol",      "use_server_proxy",
                                 "ready_timeout", "snapshot_ready_timeout",
                                 "snapshot_poll_interval", "pool_ref"};

Ref init(Args& a) {
  Ref self = a["self"];
  for (const char* name : kSettings) self.set_attr(str("_" + std::string(name)), a[name]);
  return none();
}

Ref provider(Args& a) { return GLOBAL(a, "SandboxProvider").attr("OPENSANDBOX"); }

Ref always(Args&) { return py_bool(true); }

Ref seconds(Args& a, const Ref& value) { return call(GLOBAL(a, "timedelta"), KW("seconds", value)); }

// `with closing(resource): return body()`
template <class F>
Ref closing(const Ref& resource, F&& body) {
  Ref result;
  try {
    result = body();
  } catch (BaseError&) {
    call_method(resource, "close");
    throw;
  }
  call_method(resource, "close");
  return result;
}

// ---- settings and connections ----------------------------------------------------

Ref connection_config(Args& a) {
  Ref self = a["self"];
  return call(GLOBAL(a, "ConnectionConfigSync"), KW("domain", self.attr("_domain")),
              KW("protocol", self.attr("_protocol")), KW("api_key", self.attr("_api_key")),
              KW("request_timeout", seconds(a, self.attr("_ready_timeout"))),
              KW("use_server_proxy", self.attr("_use_server_proxy")));
}

Ref manager(Args& a) {
  return call_method(GLOBAL(a, "SandboxManagerSync"), "create",
                     KW("connection_config", call_method(a["self"], "_connection_config")));
}

Ref failed(Args& a) {
  return call(GLOBAL(a, "TemplateBuildResult"), KW("status", GLOBAL(a, "TemplateBuildStatus").attr("FAILED")),
              KW("template_ref", none()), KW("detail", a["detail"]), KW("logs", a["logs"]));
}

// ---- registry credentials ----------------------------------------------------------

Ref image_arg(Args& a) {
  Ref self = a["self"], spec = a["spec"];
  Ref requested = spec.attr("image");
  Ref image = requested;
  // The deprecated field is read without its warning: the read is the builder's own.
  if (!truthy(image)) image = spec.attr("__dict__")["base_template"];
  if (!truthy(image)) image = GLOBAL(a, "Config").attr("DEFAULT_IMAGE");
  Ref auth = spec.attr("registry_auth");
  // Credentials authenticate the pull of the requested image only, never a fallback.
  if (auth.is_none() || !truthy(requested)) return image;
  Ref pair = call_method(self, "_to_basic_credentials", auth);
  Ref credentials = call(GLOBAL(a, "SandboxImageAuth"), KW("username", pair[to_py(0)]), KW("password", pair[to_py(1)]));
  return call(GLOBAL(a, "SandboxImageSpec"), KW("image", image), KW("auth", credentials));
}

Ref to_basic_credentials(Args& a) {
  Ref auth = a["auth"];
  if (isinstance(auth, GLOBAL(a, "BasicAuth")))
    return tuple(auth.attr("username"), call_method(auth, "reveal_password"));
  if (isinstance(auth, GLOBAL(a, "AwsAuth"))) return call_method(a["self"], "_ecr_credentials", auth);
  if (isinstance(auth, GLOBAL(a, "GcpAuth")))
    return tuple(str("_json_key"), call_method(auth, "resolved_service_account_json"));
  raise(PyExc_ValueError, "Unsupported registry auth: " + str_of(type_of(auth).attr("__name__")));
}

Ref ecr_credentials(Args& a) {
  Ref auth = a["auth"];
  Ref client = call(import_attr("boto3", "client"), str("ecr"), KW("aws_access_key_id", auth.attr("access_key_id")),
                    KW("aws_secret_access_key", call_method(auth, "reveal_secret_key")),
                    KW("region_name", auth.attr("region")));
  Ref response = closing(client, [&] { return call_method(client, "get_authorization_token"); });
  Ref token = response[str("authorizationData")][to_py(0)][str("authorizationToken")];
  Ref decoded = call_method(call(GLOBAL(a, "base64").attr("b64decode"), token), "decode", str("utf-8"));
  Ref parts = call_method(decoded, "split", str(":"), to_py(1));
  if (len(parts) != 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
  return list_to_tuple(parts);
}

// ---- snapshots ---------------------------------------------------------------------

Ref snapshots_named(Args& a) {
  Ref name = a["name"];
  try {
    Ref manager = call_method(a["self"], "_manager");
    return closing(manager, [&] {
      return call(GLOBAL(a, "list_snapshots_named"), manager, name, KW("ready_only", a["ready_only"]));
    });
  } catch (Error& e) {
    log(a, "warning", "OpenSandbox snapshot lookup failed for " + repr_of(name) + ": " + e.message());
    return new_list();
  }
}

Ref resolve_ref(Args& a) {
  Ref template_id = a["template_id"];
  Ref found = call_method(a["self"], "_snapshots_named", template_id, KW("ready_only", true));
  return truthy(found) ? template_id : none();
}

Ref is_usable(Args& a) { return py_bool(!call_method(a["self"], "_resolve_ref", a["template_id"]).is_none()); }

Ref wait_until_ready(Args& a) {
  Ref self = a["self"], snapshot_id = a["snapshot_id"];
  Ref manager = call_method(self, "_manager");
  return closing(manager, [&]() -> Ref {
    Ref time = GLOBAL(a, "time");
    Ref limit = self.attr("_snapshot_ready_timeout");
    Ref deadline = own(PyNumber_Add(call_method(time, "monotonic").get(), limit.get()));
    std::string id = str_of(snapshot_id);
    while (compare(call_method(time, "monotonic"), deadline, Py_LT)) {
      Ref snapshot;
      try {
        snapshot = call_method(manager, "get_snapshot", snapshot_id);
      } catch (Error& e) {
        log(a, "warning", "OpenSandbox get_snapshot failed for " + id + ": " + e.message());
        return py_bool(false);
      }
      Ref status = snapshot.attr("status");
      Ref state = status.is_none() ? str("") : status.attr("state");
      if (compare(state, GLOBAL(a, "SNAPSHOT_READY_STATE"), Py_EQ)) return py_bool(true);
      if (compare(state, GLOBAL(a, "SNAPSHOT_FAILED_STATE"), Py_EQ)) {
        log(a, "warning", "OpenSandbox snapshot " + id + " failed: " + str_of(status.attr("message")));
        return py_bool(false);
      }
      call_method(time, "sleep", self.attr("_snapshot_poll_interval"));
    }
    log(a, "warning", "OpenSandbox snapshot " + id + " not Ready within " + str_of(limit) + "s");
    return py_bool(false);
  });
}

Ref replace_older_snapshots(Args& a) {
  Ref self = a["self"], name = a["name"], keep_id = a["keep_id"];
  try {
    Ref manager = call_method(self, "_manager");
    closing(manager, [&] {
      Ref it = iter(call_method(self, "_snapshots_named", name, KW("ready_only", false)));
      while (Ref snapshot = next(it)) {
        Ref id = snapshot.attr("id");
        if (compare(id, keep_id, Py_EQ)) continue;
        try {
          call_method(manager, "delete_snapshot", id);
          log(a, "info", "Deleted old OpenSandbox snapshot " + str_of(id) + " (name=" + str_of(name) + ")");
        } catch (Error& e) {
          log(a, "warning", "Failed to delete old snapshot " + str_of(id) + ": " + e.message());
        }
      }
      return none();
    });
  } catch (Error& e) {
    log(a, "warning", "OpenSandbox snapshot cleanup failed for " + repr_of(name) + ": " + e.message());
  }
  return none();
}

// ---- package installation ------------------------------------------------------------

// The messages' texts without their trailing newlines, one a line.
Ref stream_text(const Ref& logs, Name stream) {
  Ref messages = logs.is_none() ? Ref() : logs.attr_opt(stream);
  if (!messages || messages.is_none() || !truthy(messages)) return str("");
  Ref lines = new_list();
  Ref it = iter(messages);
  while (Ref message = next(it)) list_append(lines, call_method(message.attr("text"), "rstrip", str("\n")));
  return call_method(str("\n"), "join", lines);
}

Ref execution_output(Args& a) {
  Ref logs = a["execution"].attr_opt("logs");
  if (!logs) logs = none();
  return tuple(stream_text(logs, "stdout"), stream_text(logs, "stderr"));
}

Ref attr_or_none(const Ref& o, Name name) {
  Ref v = o.attr_opt(name);
  return v ? v : none();
}

Ref install_packages(Args& a) {
  Ref self = a["self"], sandbox = a["sandbox"];
  std::string line = builders::package_line(a, a["packages"]);
  log(a, "info", "Installing packages into OpenSandbox build sandbox: " + line);
  Ref execution = call_method(sandbox.attr("commands"), "run", str("pip install -q " + line));
  Ref output = call_method(self, "_execution_output", execution);
  Ref stdout_text = output[to_py(0)], stderr_text = output[to_py(1)];
  Ref error = attr_or_none(execution, "error");
  Ref exit_code = attr_or_none(execution, "exit_code");
  bool failed = truthy(error) || (!exit_code.is_none() && compare(exit_code, to_py(0), Py_NE)) ||
                attr_or_none(execution, "success").is(Py_False);
  if (failed) {
    Ref reason = truthy(stderr_text) ? stderr_text : truthy(error) ? py_str(error) : str("");
    if (!truthy(reason)) reason = stdout_text;
    raise(PyExc_RuntimeError, "pip install failed: " + str_of(reason));
  }
  Ref parts = new_list();
  for (const Ref& text : {stdout_text, stderr_text})
    if (truthy(text)) list_append(parts, text);
  return call_method(str("\n"), "join", parts);
}

// ---- build -----------------------------------------------------------------------------

Ref dispose_build_sandbox(Args& a) {
  Ref sandbox = a["sandbox"];
  if (sandbox.is_none()) return none();
  try {
    call_method(sandbox, "kill");
  } catch (Error& e) {
    log(a, "warning", "Error killing build sandbox: " + e.message());
  }
  try {
    call_method(sandbox, "close");
  } catch (Error& e) {
    log(a, "warning", "Error closing build sandbox: " + e.message());
  }
  return none();
}

Ref build(Args& a) {
  Ref self = a["self"], spec = a["spec"];
  Ref template_id = spec.attr("template_id");
  builders::set_template_id(a, template_id);
  if (truthy(spec.attr("__dict__")["dockerfile"]))
    log(a, "info", "OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages");
  Ref image = call_method(self, "_image_arg", spec);

  Ref sandbox = none();
  Ref install_log = str("");
  Ref snapshot_id, ready, result;
  try {
    try {
      Ref options = new_dict();
      dict_set(options, "connection_config", call_method(self, "_connection_config"));
      dict_set(options, "ready_timeout", seconds(a, self.attr("_ready_timeout")));
      dict_set(options, "skip_health_check", py_bool(true));
      Ref start_cmd = spec.attr("start_cmd");
      dict_set(options, "entrypoint",
               truthy(start_cmd) ? call(GLOBAL(a, "shlex").attr("split"), start_cmd)
                                 : GLOBAL(a, "Config").attr("DEFAULT_CI_ENTRYPOINT"));
      Ref pool_ref = self.attr("_pool_ref");
      if (!pool_ref.is_none() && truthy(pool_ref))
        dict_set(options, "extensions", call_method(GLOBAL(a, "Config"), "pool_extension", pool_ref));
      sandbox = call_star(GLOBAL(a, "SandboxSync").attr("create"), tuple(image), options);
      Ref packages = spec.attr("packages");
      if (truthy(packages)) install_log = call_method(self, "_install_packages", sandbox, packages);
      snapshot_id = call_method(sandbox, "create_snapshot", KW("name", template_id)).attr("id");
      ready = call_method(self, "_wait_until_ready", snapshot_id);
    } catch (Error& e) {
      log(a, "warning", "OpenSandbox snapshot build failed for " + repr_of(template_id) + ": " + e.message());
      result = call_method(self, "_failed", str("snapshot build failed: " + e.message()), KW("logs", install_log));
    }
  } catch (BaseError&) {
    call_method(self, "_dispose_build_sandbox", sandbox);
    throw;
  }
  call_method(self, "_dispose_build_sandbox", sandbox);
  if (result) return result;

  if (!truthy(ready))
    return call_method(self, "_failed",
                       str("snapshot " + str_of(snapshot_id) + " did not reach '" +
                           str_of(GLOBAL(a, "SNAPSHOT_READY_STATE")) + "' state"),
                       KW("logs", install_log));
  call_method(self, "_replace_older_snapshots", template_id, KW("keep_id", snapshot_id));
  log(a, "info", "OpenSandbox snapshot built: name=" + str_of(template_id) + " id=" + str_of(snapshot_id));
  return call(GLOBAL(a, "TemplateBuildResult"), KW("status", GLOBAL(a, "TemplateBuildStatus").attr("SUCCESS")),
              KW("template_ref", call_method(self, "_make_ref", template_id)), KW("logs", install_log));
}

}  // namespace

GLUE_MODULE(opensandbox) {
  m.doc("OpenSandbox template builder: a template is a snapshot, named by the template id, of a build sandbox "
        "with the template's packages installed.");
  m.import("base64");
  m.import("shlex");
  m.import("time");
  m.from_import("datetime", {"timedelta"});
  guarded_imports(
      "opensandbox is required for OpenSandboxTemplateBuilder. Install it with: pip install "
      "'vorn-sandbox[opensandbox]'",
      [&] {
        m.from_import("opensandbox.config.connection_sync", {"ConnectionConfigSync"});
        m.from_import("opensandbox.models.sandboxes", {"SandboxImageAuth", "SandboxImageSpec", "SnapshotInfo"});
        m.from_import("opensandbox.sync.manager", {"SandboxManagerSync"});
        m.from_import("opensandbox.sync.sandbox", {"SandboxSync"});
      });
  m.from_import("vorn_sandbox.providers.opensandbox.snapshot",
                {"SNAPSHOT_FAILED_STATE", "SNAPSHOT_READY_STATE", "list_snapshots_named"});
  m.from_import("pemlo_core.logging", {"LoggerManager"});
  m.from_import("vorn_sandbox.constants", {"OpenSandboxConfig as Config"});
  m.from_import("vorn_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
  m.from_import("vorn_sandbox.template.base", {"BaseTemplateBuilder"});
  m.from_import("vorn_sandbox.template.models", {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                                                 "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
  m.set("logger", call_method(call(m.get("LoggerManager")), "get_logger", m.name));
  m.set("_SNAPSHOT_READY_TIMEOUT_SECONDS", to_py(180));
  m.set("_SNAPSHOT_POLL_INTERVAL_SECONDS", to_py(2.0));

  const Ref config = m.get("Config");
  Sig init_sig{"self",
               kwonly("api_key", none()),
               kwonly("domain", config.attr("DEFAULT_DOMAIN")),
               kwonly("protocol", config.attr("DEFAULT_PROTOCOL")),
               kwonly("use_server_proxy", py_bool(true)),
               kwonly("ready_timeout", config.attr("DEFAULT_READY_TIMEOUT")),
               kwonly("snapshot_ready_timeout", m.get("_SNAPSHOT_READY_TIMEOUT_SECONDS")),
               kwonly("snapshot_poll_interval", m.get("_SNAPSHOT_POLL_INTERVAL_SECONDS")),
               kwonly("pool_ref", none())};

  m.cls("OpenSandboxTemplateBuilder", tuple(m.get("BaseTemplateBuilder")))
      .doc("Template builder for OpenSandbox: a template is a snapshot named by its template id.")
      .def("__init__", std::move(init_sig), init)
      .property("provider", provider, "SandboxProvider.OPENSANDBOX.")
      .property("supports_build", always, "Always True.")
      .def("is_usable", {"self", "template_id"}, is_usable, "Whether a Ready snapshot of that name exists.")
      .def("build", {"self", "spec"}, build,
           "Build a snapshot named ``spec.template_id`` with ``spec.packages`` installed.",
           {builders::build_tracer(m, "opensandbox")})
      .def("_image_arg", {"self", "spec"}, image_arg,
           "The image argument of the build sandbox: a reference, or an image spec with pull credentials.")
      .def("_to_basic_credentials", {"self", "auth"}, to_basic_credentials,
           "The (username, password) login that stands for a registry credential.")
      .staticmethod("_ecr_credentials", {"auth"}, ecr_credentials, "A fresh ECR login minted with AWS credentials.")
      .def("_resolve_ref", {"self", "template_id"}, resolve_ref,
           "The template id when a Ready snapshot of that name exists, else None.")
      .def("_snapshots_named", {"self", "name", kwonly("ready_only")}, snapshots_named,
           "The snapshots of that name, newest first; empty when the lookup fails.")
      .def("_wait_until_ready", {"self", "snapshot_id"}, wait_until_ready,
           "Poll until the snapshot is Ready (True), Failed, unobservable or late (False).")
      .def("_replace_older_snapshots", {"self", "name", kwonly("keep_id")}, replace_older_snapshots,
           "Delete every other snapshot of that name, best-effort.")
      .def("_install_packages", {"self", "sandbox", "packages"}, install_packages,
           "Install the packages into the build sandbox; the combined output.")
      .staticmethod("_execution_output", {"execution"}, execution_output,
                    "The (stdout, stderr) texts of a command result.")
      .staticmethod("_dispose_build_sandbox", {"sandbox"}, dispose_build_sandbox,
                    "Kill and close a build sandbox, best-effort.")
      .def("_connection_config", {"self"}, connection_config, "A new connection configuration for the server.")
      .def("_manager", {"self"}, manager, "A new synchronous snapshot manager.")
      .def("_failed", {"self", "detail", kwonly("logs", str(""))}, failed, "A FAILED result with detail and logs.")
      .make();
}
