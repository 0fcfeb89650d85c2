// vorn_sandbox.primitives: the host side of the workspace primitives — requests,
// the runner bootstrap and the response parsers.
#include "glue/glue.hpp"

using namespace glue;

namespace {

// The runner's text is embedded as a Base64 literal and every other value as
// a string literal (the repr of the text), so no request value can change the
// program's code.
constexpr const char* kBootstrapTemplate = R"(
    import base64
    _source = base64.b64decode({}).decode("utf-8")
    _module_globals = {{"__name__": {}, "__file__": {}, "_RUNNER_SOURCE": _source}}
    exec(compile(_source, {}, "exec"), _module_globals)
    _module_globals["_RUNNER_SOURCE"] = _source
    import json
    import os
    _request = json.loads({})
    if _request.get("workspace_root") is None:
        _request["workspace_root"] = os.getcwd()
    print(json.dumps(_module_globals[{}](_request)))
    )";

Ref lookup(const Ref& mapping, const char* key, const Ref& fallback) {
  return call_method(mapping, GLUE_ID("get"), str(key), fallback);
}

// `prefix + str(value)` as a Python text.
Ref concat(const char* prefix, const Ref& value) { return own(PyUnicode_Concat(str(prefix).get(), py_str(value).get())); }

// Raises ValueError(prefix + str(limit)) when value > limit.
void check_limit(const Ref& value, const Ref& limit, const char* prefix) {
  if (compare(value, limit, Py_GT)) raise(call(PyExc_ValueError, concat(prefix, limit)));
}

Ref b64encode_text(Args& a, const Ref& data) {
  Ref encoded = call_method(GLOBAL(a, "base64"), GLUE_ID("b64encode"), data);
  return call_method(encoded, GLUE_ID("decode"), str("ascii"));
}

bool is_text(PyObject* o) { return PyUnicode_Check(o); }

// An empty component, ".", "..", or one holding "/" or NUL.
bool bad_component(PyObject* c) {
  Py_ssize_t n = PyUnicode_GetLength(c);
  if (n < 0) throw_current();
  if (n == 0 || PyUnicode_CompareWithASCIIString(c, ".") == 0 || PyUnicode_CompareWithASCIIString(c, "..") == 0)
    return true;
  for (Py_UCS4 ch : {Py_UCS4('/'), Py_UCS4('\0')}) {
    Py_ssize_t at = PyUnicode_FindChar(c, ch, 0, n, 1);
    if (at == -2) throw_current();
    if (at >= 0) return true;
  }
  return false;
}

Ref validate_cwd_components(Args& a) {
  Ref components = a["cwd_components"];
  if (components.is_none()) return tuple();
  bool sequence = PyTuple_Check(components.get()) || PyList_Check(components.get());
  Ref items = sequence ? own(PySequence_Tuple(components.get())) : Ref();
  if (items)
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
      if (!is_text(PyTuple_GET_ITEM(items.get(), i))) sequence = false;
  if (!sequence) raise(PyExc_ValueError, "cwd_components must be a sequence of strings");
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
    if (bad_component(PyTuple_GET_ITEM(items.get(), i)))
      raise(PyExc_ValueError, "cwd_components must be validated workspace-relative names");
  return items;
}

Ref build_command_payload(Args& a) {
  check_limit(a["max_output_bytes"], GLOBAL(a, "_MAX_OUTPUT_BYTES"), "max_output_bytes must not exceed ");
  Ref components = call(GLOBAL(a, "_validate_cwd_components"), a["cwd_components"]);
  Ref env = a["env"];
  Ref timeout = a["timeout"];
  Ref payload = new_dict();
  dict_set(payload, "argv", a["argv"]);
  dict_set(payload, "cwd_components", own(PySequence_List(components.get())));
  dict_set(payload, "env", truthy(env) ? env : new_dict());
  dict_set(payload, "env_allowlist", a["env_allowlist"]);
  dict_set(payload, "max_output_bytes", a["max_output_bytes"]);
  dict_set(payload, "operation", str("command"));
  dict_set(payload, "timeout", timeout.is_none() ? GLOBAL(a, "_DEFAULT_TIMEOUT") : timeout);
  dict_set(payload, "workspace_root", a["workspace_root"]);
  dict_set(payload, "version", GLOBAL(a, "_PROTOCOL_VERSION"));
  return payload;
}

Ref build_file_write_payload(Args& a) {
  Ref max_bytes = a["max_bytes"];
  check_limit(max_bytes, GLOBAL(a, "_MAX_WRITE_BYTES"), "max_bytes must not exceed ");
  Ref data = a["data"];
  if (compare(to_py(static_cast<long long>(len(data))), max_bytes, Py_GT))
    raise(call(PyExc_ValueError, own(PyUnicode_FromFormat("data exceeds configured write limit of %S bytes",
                                                           max_bytes.get()))));
  Ref payload = new_dict();
  dict_set(payload, "data_b64", b64encode_text(a, data));
  dict_set(payload, "max_bytes", max_bytes);
  dict_set(payload, "operation", str("file_write"));
  dict_set(payload, "overwrite", a["overwrite"]);
  dict_set(payload, "path", a["relative_path"]);
  dict_set(payload, "workspace_root", a["workspace_root"]);
  dict_set(payload, "version", GLOBAL(a, "_PROTOCOL_VERSION"));
  return payload;
}

Ref runner_bootstrap(Args& a) {
  Ref request_json = call_method(GLOBAL(a, "json"), GLUE_ID("dumps"), a["request"]);
  Ref resource = call_method(call_method(GLOBAL(a, "resources"), GLUE_ID("files"), str("vorn_sandbox")),
                             GLUE_ID("joinpath"), str("primitive_runner.py"));
  Ref source = call_method(resource, GLUE_ID("read_text"), KW("encoding", str("utf-8")));
  Ref runner_b64 = b64encode_text(a, call_method(source, GLUE_ID("encode"), str("utf-8")));
  Ref module = GLOBAL(a, "_RUNNER_MODULE");
  Ref file_name = own(PyUnicode_Concat(module.get(), str(".py").get()));
  Ref file_literal = py_repr(file_name);
  // No filled value holds a line break, so removing the template's indentation
  // first gives the same text without scanning the long literals.
  Ref template_text = call(GLOBAL(a, "dedent"), str(kBootstrapTemplate));
  return call_method(template_text, GLUE_ID("format"), py_repr(runner_b64), py_repr(module), file_literal,
                     file_literal, py_repr(request_json), py_repr(GLOBAL(a, "_RUNNER_FUNCTION")));
}

Ref decode_bounded_text(Args& a) {
  Ref raw = call_method(GLOBAL(a, "base64"), GLUE_ID("b64decode"), a["encoded"], KW("validate", true));
  return call_method(raw, GLUE_ID("decode"), str("utf-8"), GLOBAL(a, "_UTF8_ERRORS"));
}

Ref execution_error(Args& a) {
  Ref spaced = call_method(a["message"], GLUE_ID("replace"), str("\n"), str(" "));
  return call_method(spaced, GLUE_ID("strip"));
}

Ref as_int(const Ref& v) { return own(PyNumber_Long(v.get())); }

Ref parse_command_response(Args& a) {
  Ref response = a["response"];
  Ref status_type = GLOBAL(a, "ExecutionStatus");
  Ref error_member = status_type.attr(GLUE_ID("ERROR"));
  Ref status_text = py_str(lookup(response, "status", str("")));
  Ref status;
  try {
    status = call(status_type, status_text);
  } catch (Error& e) {
    if (!e.is(PyExc_ValueError)) throw;
    status = error_member;
  }
  Ref error = call(GLOBAL(a, "_execution_error"), py_str(lookup(response, "error", str(""))));
  Ref exit_code = lookup(response, "exit_code", none());
  if (exit_code.is_none()) {
    if (status.is(status_type.attr(GLUE_ID("SUCCESS"))))
      exit_code = to_py(0);
    else if (!status.is(status_type.attr(GLUE_ID("TIMEOUT"))))
      exit_code = to_py(1);
  }
  Ref duration_ms = lookup(response, "duration_ms", none());
  Ref decode = GLOBAL(a, "_decode_bounded_text");
  // One stream's five fields, read in the order stderr, then stdout.
  struct Stream {
    Ref text, byte_count, captured, truncated, complete;
  };
  auto read_stream = [&](const char* b64, const char* count, const char* captured, const char* truncated,
                         const char* complete) {
    Stream s;
    s.text = call(decode, lookup(response, b64, str("")));
    s.byte_count = as_int(lookup(response, count, to_py(0)));
    s.captured = as_int(lookup(response, captured, to_py(0)));
    s.truncated = py_bool(truthy(lookup(response, truncated, py_bool(false))));
    s.complete = py_bool(truthy(lookup(response, complete, py_bool(true))));
    return s;
  };
  Stream err = read_stream("stderr_b64", "stderr_byte_count", "stderr_captured_byte_count", "stderr_truncated",
                           "stderr_byte_count_complete");
  Stream out = read_stream("stdout_b64", "stdout_byte_count", "stdout_captured_byte_count", "stdout_truncated",
                           "stdout_byte_count_complete");
  Ref timed_out = py_bool(truthy(lookup(response, "timed_out", py_bool(false))));
  return call(GLOBAL(a, "CommandResult"), KW("argv", a["argv"]), KW("duration_ms", duration_ms), KW("error", error),
              KW("exit_code", exit_code), KW("status", status), KW("stderr", err.text),
              KW("stderr_byte_count", err.byte_count), KW("stderr_captured_byte_count", err.captured),
              KW("stderr_truncated", err.truncated), KW("stderr_byte_count_complete", err.complete),
              KW("stdout", out.text), KW("stdout_byte_count", out.byte_count),
              KW("stdout_captured_byte_count", out.captured), KW("stdout_truncated", out.truncated),
              KW("stdout_byte_count_complete", out.complete), KW("timed_out", timed_out));
}

Ref parse_write_response(Args& a) {
  Ref response = a["response"];
  if (!truthy(lookup(response, "ok", py_bool(false)))) {
    Ref message = call(GLOBAL(a, "_execution_error"), py_str(lookup(response, "error", str("primitive write failed"))));
    raise(call(PyExc_ValueError, message));
  }
  Ref bytes_written = as_int(response["bytes_written"]);
  Ref duration_ms = lookup(response, "duration_ms", none());
  Ref overwritten = py_bool(truthy(response["overwritten"]));
  return call(GLOBAL(a, "WorkspaceFileWriteResult"), KW("bytes_written", bytes_written), KW("duration_ms", duration_ms),
              KW("overwritten", overwritten), KW("path", a["path"]));
}

}  // namespace

GLUE_MODULE(primitives) {
  m.doc("Provider-neutral, sandbox-confined workspace primitives.");
  m.import("base64");
  m.import("json");
  m.from_import("importlib", {"resources"});
  m.from_import("textwrap", {"dedent"});
  m.from_import("vorn_sandbox.models", {"CommandResult", "ExecutionStatus", "WorkspaceFileWriteResult"});

  m.set("_PROTOCOL_VERSION", to_py(1));
  m.set("_RUNNER_MODULE", str("vorn_sandbox_primitive_runner"));
  m.set("_RUNNER_FUNCTION", str("run_primitive"));
  m.set("_MAX_OUTPUT_BYTES", to_py(1048576));
  m.set("_MAX_WRITE_BYTES", to_py(16777216));
  m.set("_UTF8_ERRORS", str("replace"));
  m.set("_DEFAULT_TIMEOUT", to_py(30.0));

  m.def("_validate_cwd_components", {"cwd_components"}, validate_cwd_components,
        "Validate split workspace-relative directory names before serialization.");
  m.def("build_command_payload",
        {"argv", kwonly("cwd_components"), kwonly("env"), kwonly("env_allowlist"), kwonly("max_output_bytes"),
         kwonly("timeout"), kwonly("workspace_root")},
        build_command_payload, "Build the versioned request of one bounded argv command.");
  m.def("build_file_write_payload",
        {"relative_path", "data", kwonly("max_bytes"), kwonly("overwrite"), kwonly("workspace_root")},
        build_file_write_payload, "Build the versioned request of one bounded, workspace-confined file write.");
  m.def("runner_bootstrap", {"request"}, runner_bootstrap,
        "Build source that imports and invokes the in-sandbox primitive dispatcher.");
  m.def("parse_command_response", {"argv", "response"}, parse_command_response,
        "Convert a runner response into the public command result.");
  m.def("parse_write_response", {"path", "response"}, parse_write_response,
        "Convert a successful runner response into the public write result.");
  m.def("_decode_bounded_text", {"encoded"}, decode_bounded_text,
        "Decode retained output bytes as replacement-decoded UTF-8 text.");
  m.def("_execution_error", {"message"}, execution_error,
        "Normalize runner failures into the shared execution-error convention.");
}
