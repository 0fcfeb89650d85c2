// vorn_sandbox.errors: lifecycle stages and the stage-attributed error classes.
#include <unordered_set>

#include "glue/glue.hpp"

using namespace glue;

namespace {

// Walks one exception and its explicit causes, each at most once (by identity).
Co<Ref> cause_chain(Args& a, Ref& exc) {
  // Membership goes by object address, so two distinct exceptions with the same text are both
  // yielded, while a loop A -> B -> A yields A and B and then stops.
  std::unordered_set<PyObject*> seen;
  Ref& current = a.keep(exc);
  while (!current.is_none() && seen.insert(current.get()).second) {
    co_yield current;
    // The walk follows `raise ... from` links and leaves out `__context__`, so an error that was
    // merely being handled when this one was raised does not count towards the verdict.
    current = current.attr("__cause__");
  }
  co_return none();
}

// BaseSandbox is looked up at call time, so loading this module does not load vorn_sandbox.base.
Ref default_classifier(Args&, Ref& exc) {
  return call_method(import_attr("vorn_sandbox.base", "BaseSandbox"), "_is_transient_create_error", exc);
}

// Only the message goes to the parent's `__init__`, so `args` is `(message,)`; stage and
// classifier live in the instance dict. `reduce` depends on this split when it rebuilds the error
// from `args` plus state.
void error_init(Args& a, Ref& self, Ref& message, Ref& stage, Ref& classifier) {
  call(super_attr(a, self.get(), "__init__"), message);
  self.set_attr("stage", stage);
  self.set_attr("_classifier", classifier);
}

// Computed again at each access, unless a stored verdict is present; a stored False counts as
// present and is returned. Otherwise the predicate sees this error first and then its causes, and
// the first truthy answer ends the search: if it refuses A but accepts B, A raised from B is
// transient. An exception raised by the predicate reaches the caller.
Ref transient(Args& a, Ref& self) {
  // A copy made by pickling has lost its cause chain: it answers with its original's verdict.
  if (Ref verdict = dict_get(self.attr("__dict__"), "_transient")) return verdict;
  Ref classifier = self.attr("_classifier");
  // With no classifier given, the module's `_default_classifier` decides. It is fetched by name at
  // each access, so replacing that global also affects errors that already exist.
  Ref predicate = truthy(classifier) ? classifier : a.global("_default_classifier");
  Ref chain = iter(call(a.global("_cause_chain"), self));
  while (Ref exc = next(chain))
    if (truthy(call(predicate, exc))) return py_bool(true);
  return py_bool(false);
}

// Tries a real dump and discards the bytes. Any Python error counts as no: a lambda fails, while
// an importable module-level function passes.
bool picklable(const Ref& obj) {
  try {
    call(import_attr("pickle", "dumps"), obj);
    return true;
  } catch (Error&) {
    return false;
  }
}

// Rebuilt without calling __init__ (its signature is the class's own): the
// arguments, then the instance dict, with the verdict that the cause chain
// gave; a classifier that cannot be pickled stays behind.
Ref reduce(Args&, Ref& self) {
  // A copy, because the classifier may be blanked and the verdict added below, and neither change
  // may show on the live error.
  Ref state = call_method(self.attr("__dict__"), "copy");
  Ref classifier = dict_get(state, "_classifier");
  if (classifier && !classifier.is_none() && !picklable(classifier)) dict_set(state, "_classifier", none());
  try {
    // The property is read from `self`, whose classifier is still in place even when the copied
    // state has just lost it. For an error that was itself unpickled this returns the stored
    // verdict, so the answer survives repeated pickling.
    dict_set(state, "_transient", self.attr("transient"));
  } catch (Error&) {
    // A classifier that fails is asked again by the copy.
  }
  // `copyreg.__newobj__(cls, *args)` goes through `__new__` alone, so the required keyword `stage`
  // is not asked for; the state dict then puts stage, classifier and verdict back.
  return tuple(import_attr("copyreg", "__newobj__"), tuple(type_of(self)) + self.attr("args"), state);
}

// The stage is fixed for this class: one passed by the caller is dropped without complaint. What
// remains in `kwargs`, such as `classifier`, goes on to the parent's `__init__`, which rejects
// names it does not know.
void not_initialized_init(Args& a, Ref& self, Ref& message, Ref& kwargs) {
  check(PyDict_PopString(kwargs.get(), "stage", nullptr));
  dict_set(kwargs, "stage", a.global("Stage").attr("NOT_INITIALIZED"));
  call_star(super_attr(a, self.get(), "__init__"), tuple(message), kwargs);
}

}  // namespace

GLUE_MODULE(errors) {
  m.doc("Stage-attributed error taxonomy for the code_interpreter SDLC.");
  m.from_import("collections.abc", {"Callable", "Iterator"});
  m.from_import("enum", {"StrEnum"});
  m.from_import("typing", {"Any"});

  ClassBuilder stage = m.cls("Stage", tuple(m.get("StrEnum")));
  stage.doc("The stage of the code_interpreter SDLC at which a failure occurred.");
  static const char* const stages[][2] = {
      {"SNAPSHOT_RESOLVE", "snapshot_resolve"}, {"CREATE", "create"},
      {"GET_INFO", "get_info"},                 {"EXECD_PROBE", "execd_probe"},
      {"JUPYTER_PROBE", "jupyter_probe"},       {"INTERPRETER_INIT", "interpreter_init"},
      {"SESSION_START", "session_start"},       {"PROCESS_START", "process_start"},
      {"TEMPLATE_BUILD", "template_build"},     {"PACKAGE_INSTALL", "package_install"},
      {"EXECUTION", "execution"},               {"TERMINATE", "terminate"},
      {"DOWNLOAD", "download"},                 {"NOT_INITIALIZED", "not_initialized"},
  };
  // The members are strings too, so `Stage.CREATE == "create"` holds and a stage can be used where
  // text is expected.
  for (auto& s : stages) stage.attr(s[0], str(s[1]));
  stage.make();

  // Callable[[BaseException], bool]
  m.set("TransientClassifier",
        m.get("Callable")[tuple(list_of({to_py(PyExc_BaseException)}), type_ref(PyBool_Type))]);

  // Both helpers must be module globals under exactly these names, because `transient` finds them
  // by name.
  m.def_generator("_cause_chain", {"exc"}, cause_chain,
                  "Yield ``exc`` and each explicit ``__cause__`` beneath it, each exception once.");
  m.def("_default_classifier", {"exc"}, default_classifier,
        "The base contract's creation-failure predicate applied to one exception.");

  // `stage` has no default, so raising this class or a subclass that keeps its `__init__` without
  // a stage is a TypeError. The subclasses below inherit the retry verdict and the pickling.
  Ref base = m.cls("CodeInterpreterError", tuple(to_py(PyExc_RuntimeError)))
                 .doc("Base class for every stage-attributed code_interpreter failure.")
                 .def("__init__", {"self", "message", kwonly("stage"), kwonly("classifier", none())}, error_init)
                 .def("transient", {"self"}, transient,
                      "Whether this error, or an error in its explicit cause chain, is worth retrying.", {property})
                 .def("__reduce__", {"self"}, reduce, "Pickled with its stage, classifier and transient verdict.")
                 .make();

  m.cls("TemplateBuildError", tuple(base)).doc("A template build or ensure failed.").make();
  m.cls("SandboxStartError", tuple(base))
      .doc("A sandbox failed to start, attributed to the specific start stage.")
      .make();
  m.cls("SandboxExecutionError", tuple(base))
      .doc("Code or command execution, or package installation, failed after start.")
      .make();
  m.cls("SandboxTerminateError", tuple(base))
      .doc("Teardown failed after every retry; the sandbox may still be alive.")
      .make();
  m.cls("SandboxNotInitializedError", tuple(base))
      .doc("An operation was attempted before the sandbox was initialised or started.")
      .def("__init__", {"self", Param("message", str("Sandbox is not initialized")), varkw("kwargs")},
           not_initialized_init)
      .make();
}
