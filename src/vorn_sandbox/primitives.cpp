// vorn_sandbox.primitives: the host side of the workspace primitives — requests,
// the runner bootstrap and the response parsers.
#include <string>

#include "vorn_sandbox/common.hpp"

using namespace glue;

namespace {

// The runner's text is embedded as a Base64 literal of its zlib-compressed
// UTF-8 (a code channel's kernel keeps every cell's text, several times over)
// and every other value as a string literal (the repr of the text), so no
// request value can change the program's code. The session keeps the runner's
// compiled code under `_runner_compiled`, keyed by its text, for the next call.
constexpr const char* kBootstrapTemplate = R"(
    import base64
    try:
        import zlib
    except ImportError:
        raise ImportError("the primitive runner needs the zlib module")
    _source = zlib.decompress(base64.b64decode({})).decode("utf-8")
    _module_globals = {{"__name__": {}, "__file__": {}, "_RUNNER_SOURCE": _source}}
    try:
        _runner_code = _runner_compiled[_source]
    except Exception:
        _runner_code = compile(_source, {}, "exec")
        _runner_compiled = {{_source: _runner_code}}
    exec(_runner_code, _module_globals)
    _module_globals["_RUNNER_SOURCE"] = _source
    import json
    import os
    _request = json.loads({})
    if _request.get("workspace_root") is None:
        _request["workspace_root"] = os.getcwd()
    print(json.dumps(_module_globals[{}](_request)))
    )";

// The fallback stands in for a missing key only. A key that holds None comes back as None, so
// `exit_code` looks the same below whether the runner left it out or sent null.
Ref lookup(const Ref& mapping, const char* key, const Ref& fallback) {
  return call_method(mapping, "get", str(key), fallback);
}

// Raises ValueError(prefix + str(limit)) when value > limit.
void check_limit(const Ref& value, const Ref& limit, const char* prefix) {
  // The limit itself is allowed: with a limit of 1048576, that value passes and 1048577 raises.
  if (value > limit) raise(PyExc_ValueError, prefix + py_str(limit));
}

// `b64encode` returns bytes, which `json.dumps` refuses, hence the step to ASCII text.
Ref b64encode_text(Args& a, const Ref& data) {
  return call_method(call_method(a.global("base64"), "b64encode", data), "decode", str("ascii"));
}

bool is_text(PyObject* o) { return PyUnicode_Check(o); }

// An empty component, ".", "..", or one holding "/" or NUL.
bool bad_component(PyObject* c) {
  // Expects a str object; the caller checks the type first. A negative length means that a Python
  // error is already set.
  Py_ssize_t n = PyUnicode_GetLength(c);
  if (n < 0) throw_current();
  if (n == 0 || PyUnicode_CompareWithASCIIString(c, ".") == 0 || PyUnicode_CompareWithASCIIString(c, "..") == 0)
    return true;
  for (Py_UCS4 ch : {Py_UCS4('/'), Py_UCS4('\0')}) {
    // -1 means not found and -2 means a Python error, so the two need separate handling. For "a/b"
    // the result is 1 and the component is refused.
    Py_ssize_t at = PyUnicode_FindChar(c, ch, 0, n, 1);
    if (at == -2) throw_current();
    if (at >= 0) return true;
  }
  return false;
}

// Returns a new tuple of checked names, or an empty one for None. Only lists and tuples are
// accepted: a bare string is a Python sequence as well, and "src" would otherwise pass as the
// three names "s", "r" and "c".
Ref validate_cwd_components(Args&, Ref& cwd_components) {
  if (cwd_components.is_none()) return tuple();
  bool sequence = PyTuple_Check(cwd_components.get()) || PyList_Check(cwd_components.get());
  // The items are copied before they are checked, so what was checked is what is returned, even if
  // the caller changes the list afterwards.
  Ref items = sequence ? own(PySequence_Tuple(cwd_components.get())) : Ref();
  if (items)
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
      if (!is_text(PyTuple_GET_ITEM(items.get(), i))) sequence = false;
  // Settled for every item before the second loop, because `bad_component` needs strings. It also
  // means that `items` is set from here on.
  if (!sequence) raise(PyExc_ValueError, "cwd_components must be a sequence of strings");
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
    if (bad_component(PyTuple_GET_ITEM(items.get(), i)))
      raise(PyExc_ValueError, "cwd_components must be validated workspace-relative names");
  return items;
}

// Checks come first and the dict is built last, so a refused argument leaves no partial request.
// `argv` and `env_allowlist` are then placed in the request as given.
Ref build_command_payload(Args& a, Ref& argv, Ref& cwd_components, Ref& env, Ref& env_allowlist,
                          Ref& max_output_bytes, Ref& timeout, Ref& workspace_root) {
  vorn::refuse_text(argv, "argv", "a list of strings, one per argument (for example ['ls', '-la'])");
  vorn::refuse_text(env_allowlist, "env_allowlist", "a list of variable names (for example ['HOME', 'PATH'])");
  check_limit(max_output_bytes, a.global("_MAX_OUTPUT_BYTES"), "max_output_bytes must not exceed ");
  vorn::check_timeout(timeout, "timeout");
  Ref components = call(a.global("_validate_cwd_components"), cwd_components);
  // Falsy `env` becomes an empty dict, and a None `timeout` becomes the module default of 30.0
  // seconds. A None `workspace_root` is sent as it is: the generated program replaces it with its
  // own working directory.
  return dict_of({{"argv", argv},
                  {"cwd_components", own(PySequence_List(components.get()))},
                  {"env", truthy(env) ? env : new_dict()},
                  {"env_allowlist", env_allowlist},
                  {"max_output_bytes", max_output_bytes},
                  {"operation", str("command")},
                  {"timeout", timeout.is_none() ? a.global("_DEFAULT_TIMEOUT") : timeout},
                  {"workspace_root", workspace_root},
                  {"version", a.global("_PROTOCOL_VERSION")}});
}

// The two limits work together: `max_bytes` may not exceed the module's ceiling and the data may
// not exceed `max_bytes`, so the data cannot exceed the ceiling either. Both are checked before
// encoding, which turns every 3 bytes into 4 characters: 16777216 bytes become 22369624.
Ref build_file_write_payload(Args& a, Ref& relative_path, Ref& data, Ref& max_bytes, Ref& overwrite,
                             Ref& workspace_root) {
  check_limit(max_bytes, a.global("_MAX_WRITE_BYTES"), "max_bytes must not exceed ");
  // The comparison is made on Python integers, and equality passes: with `max_bytes` 10, 10 bytes
  // are accepted and 11 raise.
  if (to_py(static_cast<long long>(len(data))) > max_bytes)
    raise(PyExc_ValueError, format("data exceeds configured write limit of {} bytes", max_bytes));
  return dict_of({{"data_b64", b64encode_text(a, data)},
                  {"max_bytes", max_bytes},
                  {"operation", str("file_write")},
                  {"overwrite", overwrite},
                  {"path", relative_path},
                  {"workspace_root", workspace_root},
                  {"version", a.global("_PROTOCOL_VERSION")}});
}

// zlib's strongest level gives the smallest cell, which a kernel keeps for
// every call; its few milliseconds are paid once per runner file.
constexpr int kCompressionLevel = 9;

// The runner's text as a literal, read and compressed again only when the
// file on disk changed (its device, inode, size or modification time), or
// every time when the resource is not a file on disk. Never freed: it lives as
// long as the process.
struct RunnerText {
  Ref resources;  // the importlib.resources that located `file`
  Ref file;       // the runner's resource
  Ref stamp;      // (st_dev, st_ino, st_size, st_mtime_ns) before `literal` was read
  Ref literal;    // repr() of the Base64 form of the zlib-compressed UTF-8 text
};
// The pointer is set up on the first call and its object is never destroyed, so no Python
// reference is released at process exit, when the interpreter may already be gone.
RunnerText& runner_text() {
  static auto* cached = new RunnerText;
  return *cached;
}

// Returns the text for the template's first placeholder. A hit costs one stat call; a miss reads,
// compresses, encodes and stores.
Ref runner_literal(Args& a) {
  RunnerText& cached = runner_text();
  Ref resources = a.global("resources");
  // Compared by identity: if the module's `resources` global is replaced, file, stamp and literal
  // are all dropped together, so text from the old location is not served for the new one.
  if (!cached.resources.is(resources)) {
    cached = RunnerText{resources, {}, {}, {}};
    cached.file = call_method(call_method(resources, "files", str("vorn_sandbox")), "joinpath",
                              str("primitive_runner.py"));
  }
  Ref os = a.global("os");
  Ref stamp;
  // A resource that is not path-like, such as one inside a zip archive, cannot be passed to stat.
  // The stamp then stays unset, which turns caching off below.
  if (isinstance(cached.file, os.attr("PathLike"))) {
    Ref st = call(os.attr("stat"), cached.file);
    // Taken before the read. If the file changes in between, the new text is stored under the old
    // stamp and the next call reads again; a stamp taken after the read could tie old text to the
    // new state and keep it.
    stamp = tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"), st.attr("st_mtime_ns"));
    if (cached.literal && stamp == cached.stamp) return cached.literal;
  }
  Ref source = call_method(cached.file, "read_text", kw("encoding", str("utf-8")));
  Ref compressed = call_method(a.global("zlib"), "compress", call_method(source, "encode", str("utf-8")),
                               to_py(kCompressionLevel));
  // Base64 text has no quotes, backslashes or line breaks, so its repr is the same text between
  // quotes, ready to stand in the program.
  Ref literal = py_repr(b64encode_text(a, compressed));
  cached.stamp = stamp;
  // Without a stamp there is nothing to compare next time, so no literal is kept.
  cached.literal = stamp ? literal : Ref();
  return literal;
}

// The request becomes JSON and then the repr of that JSON, so `{"a": 1}` arrives as a quoted
// string that the program hands to `json.loads`. A request that JSON cannot represent raises here,
// before any program text is made.
Ref runner_bootstrap(Args& a, Ref& request) {
  Ref request_json = call_method(a.global("json"), "dumps", request);
  Ref module = a.global("_RUNNER_MODULE");
  Ref file_literal = py_repr(module + ".py");
  // The arguments follow the template's placeholders by position: runner text, `__name__`,
  // `__file__`, the file name for `compile`, the request and the function name. Moving a
  // placeholder means moving its argument. Doubled braces in the template come out as single ones,
  // and braces inside the values are left alone because `format` does not scan what it inserts.
  return format(a.global("_BOOTSTRAP_TEMPLATE"), runner_literal(a), py_repr(module), file_literal, file_literal, py_repr(request_json),
                py_repr(a.global("_RUNNER_FUNCTION")));
}

// `validate` makes characters outside the Base64 alphabet an error instead of skipping them.
// Decoding is lenient: if the capture limit cut a character in half, the bytes 61 C3 give "a" and
// a replacement character rather than an exception.
Ref decode_bounded_text(Args& a, Ref& encoded) {
  Ref raw = call_method(a.global("base64"), "b64decode", encoded, kw("validate", true));
  return call_method(raw, "decode", str("utf-8"), a.global("_UTF8_ERRORS"));
}

// Puts the message on one line: "\nfoo\nbar\n" becomes "foo bar". Each line feed turns into one
// space, so a blank line inside leaves two.
Ref execution_error(Args&, Ref& message) {
  return call_method(call_method(message, "replace", str("\n"), str(" ")), "strip");
}

// Converts as Python's `int()` does: 3.9 gives 3 and "12" gives 12, while None raises TypeError.
Ref as_int(const Ref& v) { return own(PyNumber_Long(v.get())); }

// Turns the runner's dict into a CommandResult, filling in what is missing. Missing keys do not
// raise, but a value that cannot be converted, such as broken Base64, does. `argv` is the caller's
// own, not read from the response.
Ref parse_command_response(Args& a, Ref& argv, Ref& response) {
  Ref status_type = a.global("ExecutionStatus");
  Ref status;
  try {
    status = call(status_type, py_str(lookup(response, "status", str(""))));
  } catch (Error& e) {
    // An enum raises ValueError for a value it does not have, so an unknown or missing status is
    // read as ERROR. Other exceptions are not about the status value and go on to the caller.
    if (!e.is(PyExc_ValueError)) throw;
    status = status_type.attr("ERROR");
  }
  Ref error = call(a.global("_execution_error"), py_str(lookup(response, "error", str(""))));
  Ref exit_code = lookup(response, "exit_code", none());
  // A reported code is kept whatever the status: "error" with 3 stays 3. Without one, SUCCESS
  // gives 0, ERROR gives 1 and TIMEOUT stays None, since no exit was reported.
  if (exit_code.is_none()) {
    if (status.is(status_type.attr("SUCCESS")))
      exit_code = to_py(0);
    else if (!status.is(status_type.attr("TIMEOUT")))
      exit_code = to_py(1);
  }
  Ref duration_ms = lookup(response, "duration_ms", none());
  Ref decode = a.global("_decode_bounded_text");
  // One stream's five fields, read in the order stderr, then stdout.
  struct Stream {
    Ref text, byte_count, captured, truncated, complete;
  };
  auto read_stream = [&](const std::string& name) {
    auto field = [&](const char* suffix, const Ref& fallback) { return lookup(response, (name + suffix).c_str(), fallback); };
    // Keys are built from the stream name, so "stderr" and "_byte_count" read `stderr_byte_count`.
    // Braced initialisation evaluates from left to right, which fixes which malformed field raises
    // first.
    return Stream{call(decode, field("_b64", str(""))), as_int(field("_byte_count", to_py(0))),
                  as_int(field("_captured_byte_count", to_py(0))), py_bool(truthy(field("_truncated", py_bool(false)))),
                  py_bool(truthy(field("_byte_count_complete", py_bool(true))))};
  };
  Stream err = read_stream("stderr");
  Stream out = read_stream("stdout");
  Ref timed_out = py_bool(truthy(lookup(response, "timed_out", py_bool(false))));
  return call(a.global("CommandResult"), kw("argv", argv), kw("duration_ms", duration_ms), kw("error", error),
              kw("exit_code", exit_code), kw("status", status), kw("stderr", err.text),
              kw("stderr_byte_count", err.byte_count), kw("stderr_captured_byte_count", err.captured),
              kw("stderr_truncated", err.truncated), kw("stderr_byte_count_complete", err.complete),
              kw("stdout", out.text), kw("stdout_byte_count", out.byte_count),
              kw("stdout_captured_byte_count", out.captured), kw("stdout_truncated", out.truncated),
              kw("stdout_byte_count_complete", out.complete), kw("timed_out", timed_out));
}

// A missing or falsy `ok` means failure and raises ValueError with the runner's message on one
// line, or a general text if it sent none.
Ref parse_write_response(Args& a, Ref& path, Ref& response) {
  if (!truthy(lookup(response, "ok", py_bool(false))))
    raise(call(PyExc_ValueError,
               call(a.global("_execution_error"), py_str(lookup(response, "error", str("primitive write failed"))))));
  // `bytes_written` and `overwritten` are read by subscript, so a success response without them
  // raises KeyError instead of passing for an empty write. `duration_ms` is optional, and `path`
  // is the one the caller supplied.
  return call(a.global("WorkspaceFileWriteResult"), kw("bytes_written", as_int(response["bytes_written"])),
              kw("duration_ms", lookup(response, "duration_ms", none())),
              kw("overwritten", py_bool(truthy(response["overwritten"]))), kw("path", path));
}

}  // namespace

GLUE_MODULE(primitives) {
  m.doc("Provider-neutral, sandbox-confined workspace primitives.");
  m.import("base64");
  m.import("json");
  m.import("os");
  m.import("zlib");
  m.from_import("importlib", {"resources"});
  m.from_import("textwrap", {"dedent"});
  m.from_import("vorn_sandbox.models", {"CommandResult", "ExecutionStatus", "WorkspaceFileWriteResult"});

  // Both request builders put this number in their payload, so the runner on the other side has to
  // accept it.
  m.set("_PROTOCOL_VERSION", to_py(1));
  // Not an importable module: the bootstrap runs the runner's text with `exec` and gives it this
  // as `__name__`, adding ".py" for the file name that tracebacks show.
  m.set("_RUNNER_MODULE", str("vorn_sandbox_primitive_runner"));
  // Looked up in the runner's globals after it has run, so it must match the name of a function
  // defined there.
  m.set("_RUNNER_FUNCTION", str("run_primitive"));
  m.set("_MAX_OUTPUT_BYTES", to_py(1048576));
  m.set("_MAX_WRITE_BYTES", to_py(16777216));
  m.set("_UTF8_ERRORS", str("replace"));
  m.set("_DEFAULT_TIMEOUT", to_py(30.0));
  // No filled value holds a line break, so the template's indentation is
  // removed once, before filling, which gives the same text.
  m.set("_BOOTSTRAP_TEMPLATE", call(m.get("dedent"), str(kBootstrapTemplate)));

  // Registered under this name because `build_command_payload` calls it through the module's
  // globals; a replacement set on the module is therefore used.
  m.def("_validate_cwd_components", {"cwd_components"}, validate_cwd_components,
        "Validate split workspace-relative directory names before serialization.");
  // The keyword-only parameters have no defaults: a caller has to pass each one, giving None where
  // it wants the fallback for `cwd_components`, `env`, `timeout` or `workspace_root`.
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
  // The response parsers look up this helper and the next by name at call time, so renaming either
  // here means changing those lookups too.
  m.def("_decode_bounded_text", {"encoded"}, decode_bounded_text,
        "Decode retained output bytes as replacement-decoded UTF-8 text.");
  m.def("_execution_error", {"message"}, execution_error,
        "Normalize runner failures into the shared execution-error convention.");
}
