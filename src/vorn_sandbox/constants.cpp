// vorn_sandbox.constants: settled defaults, provider wire keys and shared message templates.
#include "glue/glue.hpp"

using namespace glue;

#ifndef VORN_SANDBOX_DEFAULT_SANDBOX_IMAGE
#error "VORN_SANDBOX_DEFAULT_SANDBOX_IMAGE is a build setting"
#endif
#ifndef VORN_SANDBOX_OPENSANDBOX_DEFAULT_DOMAIN
#error "VORN_SANDBOX_OPENSANDBOX_DEFAULT_DOMAIN is a build setting"
#endif

namespace {

// Builds a fresh dict on every call and puts the value in unchecked: a pool_ref of "p1" gives
// {"poolRef": "p1"}.
Ref pool_extension(Args&, Ref& pool_ref) { return dict_of({{"poolRef", pool_ref}}); }

// Borrows both pointers and owns nothing. The tables below pass string literals or build-time
// strings, which outlive the call that reads them.
struct Text {
  const char* name;
  const char* value;
};

// A plain constant class: name -> text members, in order.
Ref text_class(Module& m, const char* name, const char* doc, std::initializer_list<Text> members) {
  // The empty bases tuple makes an ordinary class, so its members are plain str objects rather
  // than enum members.
  ClassBuilder c = m.cls(name, tuple());
  c.doc(doc);
  for (const Text& t : members) c.attr(t.name, str(t.value));
  return c.make();
}

// Differs from text_class only in its StrEnum base, which is read from the module, so StrEnum has
// to be imported before the first call. A member equals its text, as in Language.PYTHON ==
// "python", and looking up an unlisted text raises ValueError.
Ref text_enum(Module& m, const char* name, const char* doc, std::initializer_list<Text> members) {
  ClassBuilder c = m.cls(name, tuple(m.get("StrEnum")));
  c.doc(doc);
  // Table order becomes the enum's iteration order. Two members with the same text would not both
  // survive: the second name becomes an alias of the first.
  for (const Text& t : members) c.attr(t.name, str(t.value));
  return c.make();
}

}  // namespace

// Statement order matters here, because m.get reads names bound earlier: StrEnum before the first
// text_enum, and DEFAULT_UPLOAD_DIR and DEFAULT_SANDBOX_IMAGE before OpenSandboxConfig.
GLUE_MODULE(constants) {
  m.doc("Constants for code sandbox.");
  m.from_import("enum", {"StrEnum"});

  m.set("DEFAULT_UPLOAD_DIR", str("/files"));
  // run_workspace_command does not read this value: primitives.cpp sets its own _DEFAULT_TIMEOUT
  // of 30.0, so a change here leaves that limit as it was.
  m.set("DEFAULT_EXECUTION_TIMEOUT", to_py(30));
  m.set("DEFAULT_INSTALL_TIMEOUT", to_py(300));
  m.set("DEFAULT_SANDBOX_TIMEOUT", to_py(600));
  m.set("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", to_py(10));
  m.set("DEFAULT_DOWNLOAD_TIMEOUT", to_py(30));
  // Both slots are positional, the item first and the limit second: formatting with "a.csv" and 30
  // gives "Download of a.csv exceeded timeout of 30 seconds". Passing fewer values makes
  // str.format raise IndexError.
  m.set("DOWNLOAD_TIMEOUT_MESSAGE", str("Download of {} exceeded timeout of {} seconds"));
  // Fixed when the extension is compiled; the #error above stops a build that leaves it undefined.
  m.set("DEFAULT_SANDBOX_IMAGE", str(VORN_SANDBOX_DEFAULT_SANDBOX_IMAGE));

  text_enum(m, "Language", "Programming languages supported by code sandbox.", {{"PYTHON", "python"}});

  // Slot counts and order are a contract with whoever formats these. NON_PYTHON_SKIPPED takes
  // three values: the language, an optional sentence, and the language again. PACKAGES_DROPPED
  // ends in a space so that it can fill the middle slot; an empty string there also reads
  // correctly, since the next sentence follows directly.
  text_class(
      m, "PackageInstallErrorMessage",
      "Error messages used when installing `additional_packages` into a running sandbox.",
      {
          {"UNSUPPORTED_LANGUAGE",
           "`additional_packages` cannot install packages for language '{}': automatic installs cover Python "
           "(pip) only. The sandbox still executes '{}' normally — install packages yourself via "
           "`execute_command(...)`."},
          {"INSTALL_FAILED", "Failed to install additional packages {}: {}"},
          {"NON_PYTHON_SKIPPED",
           "Skipping automatic Python setup for language '{}': `additional_packages` installs cover Python (pip) "
           "only. {}The sandbox still executes '{}' normally — install packages yourself via "
           "`execute_command(...)`."},
          {"PACKAGES_DROPPED", "{} was NOT installed. "},
          {"PIP_UNAVAILABLE",
           "pip is not available in the sandbox interpreter '{}'. Automatic installs of `additional_packages` "
           "require pip — use a sandbox image that ships pip, or install packages yourself via "
           "`execute_command(...)`."},
      });

  text_class(m, "E2BConfig", "Configuration defaults for E2B.", {{"DEFAULT_TEMPLATE_ALIAS", "vornsandbox-base"}});

  // The prefix ends in a hyphen, so a suffix can be appended to it directly.
  text_class(m, "BedrockClientConfig", "Configuration for Bedrock client.",
             {
                 {"AWS_SERVICE_NAME", "bedrock-agentcore"},
                 {"CODE_INTERPRETER_ID", "aws.codeinterpreter.v1"},
                 {"DEFAULT_REGION", "us-east-1"},
                 {"SESSION_NAME_PREFIX", "bedrock-sandbox-"},
             });

  text_class(m, "BedrockAgentCoreSandboxOperation", "Operations supported by Bedrock AgentCore sandbox.",
             {{"EXECUTE_CODE", "executeCode"}, {"WRITE_FILES", "writeFiles"}, {"READ_FILES", "readFiles"}});

  // The values are case-sensitive keys and do not always mirror the member names: SESSION_ID is
  // "sessionId" and IS_ERROR is "isError". PATHS and PATH are separate keys.
  text_class(m, "BedrockAgentCoreSandboxField", "Fields used by Bedrock AgentCore sandbox.",
             {
                 {"STREAM", "stream"},
                 {"RESULT", "result"},
                 {"SESSION_ID", "sessionId"},
                 {"IS_ERROR", "isError"},
                 {"CONTENT", "content"},
                 {"TYPE", "type"},
                 {"TEXT", "text"},
                 {"DATA", "data"},
                 {"BLOB", "blob"},
                 {"RESOURCE", "resource"},
                 {"PATHS", "paths"},
                 {"PATH", "path"},
                 {"LANGUAGE", "language"},
                 {"CODE", "code"},
                 {"STRUCTURED_CONTENT", "structuredContent"},
                 {"STDOUT", "stdout"},
                 {"STDERR", "stderr"},
             });

  // TEXT, RESOURCE and BLOB carry the same texts as the members of those names in
  // BedrockAgentCoreSandboxField, and compare equal to them, although these are enum members and
  // those are plain strings.
  text_enum(m, "BedrockAgentCoreSandboxContentType", "Content types used by Bedrock AgentCore sandbox.",
            {{"TEXT", "text"}, {"IMAGE", "image"}, {"RESOURCE", "resource"}, {"BLOB", "blob"}});

  // Built by hand because text_class accepts only strings, while this class also holds an integer,
  // a list and a static method. The image and upload directory are read once at import, so
  // rebinding the module constants later does not change them. The entrypoint list is a single
  // shared object: copy it before appending, or every reader sees the change.
  m.cls("OpenSandboxConfig", tuple())
      .doc("Configuration defaults for OpenSandbox.")
      .attr("DEFAULT_IMAGE", m.get("DEFAULT_SANDBOX_IMAGE"))
      .attr("DEFAULT_DOMAIN", str(VORN_SANDBOX_OPENSANDBOX_DEFAULT_DOMAIN))
      .attr("DEFAULT_PROTOCOL", str("http"))
      .attr("DEFAULT_READY_TIMEOUT", to_py(60))
      .attr("UPLOAD_DIR", m.get("DEFAULT_UPLOAD_DIR"))
      .attr("DEFAULT_CI_ENTRYPOINT", list_of({str("bash"), str("/opt/opensandbox/code-interpreter.sh")}))
      .def("pool_extension", {"pool_ref"}, pool_extension,
           "The sandbox-creation extension entry that pins a sandbox to the pool ``pool_ref``.", {staticmethod})
      .make();

  // SANDBOX_NOT_INITIALIZED repeats the default message of SandboxNotInitializedError in
  // errors.cpp; the two are separate literals and must be edited together.
  text_class(m, "OpenSandboxErrorMessage", "Error messages used by OpenSandbox.",
             {
                 {"SANDBOX_NOT_INITIALIZED", "Sandbox is not initialized"},
                 {"SANDBOX_START_FAILED", "Failed to start OpenSandbox: {}"},
                 {"SANDBOX_TERMINATE_FAILED", "Failed to terminate OpenSandbox: {}"},
                 {"EXECUTION_TIMEOUT", "Execution exceeded timeout of {} seconds"},
                 {"EXECD_NOT_REACHABLE",
                  "Image '{}' does not appear to have the OpenSandbox execd daemon. Use an image that includes the "
                  "opensandbox runtime (e.g. opensandbox/code-interpreter:v1.0.2)."},
             });

  // EXECUTION_FAILED and SESSION_NOT_STARTED have no slot; the others take one value.
  text_class(m, "BedrockAgentCoreSandboxErrorMessage", "Error messages used by Bedrock AgentCore sandbox.",
             {
                 {"EXECUTION_FAILED", "Execution failed"},
                 {"UNSUPPORTED_LANGUAGE", "Bedrock AgentCore only supports Python, got: {}"},
                 {"SESSION_START_FAILED", "Failed to start Bedrock session: {}"},
                 {"SESSION_NOT_STARTED", "Sandbox is not started"},
                 {"SESSION_STOP_FAILED", "Error stopping session: {}"},
                 {"EXECUTION_TIMEOUT", "Execution exceeded timeout of {} seconds"},
             });
}
