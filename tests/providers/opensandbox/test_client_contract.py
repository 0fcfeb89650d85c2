"""The blocking OpenSandbox client operations that the template builder and the lookup call, checked
against the installed client library: every class at its module, every call bound to its real signature,
and the records read with the fields the code reads."""

import inspect
import warnings
from datetime import datetime, timedelta, timezone

import pytest
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.models.execd import Execution, ExecutionLogs, OutputMessage
from opensandbox.models.sandboxes import (
    PagedSnapshotInfos,
    PaginationInfo,
    SandboxImageAuth,
    SandboxImageSpec,
    SnapshotFilter,
    SnapshotInfo,
    SnapshotStatus,
)
from opensandbox.sync.manager import SandboxManagerSync
from opensandbox.sync.sandbox import SandboxSync

from vorn_sandbox.providers.opensandbox import snapshot as lookup
from vorn_sandbox.template import opensandbox as builder_module
from vorn_sandbox.template.opensandbox import OpenSandboxTemplateBuilder

NOW = datetime(2025, 1, 1, tzinfo=timezone.utc)


def bind(function, *args, **kwargs):
    return inspect.signature(function).bind(*args, **kwargs)


def test_the_modules_import_the_classes_from_where_the_library_keeps_them():
    for module in (builder_module, lookup):
        assert module.ConnectionConfigSync is ConnectionConfigSync
        assert module.SnapshotInfo is SnapshotInfo
        assert module.SandboxManagerSync is SandboxManagerSync
    assert lookup.SnapshotFilter is SnapshotFilter
    assert (builder_module.SandboxImageAuth, builder_module.SandboxImageSpec, builder_module.SandboxSync) == (
        SandboxImageAuth, SandboxImageSpec, SandboxSync)


def test_connection_config_takes_the_builders_keywords():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        config = OpenSandboxTemplateBuilder(api_key="k", ready_timeout=5)._connection_config()
    assert isinstance(config, ConnectionConfigSync)
    assert (config.api_key, config.request_timeout, config.use_server_proxy) == ("k", timedelta(seconds=5), True)
    # The library marks the server proxy (the builder's default) as deprecated.
    assert [w.category for w in caught] == [DeprecationWarning]


def test_sandbox_create_accepts_both_image_forms_and_every_keyword():
    assert isinstance(inspect.getattr_static(SandboxSync, "create"), classmethod)
    spec = SandboxImageSpec(image="reg/img", auth=SandboxImageAuth(username="u", password="p"))
    assert (spec.image, spec.auth.username, spec.auth.password) == ("reg/img", "u", "p")
    for image in ("reg/img", spec):
        bind(SandboxSync.create, image, connection_config=ConnectionConfigSync(), ready_timeout=timedelta(seconds=60),
             skip_health_check=True, entrypoint=["bash", "x"], extensions={"poolRef": "p"})


def test_sandbox_handle_operations():
    assert isinstance(inspect.getattr_static(SandboxSync, "commands"), property)
    commands_type = inspect.signature(SandboxSync.commands.fget).return_annotation
    bind(commands_type.run, object(), "pip install -q x")
    bind(SandboxSync.create_snapshot, object(), name="tpl")
    assert "id" in inspect.signature(SandboxSync.create_snapshot).return_annotation.model_fields
    bind(SandboxSync.kill, object())
    bind(SandboxSync.close, object())


def test_a_real_command_result_is_read_as_the_install_expects():
    def messages(*texts):
        return [OutputMessage(text=t, timestamp=0) for t in texts]

    done = Execution(logs=ExecutionLogs(stdout=messages("Successfully installed x\n"), stderr=[]), exit_code=0)
    assert not hasattr(done, "success")  # optional for the install check
    assert OpenSandboxTemplateBuilder._execution_output(done) == ("Successfully installed x", "")

    class Sandbox:
        def __init__(self, result):
            self.result = result

        @property
        def commands(self):
            return self

        def run(self, command):
            return self.result

    builder = OpenSandboxTemplateBuilder()
    assert builder._install_packages(Sandbox(done), ["x"]) == "Successfully installed x"
    failed = Execution(logs=ExecutionLogs(stdout=[], stderr=messages("ERROR: No matching distribution\n")), exit_code=1)
    with pytest.raises(RuntimeError, match="^pip install failed: ERROR: No matching distribution$"):
        builder._install_packages(Sandbox(failed), ["x"])


def test_manager_operations():
    assert isinstance(inspect.getattr_static(SandboxManagerSync, "create"), classmethod)
    bind(SandboxManagerSync.create, connection_config=ConnectionConfigSync())
    for name in ("get_snapshot", "delete_snapshot"):
        bind(getattr(SandboxManagerSync, name), object(), "snap-id")
    bind(SandboxManagerSync.list_snapshots, object(), SnapshotFilter(states=["Ready"], page_size=100, page=1))
    bind(SandboxManagerSync.close, object())


def test_snapshot_records_carry_the_fields_that_are_read():
    info = SnapshotInfo(id="s1", sandbox_id="sb", name="tpl", created_at=NOW,
                        status=SnapshotStatus(state="Failed", message="disk full"))
    assert (info.id, info.name, info.created_at, info.status.state, info.status.message) == (
        "s1", "tpl", NOW, "Failed", "disk full")
    listed = PagedSnapshotInfos(snapshot_infos=[info], pagination=PaginationInfo(
        page=1, page_size=100, total_items=1, total_pages=1, has_next_page=False))
    assert listed.snapshot_infos == [info] and listed.pagination.has_next_page is False
    for states in (["Ready"], None):
        snapshot_filter = SnapshotFilter(states=states, page_size=100, page=2)
        assert (snapshot_filter.states, snapshot_filter.page_size, snapshot_filter.page) == (states, 100, 2)


def test_the_lookup_pages_through_a_real_manager():
    """A real manager over a stand-in for its HTTP service, which the listing passes the filter to."""

    class Service:
        def __init__(self):
            self.filters = []

        def list_snapshots(self, snapshot_filter):
            self.filters.append(snapshot_filter)
            infos = [SnapshotInfo(id=f"s{snapshot_filter.page}", sandbox_id="sb", name="tpl",
                                  created_at=NOW + timedelta(minutes=snapshot_filter.page),
                                  status=SnapshotStatus(state="Ready"))]
            return PagedSnapshotInfos(snapshot_infos=infos, pagination=PaginationInfo(
                page=snapshot_filter.page, page_size=1, total_items=2, total_pages=2,
                has_next_page=snapshot_filter.page < 2))

    service = Service()
    manager = SandboxManagerSync(service, ConnectionConfigSync(), diagnostics_service=object())
    found = lookup.list_snapshots_named(manager, "tpl", ready_only=True, page_size=1)
    assert [s.id for s in found] == ["s2", "s1"]
    assert [(f.states, f.page_size, f.page) for f in service.filters] == [(["Ready"], 1, 1), (["Ready"], 1, 2)]


def test_a_real_manager_owns_a_transport_that_only_close_releases(monkeypatch):
    given = ConnectionConfigSync(domain="127.0.0.1:9")
    manager = SandboxManagerSync.create(connection_config=given)
    config = manager.connection_config
    assert given.transport is None and config.transport is not None and config.owns_transport
    closed = []
    monkeypatch.setattr(config.transport, "close", lambda: closed.append(True))
    manager.close()
    assert closed == [True]
