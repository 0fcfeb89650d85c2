// vorn_sandbox.code_interpreter.primitives: run_workspace_command and
// write_workspace_file over any CodeInterpreterSandbox.
#include "vorn_sandbox/common.hpp"

using namespace glue;

namespace {

bool starts_with_brace(const Ref& line) {
  if (PyUnicode_CheckExact(line.get()))
    return PyUnicode_GET_LENGTH(line.get()) > 0 && PyUnicode_READ_CHAR(line.get(), 0) == '{';
  return truthy(call_method(line, "startswith", str("{")));
}

Ref primitive_response(Args& a, Ref& result) {
  Ref error = result.attr("error");
  bool succeeded = result.attr("status").is(a.global("ExecutionStatus").attr("SUCCESS"));
  if (!succeeded || truthy(error))
    raise(PyExc_ValueError, truthy(error) ? error : str("sandbox did not execute the primitive"));

  Ref lines = iter(call_method(result.attr("stdout"), "splitlines"));
  Ref response_line;
  Py_ssize_t found = 0;
  while (Ref line = next(lines))
    if (starts_with_brace(line) && found++ == 0) response_line = line;
  if (found != 1) raise(PyExc_ValueError, "expected exactly one JSON primitive response from sandbox output");

  Ref json = a.global("json");
  try {
    return call_method(json, "loads", response_line);
  } catch (Error& e) {
    if (!e.is(json.attr("JSONDecodeError"))) throw;
    raise_from(PyExc_ValueError, "malformed JSON primitive response from sandbox", e.exc);
  }
}

// Terminates the sandbox as its own task, waited for through a shield; a
// failed or cancelled termination is discarded.
Co<void> terminate_after_cancellation(Args& a, Ref& sandbox) {
  Ref asyncio = a.global("asyncio");
  Ref& task = a.keep(call_method(asyncio, "create_task", call_method(sandbox, "terminate")));
  auto shielded = co_await capture(await_method(asyncio, "shield", task));
  if (shielded.ok()) co_return;
  if (!shielded.is_error() && !shielded.cancelled()) shielded.raise();
  // The termination goes on; wait for it, whatever it raises (a second
  // cancellation of the caller does not interrupt it).
  auto finished = co_await capture(py_await(task));
  if (shielded.is_error() && !finished.ok() && !finished.is_error()) finished.raise();
}

constexpr const char* kArgv = "a list of strings, one per argument (for example ['ls', '-la'])";
constexpr const char* kAllowlist = "a list of variable names (for example ['HOME', 'PATH'])";

// What differs between the two primitives inside the guarded section.
struct Primitive {
  Name parser;         // module global that turns the response into the record
  bool path_of;        // the parser's first argument is the subject's relative_path
  const char* prefix;  // message prefix of a wrapped failure
};
constexpr Primitive kCommand{"parse_command_response", false, "sandbox command primitive failed: "};
constexpr Primitive kFileWrite{"parse_write_response", true, "sandbox file-write primitive failed: "};

// In a handler of the guarded section: ValueErrors pass, other ordinary
// errors become a ValueError with the primitive's prefix.
[[noreturn]] void reraise_wrapped(const Error& e, const Primitive& p) {
  if (e.is(PyExc_ValueError)) throw;
  raise_from(call(PyExc_ValueError, p.prefix + py_str(e.exc)), e.exc);
}

// Runs the bootstrap through the code channel, bounded by `channel_timeout`,
// and parses the response. A cancellation terminates the sandbox and is raised
// again.
Co<Ref> run_guarded(Args& a, const Ref& sandbox, const Ref& code, const Ref& channel_timeout, const Ref& subject,
                    const Primitive& p) {
  Ref& first = a.keep();
  try {
    first = p.path_of ? subject.attr("relative_path") : subject;
  } catch (Error& e) {
    reraise_wrapped(e, p);
  }
  auto outcome = co_await capture(await_method(sandbox, "execute_code", code, kw("timeout", channel_timeout)));
  if (outcome.cancelled()) {
    co_await await_call(a.global("_terminate_after_cancellation"), sandbox);
    outcome.raise();
  }
  try {
    Ref result = outcome.take();
    co_return call(a.global(p.parser), first, call(a.global("_primitive_response"), result));
  } catch (Error& e) {
    reraise_wrapped(e, p);
  }
}

// How long the code channel may run: a command's own limit plus a grace for
// the runner's start and clean-up, or no limit when the command has none.
Ref channel_timeout(Args& a, const Ref& timeout) {
  Ref limit = timeout.is_none() ? a.global("_DEFAULT_TIMEOUT") : timeout;
  if (limit <= 0) return to_py(0);
  return limit + a.global("_CHANNEL_GRACE");
}

Co<Ref> run_workspace_command(Args& a, Ref& sandbox, Ref& argv, Ref& cwd_components, Ref& env, Ref& env_allowlist,
                              Ref& timeout, Ref& max_output_bytes, Ref& workspace_root) {
  vorn::refuse_text(argv, "argv", kArgv);
  vorn::refuse_text(env_allowlist, "env_allowlist", kAllowlist);
  Ref argv_list = own(PySequence_List(argv.get()));
  Ref payload = call(a.global("build_command_payload"), argv_list, kw("cwd_components", cwd_components),
                     kw("env", env), kw("env_allowlist", own(PySequence_List(env_allowlist.get()))),
                     kw("max_output_bytes", max_output_bytes), kw("timeout", timeout),
                     kw("workspace_root", workspace_root));
  Ref& code = a.keep(call(a.global("runner_bootstrap"), payload));
  // The argv copy is private to this call, so its tuple can be made now.
  Ref& argv_tuple = a.keep(list_to_tuple(argv_list));
  Ref& limit = a.keep(channel_timeout(a, timeout));
  co_return co_await run_guarded(a, sandbox, code, limit, argv_tuple, kCommand);
}

Co<Ref> write_workspace_file(Args& a, Ref& sandbox, Ref& request, Ref& workspace_root) {
  Ref payload = call(a.global("build_file_write_payload"), request.attr("relative_path"), request.attr("data"),
                     kw("max_bytes", request.attr("max_bytes")), kw("overwrite", request.attr("overwrite")),
                     kw("workspace_root", workspace_root));
  Ref& code = a.keep(call(a.global("runner_bootstrap"), payload));
  Ref& limit = a.keep(a.global("_WRITE_CHANNEL_TIMEOUT"));
  co_return co_await run_guarded(a, sandbox, code, limit, request, kFileWrite);
}

}  // namespace

GLUE_MODULE(primitives) {
  m.doc("Public workspace primitives shared by every ``CodeInterpreterSandbox`` backend.");
  m.import("asyncio");
  m.import("contextlib");
  m.import("json");
  m.from_import("vorn_sandbox.code_interpreter.base", {"CodeInterpreterSandbox"});
  m.from_import("vorn_sandbox.models", {"CommandResult", "ExecutionResult", "ExecutionStatus",
                                        "WorkspaceFileWriteRequest", "WorkspaceFileWriteResult"});
  m.from_import("vorn_sandbox.primitives", {"_MAX_OUTPUT_BYTES", "build_command_payload", "build_file_write_payload",
                                            "parse_command_response", "parse_write_response", "runner_bootstrap"});
  m.all({"run_workspace_command", "write_workspace_file"});

  m.set("_DEFAULT_ENV_ALLOWLIST", tuple());
  m.set("_DEFAULT_TIMEOUT", to_py(30.0));
  m.set("_DEFAULT_WORKSPACE_ROOT", none());
  // The code channel of a primitive: a command's limit plus this grace, 60 s
  // for a file write.
  m.set("_CHANNEL_GRACE", to_py(30.0));
  m.set("_WRITE_CHANNEL_TIMEOUT", to_py(60.0));
  const Ref root = m.get("_DEFAULT_WORKSPACE_ROOT");

  m.def("_primitive_response", {"result"}, primitive_response,
        "Extract one JSON response printed by the primitive runner.");
  m.def("_terminate_after_cancellation", {"sandbox"}, terminate_after_cancellation,
        "Stop remote execution without masking the caller's cancellation.");
  m.def("run_workspace_command",
        {"sandbox", "argv", kwonly("cwd_components", none()), kwonly("env", none()),
         kwonly("env_allowlist", m.get("_DEFAULT_ENV_ALLOWLIST")), kwonly("timeout", m.get("_DEFAULT_TIMEOUT")),
         kwonly("max_output_bytes", m.get("_MAX_OUTPUT_BYTES")), kwonly("workspace_root", root)},
        run_workspace_command,
        "Run an exact argv vector inside the sandbox with bounded output and environment.\n\n"
        "argv is a list of strings, one per argument; the command runs in the workspace (cwd_components below it) "
        "with only the variables of env and the names of env_allowlist, for at most `timeout` seconds (zero or "
        "less: no limit). Returns a CommandResult whatever the command's status; every other failure raises "
        "ValueError. Cancelling the call (an asyncio.timeout around it included) terminates the whole sandbox, "
        "then raises the cancellation.");
  m.def("write_workspace_file", {"sandbox", "request", kwonly("workspace_root", root)}, write_workspace_file,
        "Write bounded bytes through a sandbox's code channel.\n\n"
        "The file is written atomically beneath the workspace root; a path that escapes it, an existing file "
        "without overwrite, or any other failure raises ValueError. Returns a WorkspaceFileWriteResult. Cancelling "
        "the call (an asyncio.timeout around it included) terminates the whole sandbox, then raises the "
        "cancellation.");
}
