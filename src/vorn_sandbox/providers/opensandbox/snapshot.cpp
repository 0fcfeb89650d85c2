// vorn_sandbox.providers.opensandbox.snapshot: resolving snapshot names to the newest snapshots.
#include "glue/glue.hpp"

using namespace glue;

namespace {

// Every snapshot named exactly `name`, newest first; a failed scan gives none.
Ref list_snapshots_named(Args& a) {
  Ref manager = a["manager"], name = a["name"];
  Ref states = truthy(a["ready_only"]) ? list_of({GLOBAL(a, "SNAPSHOT_READY_STATE")}) : none();
  Ref matches = new_list();
  try {
    for (long long page = 1;; ++page) {
      Ref filter = call(GLOBAL(a, "SnapshotFilter"), KW("states", states), KW("page_size", a["page_size"]),
                        KW("page", to_py(page)));
      Ref listed = call_method(manager, "list_snapshots", filter);
      Ref infos = listed.attr("snapshot_infos");
      if (!infos.is_none() && truthy(infos)) {
        Ref it = iter(infos);
        while (Ref info = next(it))
          if (compare(info.attr("name"), name, Py_EQ)) list_append(matches, info);
      }
      Ref pagination = listed.attr("pagination");
      if (pagination.is_none() || !truthy(pagination.attr("has_next_page"))) break;
    }
  } catch (Error& e) {
    call_method(GLOBAL(a, "logger"), "warning",
                str("OpenSandbox snapshot lookup failed for " + repr_of(name) + ": " + e.message()));
    return new_list();
  }
  return call(builtin("sorted"), matches, KW("key", call(GLOBAL(a, "attrgetter"), str("created_at"))),
              KW("reverse", true));
}

Ref newest_ready_snapshot_id(Args& a) {
  Ref manager = call_method(GLOBAL(a, "SandboxManagerSync"), "create", KW("connection_config", a["connection_config"]));
  Ref snapshots;
  try {
    snapshots = call(GLOBAL(a, "list_snapshots_named"), manager, a["name"], KW("ready_only", true),
                     KW("page_size", a["page_size"]));
  } catch (BaseError&) {
    call_method(manager, "close");
    throw;
  }
  call_method(manager, "close");
  return truthy(snapshots) ? snapshots[to_py(0)].attr("id") : none();
}

}  // namespace

GLUE_MODULE(snapshot) {
  m.doc("OpenSandbox snapshot lookup by name, shared by the template builder and the code-interpreter backend.");
  m.from_import("operator", {"attrgetter"});
  guarded_imports(
      "opensandbox is required for OpenSandbox snapshot lookup. Install it with: pip install "
      "'vorn-sandbox[opensandbox]'",
      [&] {
        m.from_import("opensandbox.config.connection_sync", {"ConnectionConfigSync"});
        m.from_import("opensandbox.models.sandboxes", {"SnapshotFilter", "SnapshotInfo"});
        m.from_import("opensandbox.sync.manager", {"SandboxManagerSync"});
      });
  m.from_import("pemlo_core.logging", {"LoggerManager"});
  m.set("logger", call_method(call(m.get("LoggerManager")), "get_logger", m.name));

  m.set("SNAPSHOT_READY_STATE", str("Ready"));
  m.set("SNAPSHOT_FAILED_STATE", str("Failed"));
  m.set("SNAPSHOT_LIST_PAGE_SIZE", to_py(100));

  const Ref page_size = m.get("SNAPSHOT_LIST_PAGE_SIZE");
  m.def("list_snapshots_named", {"manager", "name", kwonly("ready_only"), kwonly("page_size", page_size)},
        list_snapshots_named,
        "Every snapshot named exactly ``name``, newest first (only Ready ones when ``ready_only``); scans all "
        "pages and yields an empty list when the scan fails.");
  m.def("newest_ready_snapshot_id", {"name", kwonly("connection_config"), kwonly("page_size", page_size)},
        newest_ready_snapshot_id,
        "The id of the newest Ready snapshot named ``name``, or None when there is none.");
}
