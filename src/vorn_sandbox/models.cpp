// vorn_sandbox.models: the result and transfer records handed to and from callers.
#include "glue/glue.hpp"

using namespace glue;

namespace {

// Calling `cls` rather than a fixed class makes a subclass build its own type, and the values pass
// through the model's validation.
Ref from_bytes(Args&, Ref& cls, Ref& data, Ref& filename) { return call(cls, kw("filename", filename), kw("data", data)); }

// Derives `text` and `exit_code` so that callers cannot make them disagree with the other
// arguments. With stdout "a" and error "boom" the text is "boom"; with no error it is "a".
// Standard error never feeds `text`.
Ref create_result(Args& a, Ref& cls, Ref& status, Ref& code, Ref& stdout_, Ref& stderr_, Ref& error,
                  Ref& duration_ms) {
  // Both ERROR and TIMEOUT give 1. `status` has to be the enum member: ExecutionStatus is a plain
  // Enum, so the text "success" does not compare equal to SUCCESS.
  int exit_code = status == a.global("ExecutionStatus").attr("SUCCESS") ? 0 : 1;
  return call(cls, kw("status", status), kw("code", code), kw("stdout", stdout_), kw("stderr", stderr_),
              kw("text", truthy(error) ? error : stdout_), kw("error", error), kw("exit_code", exit_code),
              kw("duration_ms", duration_ms));
}

// X | None
Ref optional(const Ref& type) { return type | none(); }

// The records, made when the first of them is used: creating six model
// classes is most of what importing the package root would cost beyond
// pydantic itself.
void make_records(Module& m) {
  const Ref str_t = builtin("str"), bytes_t = builtin("bytes"), int_t = builtin("int"), bool_t = builtin("bool");
  const Ref opt_int = optional(int_t);
  const Ref base = tuple(m.get("BaseModel"));
  // Validators are built on first use rather than at import, which keeps
  // importing the package root close to the cost of importing pydantic.
  const Ref deferred = call(m.get("ConfigDict"), kw("defer_build", true));
  // Assigning to a field of a frozen record raises. The workspace and command records use this
  // configuration, while SandboxFile and ExecutionResult use the one above and stay assignable.
  const Ref frozen = call(m.get("ConfigDict"), kw("frozen", true), kw("defer_build", true));
  const Ref empty = str("");

  // Made before the models because ExecutionResult and CommandResult take the class itself as a
  // field type.
  Ref status = m.cls("ExecutionStatus", tuple(m.get("Enum")))
                   .doc("Status of code execution.")
                   .attr("SUCCESS", str("success"))
                   .attr("ERROR", str("error"))
                   .attr("TIMEOUT", str("timeout"))
                   .make();

  m.cls("SandboxFile", base)
      .doc("A file to upload into a sandbox before execution.")
      .attr("model_config", deferred)
      .field("filename", str_t)
      .field("data", bytes_t)
      .def("from_bytes", {"cls", "data", "filename"}, from_bytes,
           "Build a file from its content and the name to write it under.", {classmethod})
      .make();

  // Only `status` is required. Constructing the model directly does not derive anything:
  // `exit_code` stays 0 and `text` keeps its default whatever the status, so use `create` when
  // those two should follow from the outcome.
  m.cls("ExecutionResult", base)
      .doc("Structured result of code execution.")
      .attr("model_config", deferred)
      .field("status", status)
      .field("code", str_t, empty)
      .field("stdout", str_t, empty)
      .field("stderr", str_t, empty)
      .field("text", str_t, empty)
      .field("error", str_t, empty)
      .field("exit_code", int_t, to_py(0))
      .field("duration_ms", opt_int, none())
      .def("create",
           {"cls", "status", "code", Param("stdout", empty), Param("stderr", empty), Param("error", empty),
            Param("duration_ms", none())},
           create_result,
           "Build a result whose text is the error when there is one, else the standard output, and whose exit code "
           "is 0 exactly for a success.",
           {classmethod})
      .make();

  // PositiveInt refuses zero and negative limits. The model does not compare the length of `data`
  // with `max_bytes`; `build_file_write_payload` in the primitives module makes that comparison
  // for the values it is given.
  m.cls("WorkspaceFileWriteRequest", base)
      .doc("A bounded byte payload addressed by a workspace-relative path.")
      .attr("model_config", frozen)
      .field("data", bytes_t)
      .field("max_bytes", m.get("PositiveInt"))
      .field("overwrite", bool_t, py_bool(false))
      .field("relative_path", str_t)
      .make();

  m.cls("WorkspaceFileWriteResult", base)
      .doc("A durable bounded workspace write result.")
      .attr("model_config", frozen)
      .field("bytes_written", int_t)
      .field("duration_ms", opt_int, none())
      .field("overwritten", bool_t)
      .field("path", str_t)
      .make();

  // This is `tuple[str, ...]`, any number of strings. Pydantic's default mode turns a list given
  // here into a tuple, so the frozen result does not share a list that its caller could still
  // change.
  Ref argv_t = type_ref(PyTuple_Type)[tuple(str_t, Ref::borrow(Py_Ellipsis))];
  // `exit_code` may be None, which `parse_command_response` uses for a timeout that reported no
  // code. The byte counts and truncation flags have no defaults, so whoever builds a result must
  // state them for both streams. `status` and `timed_out` are separate fields, and nothing here
  // checks that they agree.
  m.cls("CommandResult", base)
      .doc("A bounded argv-command result.")
      .attr("model_config", frozen)
      .field("argv", argv_t)
      .field("duration_ms", opt_int, none())
      .field("error", str_t, empty)
      .field("exit_code", opt_int, none())
      .field("status", status)
      .field("stderr", str_t, empty)
      .field("stderr_byte_count", int_t)
      .field("stderr_captured_byte_count", int_t)
      .field("stderr_truncated", bool_t)
      .field("stderr_byte_count_complete", bool_t, py_bool(true))
      .field("stdout", str_t, empty)
      .field("stdout_byte_count", int_t)
      .field("stdout_captured_byte_count", int_t)
      .field("stdout_truncated", bool_t)
      .field("stdout_byte_count_complete", bool_t, py_bool(true))
      .field("timed_out", bool_t, py_bool(false))
      .make();
}

}  // namespace

GLUE_MODULE(models) {
  m.doc("Data models for code execution results and sandbox file transfer.");
  m.from_import("enum", {"Enum"});
  // These names must be in the module before `make_records` runs, since it reads the base class
  // and field types from here.
  m.from_import("pydantic", {"BaseModel", "ConfigDict", "PositiveInt"});
  m.all({"CommandResult", "ExecutionResult", "ExecutionStatus", "SandboxFile", "WorkspaceFileWriteRequest",
         "WorkspaceFileWriteResult"});
  // Asking for one of these names runs `make_records`, which defines all six, so a record added
  // there has to be listed here and in the public list above.
  m.lazy({"ExecutionStatus", "SandboxFile", "ExecutionResult", "WorkspaceFileWriteRequest", "WorkspaceFileWriteResult",
          "CommandResult"},
         make_records);
}
