// vorn_sandbox.template.opensandbox: OpenSandboxTemplateBuilder, which bakes packages into snapshots.
#include "building.hpp"

using namespace glue;
using vorn::log;

namespace {

// Only stores the settings; connections are opened later, by the methods that need one. The
// durations are kept as plain numbers of seconds: the snapshot ones go straight into clock
// arithmetic and time.sleep, while ready_timeout is converted where it is used.
void init(Args&, Ref& self, Ref& api_key, Ref& domain, Ref& protocol, Ref& use_server_proxy, Ref& ready_timeout,
          Ref& snapshot_ready_timeout, Ref& snapshot_poll_interval, Ref& pool_ref) {
  self.set_attr("_api_key", api_key);
  self.set_attr("_domain", domain);
  self.set_attr("_protocol", protocol);
  self.set_attr("_use_server_proxy", use_server_proxy);
  self.set_attr("_ready_timeout", ready_timeout);
  self.set_attr("_snapshot_ready_timeout", snapshot_ready_timeout);
  self.set_attr("_snapshot_poll_interval", snapshot_poll_interval);
  self.set_attr("_pool_ref", pool_ref);
}

Ref provider(Args& a, Ref&) { return a.global("SandboxProvider").attr("OPENSANDBOX"); }

bool always(Args&, Ref&) { return true; }

using vorn::seconds;

// getattr(o, name, None)
Ref attr_or_none(const Ref& o, Name name) {
  // attr_opt gives a null Ref for a missing attribute. Turning it into None lets the callers treat
  // an absent attribute and one set to None alike.
  Ref v = o.attr_opt(name);
  return v ? v : none();
}

// ---- settings and connections ----------------------------------------------------

Ref connection_config(Args& a, Ref& self) {
  // The ready timeout does double duty: it limits the single requests here, and build passes it
  // again as the time the sandbox may take to become ready.
  return call(a.global("ConnectionConfigSync"), kw("domain", self.attr("_domain")),
              kw("protocol", self.attr("_protocol")), kw("api_key", self.attr("_api_key")),
              kw("request_timeout", seconds(a, self.attr("_ready_timeout"))),
              kw("use_server_proxy", self.attr("_use_server_proxy")));
}

// Each call creates a new manager that belongs to the caller, which is why the uses below wrap it
// in closing.
Ref manager(Args& a, Ref& self) {
  return call_method(a.global("SandboxManagerSync"), "create",
                     kw("connection_config", call_method(self, "_connection_config")));
}

Ref failed(Args& a, Ref&, Ref& detail, Ref& logs) {
  return call(a.global("TemplateBuildResult"), kw("status", a.global("TemplateBuildStatus").attr("FAILED")),
              kw("template_ref", none()), kw("detail", detail), kw("logs", logs));
}

// ---- registry credentials ----------------------------------------------------------

Ref image_arg(Args& a, Ref& self, Ref& spec) {
  Ref requested = spec.attr("image");
  // The choice falls from image to base_template to the configured default, and an empty string
  // counts as missing at each step. The requested image is kept apart because the credential check
  // below must know whether a fallback was taken.
  Ref image = requested;
  // The deprecated field is read without its warning: the read is the builder's own.
  if (!truthy(image)) image = spec.attr("__dict__")["base_template"];
  if (!truthy(image)) image = a.global("Config").attr("DEFAULT_IMAGE");
  // The emptiness test matters although TemplateSpec demands an image with registry_auth: its
  // validator rejects only None, so an empty image string passes it, and here leads to a fallback
  // image without credentials.
  Ref auth = spec.attr("registry_auth");
  // Credentials authenticate the pull of the requested image only, never a fallback.
  if (auth.is_none() || !truthy(requested)) return image;
  Ref login = call_method(self, "_to_basic_credentials", auth);
  Ref credentials =
      call(a.global("SandboxImageAuth"), kw("username", login[0]), kw("password", login[1]));
  return call(a.global("SandboxImageSpec"), kw("image", image), kw("auth", credentials));
}

// Reduces each kind of registry credential to the one form that image_arg can pass on, a username
// and a password. An unknown type raises, so a new kind of credential needs its own branch here.
Ref to_basic_credentials(Args& a, Ref& self, Ref& auth) {
  if (isinstance(auth, a.global("BasicAuth")))
    return tuple(auth.attr("username"), call_method(auth, "reveal_password"));
  if (isinstance(auth, a.global("AwsAuth"))) return call_method(self, "_ecr_credentials", auth);
  // Google's registries accept the fixed user name _json_key with the service account's JSON text
  // as the password, so the text is passed on unparsed.
  if (isinstance(auth, a.global("GcpAuth")))
    return tuple(str("_json_key"), call_method(auth, "resolved_service_account_json"));
  raise(PyExc_ValueError, format("Unsupported registry auth: {}", type_of(auth).attr("__name__")));
}

Ref ecr_credentials(Args& a, Ref& auth) {
  // boto3 is imported at this call, not with the module, so it is needed only for builds that use
  // AWS credentials.
  Ref client = call(import_attr("boto3", "client"), str("ecr"), kw("aws_access_key_id", auth.attr("access_key_id")),
                    kw("aws_secret_access_key", call_method(auth, "reveal_secret_key")),
                    kw("region_name", auth.attr("region")));
  Ref response = with_(call(a.global("closing"), client), [](Ref ecr) {
    return call_method(ecr, "get_authorization_token");
  });
  // The token is the base64 form of a user name and a password joined by a colon.
  Ref token = response["authorizationData"][0]["authorizationToken"];
  Ref decoded = call_method(call(a.global("base64").attr("b64decode"), token), "decode", str("utf-8"));
  // Splitting at the first colon only keeps a password that contains colons whole: AWS:ab:cd gives
  // AWS and ab:cd.
  Ref parts = call_method(decoded, "split", str(":"), to_py(1));
  // With at most one split there are one or two parts, so any length but 2 means that the token
  // held no colon.
  if (len(parts) != 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
  return list_to_tuple(parts);
}

// ---- snapshots ---------------------------------------------------------------------

Ref snapshots_named(Args& a, Ref& self, Ref& name, Ref& ready_only) {
  // A failed lookup looks to the callers like a name without snapshots: _resolve_ref then answers
  // None, and _replace_older_snapshots deletes nothing.
  try {
    return with_(call(a.global("closing"), call_method(self, "_manager")), [&](Ref manager) {
      return call(a.global("list_snapshots_named"), manager, name, kw("ready_only", ready_only));
    });
  } catch (Error& e) {
    log(a, "warning", format("OpenSandbox snapshot lookup failed for {!r}: {}", name, e.exc));
    return new_list();
  }
}

Ref resolve_ref(Args&, Ref& self, Ref& template_id) {
  Ref found = call_method(self, "_snapshots_named", template_id, kw("ready_only", true));
  // The reference is the name, not the id of the snapshot found, so it stays valid when a rebuild
  // puts a new snapshot under the same name.
  return truthy(found) ? template_id : none();
}

bool is_usable(Args&, Ref& self, Ref& template_id) {
  return !call_method(self, "_resolve_ref", template_id).is_none();
}

bool wait_until_ready(Args& a, Ref& self, Ref& snapshot_id) {
  // One manager serves the whole wait and is closed on each way out of the loop, the early returns
  // included.
  return with_(call(a.global("closing"), call_method(self, "_manager")), [&](Ref manager) {
    Ref time = a.global("time");
    Ref limit = self.attr("_snapshot_ready_timeout");
    // The monotonic clock keeps the deadline in place when the system time is changed during the
    // wait.
    Ref deadline = call_method(time, "monotonic") + limit;
    // The deadline is tested before each lookup. With the defaults of 180 and 2.0 seconds there
    // are at most 90 lookups, at about 0, 2, 4 and so on up to 178 seconds; a limit of zero gives
    // none and returns false.
    while (call_method(time, "monotonic") < deadline) {
      Ref snapshot;
      // A single failed lookup ends the wait; it is not retried until the deadline.
      try {
        snapshot = call_method(manager, "get_snapshot", snapshot_id);
      } catch (Error& e) {
        log(a, "warning", format("OpenSandbox get_snapshot failed for {}: {}", snapshot_id, e.exc));
        return false;
      }
      Ref status = snapshot.attr("status");
      // A snapshot may come without a status, and None has no state to read.
      Ref state = status.is_none() ? str("") : status.attr("state");
      if (state == a.global("SNAPSHOT_READY_STATE")) return true;
      if (state == a.global("SNAPSHOT_FAILED_STATE")) {
        log(a, "warning", format("OpenSandbox snapshot {} failed: {}", snapshot_id, status.attr("message")));
        return false;
      }
      call_method(time, "sleep", self.attr("_snapshot_poll_interval"));
    }
    log(a, "warning", format("OpenSandbox snapshot {} not Ready within {}s", snapshot_id, limit));
    return false;
  });
}

// build calls this only once the new snapshot is Ready, so the name does not lose its last usable
// snapshot to a build that failed. Errors are logged and not raised, because the new template is
// already good without the cleanup.
void replace_older_snapshots(Args& a, Ref& self, Ref& name, Ref& keep_id) {
  try {
    with_(call(a.global("closing"), call_method(self, "_manager")), [&](Ref manager) {
      // Asks for snapshots in any state, so that failed and unfinished leftovers of the name are
      // removed along with the older Ready ones.
      Ref it = iter(call_method(self, "_snapshots_named", name, kw("ready_only", false)));
      while (Ref snapshot = next(it)) {
        Ref id = snapshot.attr("id");
        // The listing can contain the snapshot that was just built; without this test it would be
        // deleted with the others.
        if (id == keep_id) continue;
        // The inner handler covers one deletion, so a snapshot that cannot be deleted does not
        // stop the loop from reaching the rest.
        try {
          call_method(manager, "delete_snapshot", id);
          log(a, "info", format("Deleted old OpenSandbox snapshot {} (name={})", id, name));
        } catch (Error& e) {
          log(a, "warning", format("Failed to delete old snapshot {}: {}", id, e.exc));
        }
      }
    });
  } catch (Error& e) {
    log(a, "warning", format("OpenSandbox snapshot cleanup failed for {!r}: {}", name, e.exc));
  }
}

// ---- package installation ------------------------------------------------------------

// The messages' texts without their trailing newlines, one a line.
Ref stream_text(const Ref& logs, Name stream) { return vorn::joined_lines(attr_or_none(logs, stream)); }

Ref execution_output(Args&, Ref& execution) {
  Ref logs = attr_or_none(execution, "logs");
  return tuple(stream_text(logs, "stdout"), stream_text(logs, "stderr"));
}

Ref install_packages(Args& a, Ref& self, Ref& sandbox, Ref& packages) {
  Ref line = builders::package_line(a, packages);
  log(a, "info", format("Installing packages into OpenSandbox build sandbox: {}", line));
  // The command runs in the sandbox's shell, so the package line must arrive quoted, as
  // package_line leaves it.
  Ref execution = call_method(sandbox.attr("commands"), "run", format("pip install -q {}", line));
  Ref output = call_method(self, "_execution_output", execution);
  Ref stdout_text = output[0], stderr_text = output[1];
  Ref error = attr_or_none(execution, "error");
  Ref exit_code = attr_or_none(execution, "exit_code");
  // Any one of three signs means failure: an error, an exit code other than 0, or success being
  // exactly False. A result that lacks one of these attributes yields None for it, which does not
  // count as a failure.
  if (truthy(error) || (!exit_code.is_none() && exit_code != 0) || attr_or_none(execution, "success").is(Py_False)) {
    // The first non-empty text explains the failure: stderr, then the error object, then stdout.
    // It has to travel in the exception, because build does not receive the output as its install
    // log when this method raises.
    Ref reason = truthy(stderr_text) ? stderr_text : truthy(error) ? py_str(error) : str("");
    if (!truthy(reason)) reason = stdout_text;
    raise(PyExc_RuntimeError, format("pip install failed: {}", reason));
  }
  // Empty streams are left out, so that the join adds no stray blank line. The text ends up in the
  // logs of the build result.
  Ref parts = new_list();
  for (const Ref& text : {stdout_text, stderr_text})
    if (truthy(text)) list_append(parts, text);
  return call_method(str("\n"), "join", parts);
}

// ---- build -----------------------------------------------------------------------------

void dispose_build_sandbox(Args& a, Ref& sandbox) {
  // build starts with None, which is still there when creating the sandbox failed; there is
  // nothing to release then.
  if (sandbox.is_none()) return;
  // Kill and close have separate handlers, so a sandbox that cannot be killed is still closed.
  // Neither error leaves this method, where it would hide the outcome of the build.
  try {
    call_method(sandbox, "kill");
  } catch (Error& e) {
    log(a, "warning", format("Error killing build sandbox: {}", e.exc));
  }
  try {
    call_method(sandbox, "close");
  } catch (Error& e) {
    log(a, "warning", format("Error closing build sandbox: {}", e.exc));
  }
}

Ref build(Args& a, Ref& self, Ref& spec) {
  Ref template_id = spec.attr("template_id");
  vorn::span_attributes(a, {{"TEMPLATE_ID", template_id}});
  if (truthy(spec.attr("__dict__")["dockerfile"]))  // read without the deprecation warning
    log(a, "info", str("OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages"));
  Ref image = call_method(self, "_image_arg", spec);
  // Declared outside the lambdas because the steps fill them in while the cleanup and the final
  // result read them. After a failure they hold whatever had been reached by then.
  Ref sandbox = none(), install_log = str(""), snapshot_id, ready;
  // The cleanup runs whether the steps succeed, return a failure or throw. A null Ref from the
  // steps means success, and anything else is the finished FAILED result.
  Ref failure = finally_(
      [&]() -> Ref {
        try {
          Ref config = a.global("Config"), start_cmd = spec.attr("start_cmd");
          // The entrypoint is a list of arguments, so start_cmd is split by shell rules: python -m
          // http.server becomes python, -m and http.server.
          Ref options = dict_of({{"connection_config", call_method(self, "_connection_config")},
                                 {"ready_timeout", seconds(a, self.attr("_ready_timeout"))},
                                 {"skip_health_check", true},
                                 {"entrypoint", truthy(start_cmd) ? call(a.global("shlex").attr("split"), start_cmd)
                                                                  : config.attr("DEFAULT_CI_ENTRYPOINT")}});
          if (Ref pool_ref = self.attr("_pool_ref"); truthy(pool_ref))
            dict_set(options, "extensions", call_method(config, "pool_extension", pool_ref));
          // Assigned as soon as it exists, so that an error in a later step still leaves the
          // cleanup a sandbox to dispose of.
          sandbox = call_star(a.global("SandboxSync").attr("create"), tuple(image), options);
          // Must come before the snapshot, which captures the sandbox as it is at that moment;
          // packages installed later would be missing from the template.
          if (Ref packages = spec.attr("packages"); truthy(packages))
            install_log = call_method(self, "_install_packages", sandbox, packages);
          snapshot_id = call_method(sandbox, "create_snapshot", kw("name", template_id)).attr("id");
          // The wait stays inside the guarded steps, so the build sandbox is disposed of only
          // after its snapshot is Ready or given up on.
          ready = call_method(self, "_wait_until_ready", snapshot_id);
          return Ref();
        } catch (Error& e) {
          log(a, "warning", format("OpenSandbox snapshot build failed for {!r}: {}", template_id, e.exc));
          return call_method(self, "_failed", format("snapshot build failed: {}", e.exc), kw("logs", install_log));
        }
      },
      [&] { call_method(self, "_dispose_build_sandbox", sandbox); });
  if (failure) return failure;
  // Reached when the wait ended without a Ready snapshot, which raises nothing. Returning here
  // leaves the older snapshots of this name in place.
  if (!truthy(ready))
    return call_method(self, "_failed",
                       format("snapshot {} did not reach '{}' state", snapshot_id, a.global("SNAPSHOT_READY_STATE")),
                       kw("logs", install_log));
  call_method(self, "_replace_older_snapshots", template_id, kw("keep_id", snapshot_id));
  log(a, "info", format("OpenSandbox snapshot built: name={} id={}", template_id, snapshot_id));
  return call(a.global("TemplateBuildResult"), kw("status", a.global("TemplateBuildStatus").attr("SUCCESS")),
              kw("template_ref", call_method(self, "_make_ref", template_id)), kw("logs", install_log));
}

}  // namespace

GLUE_MODULE(opensandbox) {
  m.doc("OpenSandbox template builder: a template is a snapshot, named by the template id, of a build sandbox "
        "with the template's packages installed.");
  m.import("base64");
  m.import("shlex");
  m.import("time");
  m.from_import("contextlib", {"closing"});
  m.from_import("datetime", {"timedelta"});
  // The imports of the optional package are grouped so that one message with the install command
  // covers them all.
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
  // Bound under the short name Config, which is the name that the functions above look up.
  m.from_import("vorn_sandbox.constants", {"OpenSandboxConfig as Config"});
  m.from_import("vorn_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
  m.from_import("vorn_sandbox.template.base", {"BaseTemplateBuilder"});
  m.from_import("vorn_sandbox.template.models", {"AwsAuth", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                                                 "TemplateBuildResult", "TemplateBuildStatus", "TemplateSpec"});
  vorn::module_logger(m);
  m.set("_SNAPSHOT_READY_TIMEOUT_SECONDS", to_py(180));
  m.set("_SNAPSHOT_POLL_INTERVAL_SECONDS", to_py(2.0));

  // The defaults taken from Config here are fixed when the module is loaded. DEFAULT_IMAGE and
  // DEFAULT_CI_ENTRYPOINT are instead read during a build, so a later change to them still takes
  // effect.
  const Ref config = m.get("Config");
  // The entries must stand in the same order as the parameters of init, which receives the values
  // by position. Callers have to name them, since all but self are keyword-only.
  Sig init_sig{"self",
               kwonly("api_key", none()),
               kwonly("domain", config.attr("DEFAULT_DOMAIN")),
               kwonly("protocol", config.attr("DEFAULT_PROTOCOL")),
               kwonly("use_server_proxy", py_bool(true)),
               kwonly("ready_timeout", config.attr("DEFAULT_READY_TIMEOUT")),
               kwonly("snapshot_ready_timeout", m.get("_SNAPSHOT_READY_TIMEOUT_SECONDS")),
               kwonly("snapshot_poll_interval", m.get("_SNAPSHOT_POLL_INTERVAL_SECONDS")),
               kwonly("pool_ref", none())};

  // The steps call each other through self by the names registered here, so a renamed entry breaks
  // its callers at run time, not at compile time. Static methods are registered without self, and
  // their functions take none.
  m.cls("OpenSandboxTemplateBuilder", tuple(m.get("BaseTemplateBuilder")))
      .doc("Template builder for OpenSandbox: a template is a snapshot named by its template id.")
      .def("__init__", std::move(init_sig), init)
      .def("provider", {"self"}, provider, "SandboxProvider.OPENSANDBOX.", {property})
      .def("supports_build", {"self"}, always, "Always True.", {property})
      .def("is_usable", {"self", "template_id"}, is_usable, "Whether a Ready snapshot of that name exists.")
      .def("build", {"self", "spec"}, build,
           "Build a snapshot named ``spec.template_id`` with ``spec.packages`` installed.",
           {vorn::tracer(m, "TEMPLATE_BUILD", "opensandbox")})
      .def("_image_arg", {"self", "spec"}, image_arg,
           "The image argument of the build sandbox: a reference, or an image spec with pull credentials.")
      .def("_to_basic_credentials", {"self", "auth"}, to_basic_credentials,
           "The (username, password) login that stands for a registry credential.")
      .def("_ecr_credentials", {"auth"}, ecr_credentials, "A fresh ECR login minted with AWS credentials.",
           {staticmethod})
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
      .def("_execution_output", {"execution"}, execution_output, "The (stdout, stderr) texts of a command result.",
           {staticmethod})
      .def("_dispose_build_sandbox", {"sandbox"}, dispose_build_sandbox, "Kill and close a build sandbox, best-effort.",
           {staticmethod})
      .def("_connection_config", {"self"}, connection_config, "A new connection configuration for the server.")
      .def("_manager", {"self"}, manager, "A new synchronous snapshot manager.")
      .def("_failed", {"self", "detail", kwonly("logs", str(""))}, failed, "A FAILED result with detail and logs.")
      .make();
}
