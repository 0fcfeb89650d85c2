// vorn_sandbox.code_interpreter.primitives: run_workspace_command and
// write_workspace_file over any CodeInterpreterSandbox.
#include <exception>

#include "glue/glue.hpp"

using namespace glue;

namespace {

bool starts_with_brace(const Ref& line) {
  if (PyUnicode_CheckExact(line.get()))
    return PyUnicode_GET_LENGTH(line.get()) > 0 && PyUnicode_READ_CHAR(line.get(), 0) == '{';
  return truthy(call_method(line, GLUE_ID("startswith"), str("{")));
}

Ref primitive_response(Args& a) {
  Ref result = a["result"];
  Ref error = result.attr(GLUE_ID("error"));
  bool succeeded = result.attr(GLUE_ID("status")).is(GLOBAL(a, "ExecutionStatus").attr(GLUE_ID("SUCCESS")));
  if (!succeeded || truthy(error))
    raise(call(PyExc_ValueError, truthy(error) ? error : str("sandbox did not execute the primitive")));

  Ref lines = iter(call_method(result.attr(GLUE_ID("stdout")), GLUE_ID("splitlines")));
  Ref response_line;
  Py_ssize_t found = 0;
  while (Ref line = next(lines))
    if (starts_with_brace(line) && found++ == 0) response_line = line;
  if (found != 1) raise(PyExc_ValueError, "expected exactly one JSON primitive response from sandbox output");

  Ref json = GLOBAL(a, "json");
  try {
    return call_method(json, GLUE_ID("loads"), response_line);
  } catch (Error& e) {
    if (!e.is(json.attr(GLUE_ID("JSONDecodeError")))) throw;
    raise_from(PyExc_ValueError, "malformed JSON primitive response from sandbox", e.exc);
  }
}

// Terminates the sandbox as its own task, waited for through a shield; a
// failed or cancelled termination is discarded.
Co<Ref> terminate_after_cancellation(Args& a) {
  Ref asyncio = GLOBAL(a, "asyncio");
  Ref task = call_method(asyncio, GLUE_ID("create_task"), call_method(a["sandbox"], GLUE_ID("terminate")));
  a.hold(task);
  enum class Outcome { Finished, Cancelled, Failed } outcome = Outcome::Finished;
  try {
    co_await py_await(call_method(asyncio, GLUE_ID("shield"), task));
  } catch (Cancelled&) {
    outcome = Outcome::Cancelled;
  } catch (Error&) {
    outcome = Outcome::Failed;
  }
  if (outcome == Outcome::Cancelled) {
    try {
      co_await py_await(task);
    } catch (BaseError&) {
    }
  } else if (outcome == Outcome::Failed) {
    try {
      co_await py_await(task);
    } catch (Error&) {
    }
  }
  co_return none();
}

// What differs between the two primitives inside the guarded section.
struct Primitive {
  Name parser;               // module global that turns the response into the record
  bool subject_attr;         // the parser's first argument is the subject's relative_path
  const char* prefix;        // message prefix of a wrapped failure
};
constexpr Primitive kCommand{"parse_command_response", false, "sandbox command primitive failed: "};
constexpr Primitive kFileWrite{"parse_write_response", true, "sandbox file-write primitive failed: "};

// Runs the bootstrap through the code channel and parses the response. A
// cancellation terminates the sandbox and is raised again; ValueErrors pass;
// other ordinary errors become a ValueError with the primitive's prefix.
Co<Ref> run_guarded(Args& a, PyObject* code, PyObject* subject, const Primitive& p) {
  std::exception_ptr cancelled;
  try {
    Ref first = p.subject_attr ? Ref::borrow(subject).attr("relative_path") : Ref::borrow(subject);
    Ref result = co_await py_await(call_method(a["sandbox"], GLUE_ID("execute_code"), Ref::borrow(code),
                                               KW("timeout", to_py(0))));
    Ref response = call(GLOBAL(a, "_primitive_response"), result);
    co_return call(a.global(p.parser), first, response);
  } catch (Cancelled&) {
    cancelled = std::current_exception();
  } catch (Error& e) {
    if (e.is(PyExc_ValueError)) throw;
    Ref message = own(PyUnicode_Concat(str(p.prefix).get(), py_str(e.exc).get()));
    raise_from(call(PyExc_ValueError, message), e.exc);
  }
  co_await py_await(call(GLOBAL(a, "_terminate_after_cancellation"), a["sandbox"]));
  std::rethrow_exception(cancelled);
}

Co<Ref> run_workspace_command(Args& a) {
  Ref argv = own(PySequence_List(a["argv"].get()));
  Ref allowlist = own(PySequence_List(a["env_allowlist"].get()));
  Ref payload = call(GLOBAL(a, "build_command_payload"), argv, KW("cwd_components", a["cwd_components"]),
                     KW("env", a["env"]), KW("env_allowlist", allowlist), KW("max_output_bytes", a["max_output_bytes"]),
                     KW("timeout", a["timeout"]), KW("workspace_root", a["workspace_root"]));
  PyObject* code = a.hold(call(GLOBAL(a, "runner_bootstrap"), payload));
  // The argv copy is private to this call, so its tuple can be made now.
  PyObject* argv_tuple = a.hold(list_to_tuple(argv));
  co_return co_await run_guarded(a, code, argv_tuple, kCommand);
}

Co<Ref> write_workspace_file(Args& a) {
  Ref request = a["request"];
  Ref payload = call(GLOBAL(a, "build_file_write_payload"), request.attr(GLUE_ID("relative_path")),
                     request.attr(GLUE_ID("data")), KW("max_bytes", request.attr(GLUE_ID("max_bytes"))),
                     KW("overwrite", request.attr(GLUE_ID("overwrite"))), KW("workspace_root", a["workspace_root"]));
  PyObject* code = a.hold(call(GLOBAL(a, "runner_bootstrap"), payload));
  co_return co_await run_guarded(a, code, request.get(), kFileWrite);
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
  const Ref root = m.get("_DEFAULT_WORKSPACE_ROOT");

  m.def("_primitive_response", {"result"}, primitive_response,
        "Extract one JSON response printed by the primitive runner.");
  m.def_async("_terminate_after_cancellation", {"sandbox"}, terminate_after_cancellation,
              "Stop remote execution without masking the caller's cancellation.");
  m.def_async("run_workspace_command",
              {"sandbox", "argv", kwonly("cwd_components", none()), kwonly("env", none()),
               kwonly("env_allowlist", m.get("_DEFAULT_ENV_ALLOWLIST")), kwonly("timeout", m.get("_DEFAULT_TIMEOUT")),
               kwonly("max_output_bytes", m.get("_MAX_OUTPUT_BYTES")), kwonly("workspace_root", root)},
              run_workspace_command, "Run an exact argv vector inside the sandbox with bounded output and environment.");
  m.def_async("write_workspace_file", {"sandbox", "request", kwonly("workspace_root", root)}, write_workspace_file,
              "Write bounded bytes through a sandbox's code channel.");
}
