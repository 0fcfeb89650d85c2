// vorn_sandbox.providers.opensandbox.snapshot: resolving snapshot names to the newest snapshots.
#include "vorn_sandbox/common.hpp"

using namespace glue;

namespace {

// Every snapshot named exactly `name`, newest first; a failed scan gives none.
Ref list_snapshots_named(Args& a, Ref& manager, Ref& name, Ref& ready_only, Ref& page_size) {
  // None leaves the state unrestricted, so snapshots that are not Ready are listed too.
  Ref states = truthy(ready_only) ? list_of({a.global("SNAPSHOT_READY_STATE")}) : none();
  Ref matches = new_list();
  try {
    for (long long page = 1;; ++page) {
      // The filter carries no name, so each page holds snapshots of any name and the comparison
      // has to be made here.
      Ref filter = call(a.global("SnapshotFilter"), kw("states", states), kw("page_size", page_size), kw("page", page));
      Ref listed = call_method(manager, "list_snapshots", filter);
      // A page without entries does not end the scan; that depends on the pagination data below.
      if (Ref infos = listed.attr("snapshot_infos"); truthy(infos)) {
        Ref it = iter(infos);
        while (Ref info = next(it))
          if (info.attr("name") == name) list_append(matches, info);
      }
      Ref pagination = listed.attr("pagination");
      if (pagination.is_none() || !truthy(pagination.attr("has_next_page"))) break;
    }
  } catch (Error& e) {
    // Matches from earlier pages are dropped as well, since the newest snapshot might be on the
    // page that failed. Callers cannot tell this from finding no match; the warning is the one
    // sign of it.
    vorn::log(a, "warning", format("OpenSandbox snapshot lookup failed for {!r}: {}", name, e.exc));
    return new_list();
  }
  // The sort is stable even when reversed, so snapshots with equal `created_at` keep the order in
  // which they were listed.
  return call(builtin("sorted"), matches, kw("key", call(a.global("attrgetter"), str("created_at"))),
              kw("reverse", true));
}

Ref newest_ready_snapshot_id(Args& a, Ref& name, Ref& connection_config, Ref& page_size) {
  Ref manager = call_method(a.global("SandboxManagerSync"), "create", kw("connection_config", connection_config));
  // `closing` closes the manager even when the block raises. Creating the manager lies outside the
  // scan's own error handling, so a failure there reaches the caller instead of giving None.
  Ref snapshots = with_(call(a.global("closing"), manager), [&](Ref) {
    return call(a.global("list_snapshots_named"), manager, name, kw("ready_only", true), kw("page_size", page_size));
  });
  // The list is sorted newest first, so index 0 is the wanted one. None covers both no match and a
  // failed scan.
  return truthy(snapshots) ? snapshots[0].attr("id") : none();
}

}  // namespace

GLUE_MODULE(snapshot) {
  m.doc("OpenSandbox snapshot lookup by name, shared by the template builder and the code-interpreter backend.");
  m.from_import("contextlib", {"closing"});
  m.from_import("operator", {"attrgetter"});
  guarded_imports(
      "opensandbox is required for OpenSandbox snapshot lookup. Install it with: pip install "
      "'vorn-sandbox[opensandbox]'",
      [&] {
        m.from_import("opensandbox.config.connection_sync", {"ConnectionConfigSync"});
        m.from_import("opensandbox.models.sandboxes", {"SnapshotFilter", "SnapshotInfo"});
        m.from_import("opensandbox.sync.manager", {"SandboxManagerSync"});
      });
  vorn::module_logger(m);

  m.set("SNAPSHOT_READY_STATE", str("Ready"));
  m.set("SNAPSHOT_FAILED_STATE", str("Failed"));
  m.set("SNAPSHOT_LIST_PAGE_SIZE", to_py(100));

  // Bound as the default when the functions are defined; setting the module constant later does
  // not change what they use.
  const Ref page_size = m.get("SNAPSHOT_LIST_PAGE_SIZE");
  m.def("list_snapshots_named", {"manager", "name", kwonly("ready_only"), kwonly("page_size", page_size)},
        list_snapshots_named,
        "Every snapshot named exactly ``name``, newest first (only Ready ones when ``ready_only``); scans all "
        "pages and yields an empty list when the scan fails.");
  m.def("newest_ready_snapshot_id", {"name", kwonly("connection_config"), kwonly("page_size", page_size)},
        newest_ready_snapshot_id,
        "The id of the newest Ready snapshot named ``name``, or None when there is none.");
}
