// vorn_sandbox.utils: timeout, upload-path and duration rules, the bounded
// retry and teardown helpers, and the package-install program.
#include "glue/glue.hpp"

using namespace glue;

namespace {

// ---- rules ---------------------------------------------------------------------------

Ref build_upload_path(Args& a) {
  Ref filename = a["filename"];
  Ref base = a["upload_dir"].is_none() ? a["default_dir"] : a["upload_dir"];
  if (base.is_none() || !truthy(base)) return filename;
  Ref dir = call_method(base, GLUE_ID("rstrip"), str("/"));
  return own(PyUnicode_FromFormat("%S/%S", dir.get(), filename.get()));
}

Ref resolve_timeout(Args& a) {
  Ref timeout = a["timeout"];
  if (timeout.is_none()) return a["default"];
  if (compare(timeout, to_py(0), Py_LE)) return none();
  return timeout;
}

const char kSandboxTimeoutMessage[] = "sandbox timeout must be a positive number of seconds, got ";

[[noreturn]] void bad_sandbox_timeout(const Ref& value) {
  raise(PyExc_ValueError, kSandboxTimeoutMessage + repr_of(value));
}

Ref resolve_sandbox_timeout(Args& a) {
  Ref popped = none();
  Ref kwargs = a["kwargs"];
  if (!kwargs.is_none()) popped = call_method(kwargs, GLUE_ID("pop"), a["legacy_key"], none());
  Ref value = a["default"];
  for (const Ref& candidate : {a["sandbox_timeout"], a["legacy_timeout"], popped}) {
    if (!candidate.is_none()) {
      value = candidate;
      break;
    }
  }
  if (isinstance(value, GLOBAL(a, "timedelta"))) value = call_method(value, GLUE_ID("total_seconds"));
  bool number = isinstance(value, type_ref(PyLong_Type)) || isinstance(value, type_ref(PyFloat_Type));
  if (!number || PyBool_Check(value.get())) bad_sandbox_timeout(value);
  Ref whole = own(PyNumber_Long(value.get()));
  if (compare(whole, to_py(0), Py_LE)) bad_sandbox_timeout(value);
  return whole;
}

Ref calculate_duration_ms(Args& a) {
  Ref now = call(GLOBAL(a, "time").attr(GLUE_ID("time")));
  Ref elapsed = own(PyNumber_Subtract(now.get(), a["start_time"].get()));
  Ref ms = own(PyNumber_Multiply(elapsed.get(), to_py(1000).get()));
  return own(PyNumber_Long(ms.get()));
}

// ---- retries -------------------------------------------------------------------------

Co<Ref> retry_async(Args& a) {
  if (compare(a["attempts"], to_py(1), Py_LT)) raise(PyExc_ValueError, "`attempts` must be at least 1");
  if (compare(a["backoff"], to_py(0), Py_LT)) raise(PyExc_ValueError, "`backoff` must be non-negative");
  Ref total = a["total_timeout"];
  if (!total.is_none() && compare(total, to_py(0), Py_LE)) raise(PyExc_ValueError, "`total_timeout` must be positive");
  Ref run_attempts = GLOBAL(a, "_run_attempts");
  if (total.is_none())  // no cap: awaiting under wait_for(timeout=None) would change nothing
    co_return co_await await_call(run_attempts, a["operation"], KW("attempts", a["attempts"]),
                                  KW("backoff", a["backoff"]), KW("should_retry", a["should_retry"]));
  Ref loop = call(run_attempts, a["operation"], KW("attempts", a["attempts"]), KW("backoff", a["backoff"]),
                  KW("should_retry", a["should_retry"]));
  co_return co_await py_await(call(GLOBAL(a, "asyncio").attr(GLUE_ID("wait_for")), loop, KW("timeout", total)));
}

// How many cancellation requests the current task has (None outside a task).
Ref cancelling(Args& a) {
  Ref task = call(GLOBAL(a, "asyncio").attr(GLUE_ID("current_task")));
  return task.is_none() ? task : call_method(task, GLUE_ID("cancelling"));
}

bool accepted_by(Args& a, const Ref& exc) {
  Ref chain = iter(call(GLOBAL(a, "_cause_chain"), exc));
  Ref should_retry = a["should_retry"];
  while (Ref e = next(chain))
    if (truthy(call(should_retry, e))) return true;
  return false;
}

Co<Ref> run_attempts(Args& a) {
  Ref attempts = own(PyNumber_Index(a["attempts"].get()));
  long long n = as_ll(attempts);
  // A cancellation requested while an attempt fails is not retried away: an
  // attempt's rollback may have swallowed it, and the caller must still see it.
  Ref baseline = cancelling(a);
  for (long long attempt = 1;; ++attempt) {
    try {
      co_return co_await py_await(call(a["operation"]));
    } catch (Error& e) {
      if (!baseline.is_none() && compare(cancelling(a), baseline, Py_GT)) raise(cancelled_error_type());
      if (attempt >= n) throw;
      if (!accepted_by(a, e.exc)) throw;
      std::string line = "Sandbox operation retry " + std::to_string(attempt) + "/" + str_of(attempts) +
                         " after: " + e.message();
      call_method(GLOBAL(a, "logger"), GLUE_ID("info"), str(line));
    }
    co_await py_await(call(GLOBAL(a, "asyncio").attr(GLUE_ID("sleep")), a["backoff"]));
  }
}

Co<Ref> create_with_retry(Args& a) {
  co_return co_await await_call(GLOBAL(a, "_retry_async"), a["create"], KW("attempts", a["attempts"]),
                                KW("backoff", a["backoff"]), KW("should_retry", a["is_transient"]),
                                KW("total_timeout", a["total_timeout"]));
}

Ref retry_everything(Args&) { return py_bool(true); }

Co<Ref> kill_with_retry(Args& a) {
  Ref attempts = a["attempts"], backoff = a["backoff"], total = a["total_timeout"];
  if (compare(total, to_py(0), Py_GT) && compare(attempts, to_py(1), Py_GE)) {
    Ref twice = own(PyNumber_Multiply(to_py(2).get(), attempts.get()));
    Ref bound = own(PyNumber_TrueDivide(total.get(), twice.get()));
    if (compare(bound, backoff, Py_LT)) backoff = bound;
  }
  co_await await_call(GLOBAL(a, "_retry_async"), a["kill"], KW("attempts", attempts), KW("backoff", backoff),
                      KW("should_retry", a.cell(0)), KW("total_timeout", total));
  co_return none();
}

Co<Ref> terminate_with_retry(Args& a) {
  if (compare(a["timeout"], to_py(0), Py_LE)) raise(PyExc_ValueError, "`timeout` must be positive");
  try {
    co_await await_call(GLOBAL(a, "kill_with_retry"), a["kill"], KW("total_timeout", a["timeout"]));
  } catch (Error& e) {
    Ref message = call_method(a["error_message"], GLUE_ID("format"), e.exc);
    Ref error = call(GLOBAL(a, "SandboxTerminateError"), message,
                     KW("stage", GLOBAL(a, "Stage").attr(GLUE_ID("TERMINATE"))));
    raise_from(error, e.exc);
  }
  co_return none();
}

// ---- package-install program ---------------------------------------------------------

// Filled with str.format: {packages} and {pip_unavailable} take repr() of their
// values; the program's own braces are doubled.
const char kInstallScript[] = R"PY(
import subprocess
import sys
import importlib
import re
import os
import site
from importlib.metadata import distribution, PackageNotFoundError

packages = {packages}


def _pip(*args):
    return subprocess.run([sys.executable, "-m", "pip", *args], capture_output=True, text=True)


def _excluded_by_marker(requirement):
    # A requirement whose environment marker rules this interpreter out is
    # skipped by pip; judge it with pip's own marker evaluator when possible.
    try:
        from pip._vendor.packaging.requirements import Requirement
        marker = Requirement(requirement).marker
        return marker is not None and not marker.evaluate()
    except Exception:
        return False


if _pip("--version").returncode != 0:
    raise RuntimeError({pip_unavailable}.format(sys.executable))

# "--" ends pip's options: a requirement string can never be read as one.
_install = _pip("install", "--", *packages)
if _install.returncode != 0:
    raise RuntimeError((_install.stderr or _install.stdout).strip()[-2000:])

_user_site = site.getusersitepackages() if site.ENABLE_USER_SITE else ""
if _user_site and os.path.isdir(_user_site):
    site.addsitedir(_user_site)
importlib.invalidate_caches()

missing = []
for _requirement in packages:
    _name = re.split(r"[<>=!~\[; ]", _requirement, maxsplit=1)[0].strip()
    if not _name or "/" in _requirement or _excluded_by_marker(_requirement):
        continue
    try:
        distribution(_name)
    except PackageNotFoundError:
        missing.append(_name)

if missing:
    raise RuntimeError(f"pip reported success but {{missing}} is not installed for {{sys.executable}}")
)PY";

Ref normalize_language(Args& a) {
  Ref lowered = call_method(a["language"], GLUE_ID("lower"));
  if (truthy(call_method(lowered, GLUE_ID("startswith"), str("python")))) return str("python");
  return lowered;
}

Ref supports_automatic_install(Args& a) {
  Ref key = call(GLOBAL(a, "_normalize_language"), a["language"]);
  int r = PySequence_Contains(GLOBAL(a, "_INSTALLABLE_LANGUAGES").get(), key.get());
  if (r < 0) throw_current();
  return py_bool(r == 1);
}

Ref get_install_code(Args& a) {
  Ref language = a["language"];
  Ref messages = GLOBAL(a, "PackageInstallErrorMessage");
  if (!truthy(call(GLOBAL(a, "supports_automatic_install"), language)))
    raise(PyExc_ValueError,
          utf8(call_method(messages.attr(GLUE_ID("UNSUPPORTED_LANGUAGE")), GLUE_ID("format"), language, language)));
  return call_method(GLOBAL(a, "_INSTALL_SCRIPT"), GLUE_ID("format"), KW("packages", py_repr(a["packages"])),
                     KW("pip_unavailable", py_repr(messages.attr(GLUE_ID("PIP_UNAVAILABLE")))));
}

}  // namespace

GLUE_MODULE(utils) {
  m.doc("Timeout, upload-path and duration rules, bounded retries and the package-install program.");
  m.import("asyncio");
  m.import("time");
  m.from_import("datetime", {"timedelta"});
  m.from_import("vorn_sandbox.constants", {"DEFAULT_EXECUTION_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                                           "DEFAULT_SANDBOX_TIMEOUT", "PackageInstallErrorMessage"});
  m.from_import("vorn_sandbox.errors", {"SandboxTerminateError", "Stage", "_cause_chain"});
  m.from_import("pemlo_core.logging", {"LoggerManager"});
  m.set("logger", call_method(call(m.get("LoggerManager")), "get_logger", m.name));

  m.def("build_upload_path", {"filename", "upload_dir", "default_dir"}, build_upload_path,
        "Destination of an uploaded file: the directory (per call, else the default) joined with the name.");
  m.def("resolve_timeout", {"timeout", Param("default", m.get("DEFAULT_EXECUTION_TIMEOUT"))}, resolve_timeout,
        "Per-operation timeout: None gives the default, zero or less no limit (None), a positive value itself.");
  m.def("resolve_sandbox_timeout",
        {Param("sandbox_timeout", none()), kwonly("legacy_timeout", none()), kwonly("kwargs", none()),
         kwonly("legacy_key", str("timeout")), kwonly("default", m.get("DEFAULT_SANDBOX_TIMEOUT"))},
        resolve_sandbox_timeout, "Session lifetime in whole seconds, at least 1.");
  m.def("calculate_duration_ms", {"start_time"}, calculate_duration_ms,
        "Milliseconds elapsed on the wall clock since ``start_time`` (a ``time.time()`` reading).");

  m.def_async("_retry_async",
              {"operation", kwonly("attempts"), kwonly("backoff"), kwonly("should_retry"),
               kwonly("total_timeout", none())},
              retry_async, "Check the retry options, then run the attempts under the overall cap.");
  m.def_async("_run_attempts", {"operation", kwonly("attempts"), kwonly("backoff"), kwonly("should_retry")},
              run_attempts, "Run up to ``attempts`` attempts with a constant pause between them.");
  m.def_async("create_with_retry",
              {"create", kwonly("is_transient"), kwonly("attempts", to_py(3)), kwonly("backoff", to_py(2.0)),
               kwonly("total_timeout", none())},
              create_with_retry, "Run a creation attempt, retrying failures that ``is_transient`` accepts.");
  {
    FunctionDef always{"<lambda>", {"_exc"}, retry_everything};
    FunctionDef kill{"kill_with_retry",
                     {"kill", kwonly("attempts", to_py(3)), kwonly("backoff", to_py(0.5)),
                      kwonly("total_timeout", m.get("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"))},
                     kill_with_retry, "Run a kill, retrying every failure within the overall cap."};
    kill.cells.push_back(m.function(std::move(always), "kill_with_retry.<locals>.<lambda>"));
    m.def(std::move(kill));
  }
  m.def_async("terminate_with_retry", {"kill", kwonly("timeout"), kwonly("error_message")}, terminate_with_retry,
              "Kill within the budget ``timeout``; any failure becomes SandboxTerminateError.");

  m.set("_INSTALLABLE_LANGUAGES", own(PySet_New(tuple(str("python"), str("py")).get())));
  m.set("_INSTALL_SCRIPT", str(kInstallScript));
  m.def("_normalize_language", {"language"}, normalize_language,
        "Fold a way of writing a language onto its installer key.");
  m.def("supports_automatic_install", {"language"}, supports_automatic_install,
        "Whether ``language`` has an automatic package installer (Python only).");
  m.def("get_install_code", {"language", "packages"}, get_install_code,
        "The program that installs ``packages`` into the interpreter that runs it.");
}
