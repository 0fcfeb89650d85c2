// vorn_sandbox.utils: timeout, upload-path and duration rules, the bounded
// retry and teardown helpers, and the package-install program.
#include "vorn_sandbox/common.hpp"

using namespace glue;

namespace {

// ---- rules ---------------------------------------------------------------------------

Ref build_upload_path(Args&, Ref& filename, Ref& upload_dir, Ref& default_dir) {
  // A per-call directory that is given but empty still wins over the default: with upload_dir ""
  // the base is "", and the bare file name comes back.
  Ref base = upload_dir.is_none() ? default_dir : upload_dir;
  if (base.is_none() || !truthy(base)) return filename;
  // Trailing slashes are stripped so that the join has one: "/data/" and "a.txt" give
  // "/data/a.txt", and the root "/" becomes "" and gives "/a.txt". A slash at the start of the
  // file name is kept.
  return format("{}/{}", call_method(base, "rstrip", str("/")), filename);
}

// None means "use the default" going in and "no limit" coming out, so a result must not be
// resolved a second time: 0 would become None and then the default. The default itself is returned
// unchecked.
Ref resolve_timeout(Args&, Ref& timeout, Ref& default_) {
  if (timeout.is_none()) return default_;
  if (timeout <= 0) return none();
  return timeout;
}

// The message shows the value as it stands at the failing check; a timedelta has been converted by
// then, so timedelta(0) is reported as 0.0.
[[noreturn]] void bad_sandbox_timeout(const Ref& value) {
  raise(PyExc_ValueError, "sandbox timeout must be a positive number of seconds, got " + repr_of(value));
}

Ref resolve_sandbox_timeout(Args& a, Ref& sandbox_timeout, Ref& legacy_timeout, Ref& kwargs, Ref& legacy_key,
                            Ref& default_) {
  // Popped before a candidate is chosen, so the legacy key leaves the caller's dict even when
  // another argument wins. Otherwise it would stay among the options the caller still holds.
  Ref popped = kwargs.is_none() ? none() : call_method(kwargs, "pop", legacy_key, none());
  Ref value = default_;
  // The order is the precedence. The test is for None, not for truth: an explicit 0 is chosen and
  // then refused below, instead of falling through to the next candidate.
  for (const Ref& candidate : {sandbox_timeout, legacy_timeout, popped}) {
    if (!candidate.is_none()) {
      value = candidate;
      break;
    }
  }
  if (isinstance(value, a.global("timedelta"))) value = call_method(value, "total_seconds");
  bool number = isinstance(value, type_ref(PyLong_Type)) || isinstance(value, type_ref(PyFloat_Type));
  // bool is a subclass of int, so without its own test True would pass as one second.
  if (!number || PyBool_Check(value.get())) bad_sandbox_timeout(value);
  // NaN and the infinities have no whole number of seconds.
  if (PyFloat_Check(value.get()) && !std::isfinite(PyFloat_AS_DOUBLE(value.get()))) bad_sandbox_timeout(value);
  // Truncates toward zero, so the sign test has to follow it: 90.9 gives 90, while 0.5 gives 0 and
  // is refused.
  Ref whole = own(PyNumber_Long(value.get()));
  if (whole <= 0) bad_sandbox_timeout(value);
  return whole;
}

// Scales before truncating, which keeps the milliseconds: 1.2345 seconds give 1234. The wall clock
// can be set back between the two readings, and the result is then negative.
Ref calculate_duration_ms(Args& a, Ref& start_time) {
  Ref now = call(a.global("time").attr("time"));
  return own(PyNumber_Long(((now - start_time) * 1000).get()));
}

// ---- retries -------------------------------------------------------------------------

bool accepted_by(Args& a, const Ref& should_retry, const Ref& exc) {
  // The predicate is asked about each exception the chain yields until it accepts one, so a
  // failure can qualify through a link of its chain. An error raised by the predicate itself
  // passes through to the caller.
  Ref chain = iter(call(a.global("_cause_chain"), exc));
  while (Ref e = next(chain))
    if (truthy(call(should_retry, e))) return true;
  return false;
}

// One pass of the loop is one attempt, and a failed one either leaves by raising or is logged and
// followed by a pause. With attempts=3 there are at most three calls and two pauses.
Co<Ref> run_attempts(Args& a, const Ref& operation, const Ref& attempts, const Ref& backoff,
                     const Ref& should_retry) {
  // Takes integers and refuses a float such as 2.5 with TypeError, before the operation has run at
  // all.
  long long n = as_ll(own(PyNumber_Index(attempts.get())));
  // A cancellation requested while an attempt fails is not retried away: an
  // attempt's rollback may have swallowed it, and the caller must still see it.
  Ref baseline = vorn::cancel_requests(a);
  for (long long attempt = 1;; ++attempt) {
    auto outcome = co_await capture(await_call(operation));
    // Not caught means a value or a cancellation of the attempt itself: take() returns the first
    // and raises the second again, so neither is retried.
    if (!outcome.caught()) co_return outcome.take();
    {
      Handling handling(outcome.error());  // what follows runs as inside `except Exception`
      // Tested ahead of the attempt count, so a pending cancellation also wins over the failure of
      // the last attempt.
      if (vorn::cancelled_since(a, baseline)) raise(cancelled_error_type());
      // The count comes first, so the predicate is not asked once no attempt is left: with n = 3
      // it judges failures 1 and 2, and failure 3 is raised as it is.
      if (attempt >= n || !accepted_by(a, should_retry, outcome.error())) outcome.raise();
      vorn::log(a, "info", format("Sandbox operation retry {}/{} after: {}", attempt, attempts, outcome.error()));
    }
    // Outside the handler's scope, so a cancellation during the pause does not carry the failed
    // attempt as its context. Nothing captures it here: it ends the loop at once.
    co_await py_await(call(a.global("asyncio").attr("sleep"), backoff));
  }
}

// The loop is taken by value so that the coroutine frame owns it: checked_attempts is a plain
// function, and its local is gone once it has returned this coroutine. The reference parameters
// must outlive the await in the caller's frame.
Co<Ref> patched_attempts(Ref loop, const Ref& operation, const Ref& attempts, const Ref& backoff,
                         const Ref& should_retry) {
  co_return co_await await_call(loop, operation, kw("attempts", attempts), kw("backoff", backoff),
                                kw("should_retry", should_retry));
}

// The cap covers all attempts and pauses together, not each attempt. wait_for needs a Python
// awaitable, so the loop is called through its module global here even when that is not replaced.
Co<Ref> capped_attempts(Args& a, Ref loop, const Ref& operation, const Ref& attempts, const Ref& backoff,
                        const Ref& should_retry, const Ref& total_timeout) {
  Ref attempts_loop = call(loop, operation, kw("attempts", attempts), kw("backoff", backoff),
                           kw("should_retry", should_retry));
  // On expiry wait_for cancels the loop, waits for it to end and then raises TimeoutError, so an
  // operation that is slow to clean up can overrun the cap.
  co_return co_await py_await(call(a.global("asyncio").attr("wait_for"), attempts_loop, kw("timeout", total_timeout)));
}

// The body of _retry_async, for its callers in this module too: the checks,
// then the attempt loop under the cap (the loop's own coroutine, while the
// module global is still this module's function).
Co<Ref> checked_attempts(Args& a, const Ref& operation, const Ref& attempts, const Ref& backoff,
                         const Ref& should_retry, const Ref& total_timeout) {
  // Without this check attempts=0 would still run the operation once, since run_attempts compares
  // the count after a failure.
  if (attempts < 1) raise(PyExc_ValueError, "`attempts` must be at least 1");
  // Written so that NaN fails each test.
  if (!(backoff >= 0)) raise(PyExc_ValueError, "`backoff` must be non-negative");
  // None is the way to ask for no cap; 0 is refused, unlike in resolve_timeout, where it means no
  // limit.
  if (!total_timeout.is_none() && !(total_timeout > 0)) raise(PyExc_ValueError, "`total_timeout` must be positive");
  Ref loop = a.global("_run_attempts");
  // Without a cap, awaiting under wait_for(timeout=None) would change nothing.
  if (!total_timeout.is_none()) return capped_attempts(a, loop, operation, attempts, backoff, should_retry, total_timeout);
  if (made_from(loop, run_attempts)) return run_attempts(a, operation, attempts, backoff, should_retry);
  return patched_attempts(loop, operation, attempts, backoff, should_retry);
}

// checked_attempts runs its checks when called; awaiting it from a coroutine delays their errors
// until the await.
Co<Ref> retry_async(Args& a, Ref& operation, Ref& attempts, Ref& backoff, Ref& should_retry, Ref& total_timeout) {
  co_return co_await checked_attempts(a, operation, attempts, backoff, should_retry, total_timeout);
}

// Owns retry_global for the same reason as patched_attempts owns its loop: retry returns before
// this coroutine is done.
Co<Ref> patched_retry(Ref retry_global, const Ref& operation, const Ref& attempts, const Ref& backoff,
                      const Ref& should_retry, const Ref& total_timeout) {
  co_return co_await await_call(retry_global, operation, kw("attempts", attempts), kw("backoff", backoff),
                                kw("should_retry", should_retry), kw("total_timeout", total_timeout));
}

// _retry_async(operation, ...): its body runs directly while the module global
// is still this module's own function. Called from a coroutine body, so that
// its checks fail when that coroutine is awaited.
Co<Ref> retry(Args& a, const Ref& operation, const Ref& attempts, const Ref& backoff, const Ref& should_retry,
              const Ref& total_timeout) {
  Ref retry_global = a.global("_retry_async");
  if (made_from(retry_global, retry_async))
    return checked_attempts(a, operation, attempts, backoff, should_retry, total_timeout);
  return patched_retry(retry_global, operation, attempts, backoff, should_retry, total_timeout);
}

Co<Ref> create_with_retry(Args& a, Ref& create, Ref& is_transient, Ref& attempts, Ref& backoff, Ref& total_timeout) {
  co_return co_await retry(a, create, attempts, backoff, is_transient, total_timeout);
}

Ref retry_everything(Args&, Ref&) { return py_bool(true); }

// Shortens the pause to fit the cap. With total_timeout=1.5 and attempts=3 the bound is 0.25, so
// the default 0.5 becomes 0.25 and two pauses take 0.5 of the 1.5 seconds. The pauses together
// stay under half the cap.
Co<void> kill_with_retry(Args& a, Ref& kill, Ref& attempts, Ref& backoff, Ref& total_timeout) {
  Ref pause = backoff;
  // Keeps zero attempts out of the division; values that fail here go on unchanged to the checks
  // in checked_attempts, which raise ValueError.
  if (total_timeout > 0 && attempts >= 1) {
    Ref bound = total_timeout / (2 * attempts);
    // A negative or NaN backoff is not replaced by the bound, so it too reaches those checks.
    if (bound < pause) pause = bound;
  }
  // Cell 0 holds the accept-everything function that the module body attaches to kill_with_retry.
  Ref always = a.cell(0);
  co_await retry(a, kill, attempts, pause, always, total_timeout);
}

Co<void> terminate_with_retry(Args& a, Ref& kill, Ref& timeout, Ref& error_message) {
  // Checked outside the capture: inside it, a bad timeout would come out as SandboxTerminateError
  // instead of ValueError.
  if (!(timeout > 0)) raise(PyExc_ValueError, "`timeout` must be positive");
  auto killed = co_await capture(await_call(a.global("kill_with_retry"), kill, kw("total_timeout", timeout)));
  if (!killed.is_error()) {
    killed.take();  // None, or the cancellation raised again
    co_return;
  }
  Handling handling(killed.error());
  // error_message is a str.format template whose {} takes the failure.
  Ref error = call(a.global("SandboxTerminateError"), format(error_message, killed.error()),
                   kw("stage", a.global("Stage").attr("TERMINATE")));
  raise_from(error, killed.error());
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

// Any name that begins with "python" folds onto one key: "Python3.11" gives "python". Others are
// just lowered, so "PY" gives "py", which the installable set lists separately.
Ref normalize_language(Args&, Ref& language) {
  Ref lowered = call_method(language, "lower");
  if (truthy(call_method(lowered, "startswith", str("python")))) return str("python");
  return lowered;
}

Ref supports_automatic_install(Args& a, Ref& language) {
  return py_bool(contains(a.global("_INSTALLABLE_LANGUAGES"), call(a.global("_normalize_language"), language)));
}

Ref get_install_code(Args& a, Ref& language, Ref& packages) {
  // The program spreads *packages into pip's arguments, where a plain string would fall apart into
  // letters: "six" would become s, i and x.
  vorn::refuse_text(packages, "packages", vorn::kPackages);
  Ref messages = a.global("PackageInstallErrorMessage");
  if (!truthy(call(a.global("supports_automatic_install"), language)))
    raise(PyExc_ValueError, format(messages.attr("UNSUPPORTED_LANGUAGE"), language, language));
  // repr() turns the values into Python literals, with quotes and backslashes escaped: ["six>=1"]
  // becomes packages = ['six>=1']. It must read back as source, so a list or tuple of strings
  // works and a generator does not. Placeholders inside the pip message survive, since format does
  // not rescan what it inserts; the program fills them with sys.executable.
  return format(a.global("_INSTALL_SCRIPT"), kw("packages", py_repr(packages)),
                kw("pip_unavailable", py_repr(messages.attr("PIP_UNAVAILABLE"))));
}

}  // namespace

// The bodies above find these names through a.global() at call time, so a renamed import or
// function fails when it is used, not when the module is built.
GLUE_MODULE(utils) {
  m.doc("Timeout, upload-path and duration rules, bounded retries and the package-install program.");
  m.import("asyncio");
  m.import("time");
  m.from_import("datetime", {"timedelta"});
  m.from_import("vorn_sandbox.constants", {"DEFAULT_EXECUTION_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                                           "DEFAULT_SANDBOX_TIMEOUT", "PackageInstallErrorMessage"});
  m.from_import("vorn_sandbox.errors", {"SandboxTerminateError", "Stage", "_cause_chain"});
  vorn::module_logger(m);

  m.def("build_upload_path", {"filename", "upload_dir", "default_dir"}, build_upload_path,
        "Destination of an uploaded file: the directory (per call, else the default) joined with the name.");
  // m.get reads the constant while the module body runs, so the import has to come first, and
  // rebinding the constant later does not change the default.
  m.def("resolve_timeout", {"timeout", Param("default", m.get("DEFAULT_EXECUTION_TIMEOUT"))}, resolve_timeout,
        "Per-operation timeout: None gives the default, zero or less no limit (None), a positive value itself.");
  m.def("resolve_sandbox_timeout",
        {Param("sandbox_timeout", none()), kwonly("legacy_timeout", none()), kwonly("kwargs", none()),
         kwonly("legacy_key", str("timeout")), kwonly("default", m.get("DEFAULT_SANDBOX_TIMEOUT"))},
        resolve_sandbox_timeout, "Session lifetime in whole seconds, at least 1.");
  m.def("calculate_duration_ms", {"start_time"}, calculate_duration_ms,
        "Milliseconds elapsed on the wall clock since ``start_time`` (a ``time.time()`` reading).");

  m.def("_retry_async",
        {"operation", kwonly("attempts"), kwonly("backoff"), kwonly("should_retry"), kwonly("total_timeout", none())},
        retry_async, "Check the retry options, then run the attempts under the overall cap.");
  m.def("_run_attempts", {"operation", kwonly("attempts"), kwonly("backoff"), kwonly("should_retry")}, run_attempts,
        "Run up to ``attempts`` attempts with a constant pause between them.");
  m.def("create_with_retry",
        {"create", kwonly("is_transient"), kwonly("attempts", to_py(3)), kwonly("backoff", to_py(2.0)),
         kwonly("total_timeout", none())},
        create_with_retry, "Run a creation attempt, retrying failures that ``is_transient`` accepts.");
  {
    FunctionDef always{"<lambda>", {"_exc"}, retry_everything};
    FunctionDef kill{"kill_with_retry",
                     {"kill", kwonly("attempts", to_py(3)), kwonly("backoff", to_py(0.5)),
                      kwonly("total_timeout", m.get("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"))},
                     kill_with_retry, "Run a kill, retrying every failure within the overall cap."};
    // The accepting function is made once with the module and shared by every call, as the first
    // and only cell of kill_with_retry.
    kill.cells.push_back(m.function(std::move(always), "kill_with_retry.<locals>.<lambda>"));
    m.def(std::move(kill));
  }
  m.def("terminate_with_retry", {"kill", kwonly("timeout"), kwonly("error_message")}, terminate_with_retry,
        "Kill within the budget ``timeout``; any failure becomes SandboxTerminateError.");

  // Keys must be in the lowered form that _normalize_language returns, or the lookup misses them.
  m.set("_INSTALLABLE_LANGUAGES", own(PySet_New(tuple(str("python"), str("py")).get())));
  m.set("_INSTALL_SCRIPT", str(kInstallScript));
  m.def("_normalize_language", {"language"}, normalize_language,
        "Fold a way of writing a language onto its installer key.");
  m.def("supports_automatic_install", {"language"}, supports_automatic_install,
        "Whether ``language`` has an automatic package installer (Python only).");
  m.def("get_install_code", {"language", "packages"}, get_install_code,
        "The program that installs ``packages`` into the interpreter that runs it.");
}
