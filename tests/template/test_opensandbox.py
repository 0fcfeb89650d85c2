"""OpenSandboxTemplateBuilder against a fake OpenSandbox server at the client-object level."""

import base64
import json
import sys
import warnings
from datetime import datetime, timedelta, timezone
from types import SimpleNamespace

import pytest

from vorn_sandbox import Stage
from vorn_sandbox.constants import OpenSandboxConfig
from vorn_sandbox.template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateSpec,
)
from vorn_sandbox.template import opensandbox as module
from vorn_sandbox.template.opensandbox import OpenSandboxTemplateBuilder

LOGGER = "vorn_sandbox.template.opensandbox"
SECRET = "s3cr3t-Value-42"
T0 = datetime(2025, 1, 1, tzinfo=timezone.utc)


def snapshot(id, minutes=0, state="Ready", name="tpl"):
    return SimpleNamespace(id=id, name=name, created_at=T0 + timedelta(minutes=minutes), state=state)


def execution(stdout=(), stderr=(), **fields):
    logs = SimpleNamespace(stdout=[SimpleNamespace(text=t) for t in stdout],
                           stderr=[SimpleNamespace(text=t) for t in stderr])
    return SimpleNamespace(logs=logs, **fields)


class Server:
    """One fake OpenSandbox server: its snapshots, scripted answers and the calls it saw."""

    def __init__(self):
        self.snapshots = []          # what listings return (the server filters by state)
        self.polls = ["Ready"]       # states get_snapshot answers, one a poll; the last repeats
        self.execution = execution(stdout=["installed\n"])
        self.errors = {}             # call name -> error raised by that call
        self.events = []
        self.managers = []
        self.sandboxes = []
        self.refused = set()         # snapshot ids whose deletion fails

    def call(self, what, /, *args, **kwargs):
        self.events.append((what, *args) if not kwargs else (what, *args, kwargs))
        if what in self.errors:
            raise self.errors[what]


class Sandbox:
    def __init__(self, server):
        self.server = server
        self.commands = SimpleNamespace(run=self.run)

    def run(self, *args, **kwargs):
        self.server.call("run", *args, **kwargs)
        return self.server.execution

    def create_snapshot(self, **kwargs):
        self.server.call("create_snapshot", **kwargs)
        return SimpleNamespace(id="snap-new")

    def kill(self):
        self.server.call("kill")

    def close(self):
        self.server.call("close")


class Manager:
    def __init__(self, server, config):
        self.server, self.config, self.closed = server, config, False

    def get_snapshot(self, snapshot_id):
        self.server.call("get_snapshot", snapshot_id)
        polls = self.server.polls
        state = polls.pop(0) if len(polls) > 1 else polls[0]
        status = None if state is None else SimpleNamespace(state=state, message=f"{state} because")
        return SimpleNamespace(id=snapshot_id, status=status)

    def delete_snapshot(self, snapshot_id):
        self.server.call("delete_snapshot", snapshot_id)
        if snapshot_id in self.server.refused:
            raise RuntimeError("busy")

    def list_snapshots(self, filter):
        self.server.call("list_snapshots", tuple(filter.states or ()))
        infos = [s for s in self.server.snapshots if not filter.states or s.state in filter.states]
        return SimpleNamespace(snapshot_infos=infos, pagination=None)

    def close(self):
        self.closed = True


@pytest.fixture
def server(monkeypatch):
    srv = Server()

    class SandboxSync:
        @staticmethod
        def create(image, **kwargs):
            srv.call("create", image, **kwargs)
            sandbox = Sandbox(srv)
            srv.sandboxes.append(sandbox)
            return sandbox

    class SandboxManagerSync:
        @staticmethod
        def create(*, connection_config):
            srv.call("manager")
            manager = Manager(srv, connection_config)
            srv.managers.append(manager)
            return manager

    clock = SimpleNamespace(now=0.0, sleeps=[])

    def sleep(seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        clock.sleeps.append(seconds)
        clock.now += seconds

    monkeypatch.setattr(module, "SandboxSync", SandboxSync)
    monkeypatch.setattr(module, "SandboxManagerSync", SandboxManagerSync)
    monkeypatch.setattr(module, "time", SimpleNamespace(monotonic=lambda: clock.now, sleep=sleep))
    srv.clock = clock
    return srv


def kinds(server):
    return [e[0] for e in server.events]


def builder(**settings):
    settings.setdefault("use_server_proxy", False)
    return OpenSandboxTemplateBuilder(**settings)


# ---- settings and connections --------------------------------------------------------------------------------


def test_default_settings():
    b = OpenSandboxTemplateBuilder()
    assert vars(b) == {
        "_api_key": None, "_domain": OpenSandboxConfig.DEFAULT_DOMAIN, "_protocol": "http", "_use_server_proxy": True,
        "_ready_timeout": 60, "_snapshot_ready_timeout": 180, "_snapshot_poll_interval": 2.0, "_pool_ref": None,
    }
    assert b.provider is SandboxProvider.OPENSANDBOX and b.supports_build is True
    with pytest.raises(TypeError):
        OpenSandboxTemplateBuilder("key")


def test_connection_config_is_fresh_and_carries_every_setting():
    b = builder(api_key="k", domain="os.example:9000", protocol="https", ready_timeout=7)
    config = b._connection_config()
    assert type(config) is module.ConnectionConfigSync and config is not b._connection_config()
    assert (config.domain, config.protocol, config.api_key, config.request_timeout, config.use_server_proxy) == (
        "os.example:9000", "https", "k", timedelta(seconds=7), False)


def test_each_manager_gets_its_own_connection_config(server):
    b = builder(ready_timeout=9)
    first, second = b._manager(), b._manager()
    assert first is not second and first.config is not second.config
    assert first.config.request_timeout == second.config.request_timeout == timedelta(seconds=9)


def test_failed_result_helper():
    result = builder()._failed("why")
    assert (result.status, result.template_ref, result.detail, result.logs, result.stage) == (
        TemplateBuildStatus.FAILED, None, "why", "", None)
    assert builder()._failed("why", logs="out").logs == "out"


# ---- registry credentials ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("fields", "image"),
    [
        ({"image": "reg/img:1"}, "reg/img:1"),
        ({"base_template": "base:2"}, "base:2"),
        ({"image": "", "base_template": ""}, OpenSandboxConfig.DEFAULT_IMAGE),
        ({"image": "", "base_template": "base:2", "registry_auth": BasicAuth(username="u", password=SECRET)}, "base:2"),
        ({"image": "", "registry_auth": BasicAuth(username="u", password=SECRET)}, OpenSandboxConfig.DEFAULT_IMAGE),
    ],
    ids=["image", "base-template", "default", "fallback-with-auth", "default-with-auth"],
)
def test_images_without_credentials_are_plain_references(fields, image):
    # Credentials are attached to the requested image only: never to a fallback from another registry.
    assert builder()._image_arg(TemplateSpec(template_id="t", **fields)) == image


def test_basic_credentials_make_an_authenticated_image():
    arg = builder()._image_arg(TemplateSpec(template_id="t", image="reg/img:1",
                                            registry_auth=BasicAuth(username="u", password=SECRET)))
    assert type(arg) is module.SandboxImageSpec
    assert (arg.image, arg.auth.username, arg.auth.password) == ("reg/img:1", "u", SECRET)


def test_gcp_credentials_become_a_json_key_login(tmp_path):
    key_file = tmp_path / "sa.json"
    key_file.write_text('{"k": 1}', encoding="utf-8")
    b = builder()
    assert b._to_basic_credentials(GcpAuth(service_account_json=str(key_file))) == ("_json_key", '{"k": 1}')
    assert b._to_basic_credentials(GcpAuth(service_account_json="{}")) == ("_json_key", "{}")
    with pytest.raises(ValueError, match="^Unsupported registry auth: dict$"):
        b._to_basic_credentials({"type": "basic"})


class Ecr:
    """A fake boto3: records the clients it makes and whether they were closed."""

    def __init__(self, response):
        self.response, self.clients = response, []

    def client(self, service, **kwargs):
        fake = SimpleNamespace(service=service, kwargs=kwargs, closed=False)

        def get_authorization_token(*args, **kw):
            assert (args, kw) == ((), {})
            if isinstance(self.response, Exception):
                raise self.response
            return self.response

        fake.get_authorization_token = get_authorization_token
        fake.close = lambda: setattr(fake, "closed", True)
        self.clients.append(fake)
        return fake


def token(text):
    return {"authorizationData": [{"authorizationToken": base64.b64encode(text.encode()).decode(),
                                   "proxyEndpoint": "https://ignored"}], "other": 1}


@pytest.fixture
def boto3(monkeypatch):
    def install(response):
        fake = Ecr(response)
        monkeypatch.setitem(sys.modules, "boto3", fake)
        return fake

    return install


def test_aws_credentials_are_exchanged_for_a_fresh_ecr_login(boto3):
    fake = boto3(token("AWS:pass:with:colons"))
    auth = AwsAuth(access_key_id="AKIA", secret_access_key=SECRET, region="eu-west-1")
    arg = builder()._image_arg(TemplateSpec(template_id="t", image="1.dkr.ecr/x", registry_auth=auth))
    assert (arg.auth.username, arg.auth.password) == ("AWS", "pass:with:colons")
    assert builder()._to_basic_credentials(auth) == ("AWS", "pass:with:colons")
    assert [(c.service, c.kwargs, c.closed) for c in fake.clients] == [
        ("ecr", {"aws_access_key_id": "AKIA", "aws_secret_access_key": SECRET, "region_name": "eu-west-1"}, True)
    ] * 2


@pytest.mark.parametrize(
    ("response", "error"),
    [
        ({}, KeyError),
        ({"authorizationData": []}, IndexError),
        ({"authorizationData": [{}]}, KeyError),
        (token("no-colon"), ValueError),
        ({"authorizationData": [{"authorizationToken": base64.b64encode(b"\xff:x").decode()}]}, UnicodeDecodeError),
        (PermissionError("denied"), PermissionError),
    ],
    ids=["no-data", "empty-data", "no-token", "no-colon", "not-utf8", "sdk-error"],
)
def test_ecr_failures_propagate_and_the_client_is_closed(response, error, boto3):
    fake = boto3(response)
    with pytest.raises(error):
        OpenSandboxTemplateBuilder._ecr_credentials(
            AwsAuth(access_key_id="AKIA", secret_access_key=SECRET, region="r"))
    assert fake.clients[0].closed


def test_an_image_argument_error_leaves_build_and_ensure_reports_it(boto3, server, logged):
    boto3(PermissionError("denied"))
    spec = TemplateSpec(template_id="tpl", image="1.dkr.ecr/x",
                        registry_auth=AwsAuth(access_key_id="AKIA", secret_access_key=SECRET, region="r"))
    with pytest.raises(PermissionError):
        builder().build(spec)
    result = builder().ensure(spec.model_copy(update={"force_rebuild": True}))
    assert (result.status, result.detail, result.stage) == (TemplateBuildStatus.FAILED, "denied", Stage.TEMPLATE_BUILD)
    assert "create" not in kinds(server)


# ---- package installation ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("result", "output"),
    [
        (execution(stdout=["a\n", "b\r\n\n"], stderr=["w\n"]), ("a\nb\r", "w")),
        (SimpleNamespace(), ("", "")),
        (SimpleNamespace(logs=None), ("", "")),
        (SimpleNamespace(logs=SimpleNamespace(stdout=None)), ("", "")),
    ],
    ids=["lines", "no-logs", "logs-none", "stdout-none"],
)
def test_execution_output(result, output):
    assert OpenSandboxTemplateBuilder._execution_output(result) == output


def test_install_quotes_each_package_into_one_command(server, logged):
    sandbox = Sandbox(server)
    packages = ["numpy", "pandas>=2", "a b", "", "it's"]
    assert builder()._install_packages(sandbox, packages) == "installed"
    [(_, command)] = server.events
    assert command == "pip install -q numpy 'pandas>=2' 'a b' '' 'it'\"'\"'s'"
    assert logged(LOGGER) == [("INFO", "Installing packages into OpenSandbox build sandbox: " + command[15:])]


@pytest.mark.parametrize(
    ("result", "outcome"),
    [
        (execution(stdout=["ok"], exit_code=0), "ok"),
        (execution(stderr=["warn"]), "warn"),
        (execution(stdout=["o"], stderr=["e"], success=None), "o\ne"),
        (execution(stdout=["o"], success="no"), "o"),
        (execution(stdout=["o"], stderr=["bad"], exit_code=1), RuntimeError("pip install failed: bad")),
        (execution(stdout=["o"], exit_code=1), RuntimeError("pip install failed: o")),
        (execution(stdout=["o"], exit_code=None, success=False), RuntimeError("pip install failed: o")),
        (execution(error="Traceback: boom"), RuntimeError("pip install failed: Traceback: boom")),
        (execution(exit_code=2), RuntimeError("pip install failed: ")),
    ],
    ids=["exit-0", "stderr-only", "success-none", "success-not-false", "exit-1-stderr", "exit-1-stdout",
         "success-false", "error", "silent-failure"],
)
def test_install_outcomes(result, outcome, server):
    server.execution = result
    if isinstance(outcome, Exception):
        with pytest.raises(RuntimeError) as info:
            builder()._install_packages(Sandbox(server), ["p"])
        assert str(info.value) == str(outcome)
    else:
        assert builder()._install_packages(Sandbox(server), ["p"]) == outcome


# ---- snapshot lookup, readiness wait and pruning --------------------------------------------------------------


def test_usability_is_a_ready_snapshot_of_that_name(server):
    server.snapshots = [snapshot("a", state="Pending"), snapshot("b", name="other")]
    b = builder()
    assert (b.is_usable("tpl"), b._resolve_ref("tpl")) == (False, None)
    server.snapshots.append(snapshot("c"))
    assert (b.is_usable("tpl"), b._resolve_ref("tpl")) == (True, "tpl")
    assert [e for e in server.events if e[0] == "list_snapshots"] == [("list_snapshots", ("Ready",))] * 4
    assert all(m.closed for m in server.managers)


def test_a_failed_lookup_is_an_empty_list_and_one_warning(server, logged):
    server.errors["manager"] = OSError("no route")
    assert builder()._snapshots_named("tpl", ready_only=True) == []
    assert builder().is_usable("tpl") is False
    assert logged(LOGGER)[0] == ("WARNING", "OpenSandbox snapshot lookup failed for 'tpl': no route")


@pytest.mark.parametrize(
    ("polls", "timeout", "interval", "ready", "gets", "sleeps", "warning"),
    [
        (["Ready"], 180, 2.0, True, 1, [], None),
        (["Pending", "Ready"], 180, 2.0, True, 2, [2.0], None),
        (["Failed"], 180, 2.0, False, 1, [], "OpenSandbox snapshot snap-1 failed: Failed because"),
        ([None], 180, 2.0, False, 90, [2.0] * 90, "OpenSandbox snapshot snap-1 not Ready within 180s"),
        (["Pending"], 0, 2.0, False, 0, [], "OpenSandbox snapshot snap-1 not Ready within 0s"),
        (["Pending", "Pending", "Ready"], 1, 0, True, 3, [0, 0], None),
    ],
    ids=["ready", "pending-then-ready", "failed", "no-status-until-late", "no-time", "no-pause"],
)
def test_readiness_wait(polls, timeout, interval, ready, gets, sleeps, warning, server, logged):
    server.polls = polls
    b = builder(snapshot_ready_timeout=timeout, snapshot_poll_interval=interval)
    assert b._wait_until_ready("snap-1") is ready
    assert kinds(server).count("get_snapshot") == gets and server.clock.sleeps == sleeps
    assert logged(LOGGER) == ([("WARNING", warning)] if warning else [])
    [manager] = server.managers
    assert manager.closed


def test_a_failed_poll_ends_the_wait_at_once(server, logged):
    server.errors["get_snapshot"] = ConnectionError("reset")
    assert builder()._wait_until_ready("snap-1") is False
    assert kinds(server) == ["manager", "get_snapshot"]
    assert logged(LOGGER) == [("WARNING", "OpenSandbox get_snapshot failed for snap-1: reset")]
    assert server.managers[0].closed


def test_a_negative_poll_interval_raises_from_the_wait(server):
    server.polls = ["Pending"]
    with pytest.raises(ValueError):
        builder(snapshot_poll_interval=-1)._wait_until_ready("snap-1")
    assert server.managers[0].closed


def test_pruning_deletes_every_other_snapshot_newest_first(server, logged):
    server.snapshots = [snapshot("C", 1), snapshot("keep", 9), snapshot("B", 5, state="Failed"), snapshot("x", name="o")]
    server.refused = {"B"}
    builder()._replace_older_snapshots("tpl", keep_id="keep")
    assert [e for e in server.events if e[0] in ("list_snapshots", "delete_snapshot")] == [
        ("list_snapshots", ()), ("delete_snapshot", "B"), ("delete_snapshot", "C")]
    assert logged(LOGGER) == [
        ("WARNING", "Failed to delete old snapshot B: busy"),
        ("INFO", "Deleted old OpenSandbox snapshot C (name=tpl)"),
    ]
    assert len(server.managers) == 2 and all(m.closed for m in server.managers)


def test_pruning_without_the_kept_snapshot_deletes_every_listed_one(server):
    server.snapshots = [snapshot("A", 2), snapshot("B", 1)]
    builder()._replace_older_snapshots("tpl", keep_id="gone")
    assert [e[1] for e in server.events if e[0] == "delete_snapshot"] == ["A", "B"]


def test_a_failed_listing_prunes_nothing(server, logged):
    server.snapshots = [snapshot("A")]
    server.errors["list_snapshots"] = OSError("502")
    builder()._replace_older_snapshots("tpl", keep_id="new")
    assert "delete_snapshot" not in kinds(server)
    assert logged(LOGGER) == []
    assert logged("vorn_sandbox.providers.opensandbox.snapshot") == [
        ("WARNING", "OpenSandbox snapshot lookup failed for 'tpl': 502")]


def test_pruning_without_a_manager_warns_and_returns(server, logged):
    server.errors["manager"] = OSError("no route")
    assert builder()._replace_older_snapshots("tpl", keep_id="new") is None
    assert logged(LOGGER) == [("WARNING", "OpenSandbox snapshot cleanup failed for 'tpl': no route")]


# ---- build ---------------------------------------------------------------------------------------------------


def test_a_successful_build_snapshots_disposes_prunes_and_references_the_name(server, logged):
    server.snapshots = [snapshot("snap-new", 9), snapshot("old", 1)]
    result = builder().build(TemplateSpec(template_id="tpl", image="reg/img:1", packages=["numpy"]))
    assert result.model_dump(mode="json") == {
        "status": "success", "template_ref": {"provider": "opensandbox", "value": "tpl"}, "detail": "",
        "stage": None, "logs": "installed",
    }
    assert kinds(server) == ["create", "run", "create_snapshot", "manager", "get_snapshot", "kill", "close",
                             "manager", "manager", "list_snapshots", "delete_snapshot"]
    create = server.events[0]
    assert create[1] == "reg/img:1"
    options = create[2]
    assert type(options.pop("connection_config")) is module.ConnectionConfigSync
    assert options == {"ready_timeout": timedelta(seconds=60), "skip_health_check": True,
                       "entrypoint": OpenSandboxConfig.DEFAULT_CI_ENTRYPOINT}
    assert server.events[2] == ("create_snapshot", {"name": "tpl"})
    assert ("delete_snapshot", "old") in server.events
    assert logged(LOGGER)[-1] == ("INFO", "OpenSandbox snapshot built: name=tpl id=snap-new")
    assert all(m.closed for m in server.managers)


@pytest.mark.parametrize(
    ("settings", "fields", "entrypoint", "extensions"),
    [
        ({}, {"start_cmd": "python -m 'my app' --port 80"}, ["python", "-m", "my app", "--port", "80"], None),
        ({"pool_ref": ""}, {"start_cmd": ""}, OpenSandboxConfig.DEFAULT_CI_ENTRYPOINT, None),
        ({"pool_ref": "gpu-pool"}, {}, OpenSandboxConfig.DEFAULT_CI_ENTRYPOINT, {"poolRef": "gpu-pool"}),
    ],
    ids=["start-cmd", "empty-settings", "pool"],
)
def test_build_sandbox_options(settings, fields, entrypoint, extensions, server):
    result = builder(**settings).build(TemplateSpec(template_id="tpl", **fields))
    assert result.status is TemplateBuildStatus.SUCCESS and result.logs == ""
    options = server.events[0][2]
    assert server.events[0][1] == OpenSandboxConfig.DEFAULT_IMAGE and options["entrypoint"] == entrypoint
    assert options.get("extensions", None) == extensions and ("extensions" in options) is bool(extensions)
    assert "run" not in kinds(server)


@pytest.mark.parametrize(
    ("failing", "polls", "detail", "logs", "disposed"),
    [
        ({"create": OSError("no capacity")}, ["Ready"], "snapshot build failed: no capacity", "", False),
        ({"run": None}, ["Ready"], "snapshot build failed: pip install failed: E: no such package", "", True),
        ({"create_snapshot": RuntimeError("disk full")}, ["Ready"], "snapshot build failed: disk full", "installed",
         True),
        ({}, ["Failed"], "snapshot snap-new did not reach 'Ready' state", "installed", True),
    ],
    ids=["create", "install", "snapshot", "not-ready"],
)
def test_build_failures_are_failed_results(failing, polls, detail, logs, disposed, server, logged):
    server.polls = polls
    server.snapshots = [snapshot("older", 1)]
    if "run" in failing:
        server.execution = execution(stderr=["E: no such package"], exit_code=1)
    else:
        server.errors.update(failing)
    result = builder().build(TemplateSpec(template_id="tpl", image="img", packages=["p"]))
    assert result.status is TemplateBuildStatus.FAILED
    assert (result.template_ref, result.detail, result.logs, result.stage) == (None, detail, logs, None)
    assert (kinds(server)[-2:] == ["kill", "close"]) is disposed
    assert "delete_snapshot" not in kinds(server) and "list_snapshots" not in kinds(server)
    if detail.startswith("snapshot build failed: "):
        assert logged(LOGGER)[-1] == ("WARNING", "OpenSandbox snapshot build failed for 'tpl': " + detail[23:])
    assert all(m.closed for m in server.managers)


@pytest.mark.parametrize("failing", ["kill", "close"])
def test_disposal_failures_are_logged_and_do_not_change_the_result(failing, server, logged):
    server.errors[failing] = RuntimeError("gone")
    result = builder().build(TemplateSpec(template_id="tpl", image="img"))
    assert result.status is TemplateBuildStatus.SUCCESS
    assert kinds(server)[3:6] == ["get_snapshot", "kill", "close"]
    text = {"kill": "Error killing build sandbox: gone", "close": "Error closing build sandbox: gone"}[failing]
    assert ("WARNING", text) in logged(LOGGER)


def test_an_interrupt_passes_through_after_the_build_sandbox_is_disposed(server, logged):
    server.errors["run"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        builder().build(TemplateSpec(template_id="tpl", image="img", packages=["p"]))
    assert kinds(server)[-2:] == ["kill", "close"]
    assert [m for m in logged(LOGGER) if m[0] == "WARNING"] == []


def test_a_dockerfile_is_ignored_with_one_line_and_no_deprecation_warning(server, logged):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = builder().build(TemplateSpec(template_id="tpl", image="img", dockerfile="FROM x"))
    assert result.status is TemplateBuildStatus.SUCCESS
    assert logged(LOGGER)[0] == ("INFO", "OpenSandboxTemplateBuilder ignores spec.dockerfile; using image + packages")
    assert server.events[0][1] == "img"


def test_build_spans_are_marked_failed_only_by_an_escaping_error(server, boto3, spans):
    attributes = {"vorn_sandbox.backend": "opensandbox", "vorn_sandbox.template_id": "tpl"}
    builder().build(TemplateSpec(template_id="tpl", image="img"))
    server.polls = ["Failed"]
    assert builder().build(TemplateSpec(template_id="tpl", image="img")).status is TemplateBuildStatus.FAILED
    boto3(PermissionError("denied"))
    aws = AwsAuth(access_key_id="AKIA", secret_access_key=SECRET, region="r")
    with pytest.raises(PermissionError):
        builder().build(TemplateSpec(template_id="tpl", image="img", registry_auth=aws))
    name = "vorn_sandbox.template.build"
    assert spans() == [(name, attributes, "UNSET"), (name, attributes, "UNSET"), (name, attributes, "ERROR")]


def test_ensure_builds_when_no_ready_snapshot_exists_and_skips_when_one_does(server):
    server.snapshots = [snapshot("old", state="Failed")]
    assert builder().ensure(TemplateSpec(template_id="tpl")).status is TemplateBuildStatus.SUCCESS
    server.events.clear()
    server.snapshots = [snapshot("snap-new")]
    result = builder().ensure(TemplateSpec(template_id="tpl"))
    assert (result.status, result.detail, result.template_ref.value) == (TemplateBuildStatus.SKIPPED, "already usable",
                                                                        "tpl")
    assert "create" not in kinds(server)


@pytest.mark.parametrize(
    "auth",
    [
        BasicAuth(username="user", password=SECRET),
        GcpAuth(service_account_json=json.dumps({"private_key": SECRET})),
    ],
    ids=["basic", "gcp"],
)
@pytest.mark.parametrize("fails", [False, True])
def test_credentials_reach_only_the_image_pull(auth, fails, server, logged):
    if fails:
        server.errors["create"] = RuntimeError("pull denied")
    result = builder().build(TemplateSpec(template_id="tpl", image="private/img", registry_auth=auth))
    assert result.status is (TemplateBuildStatus.FAILED if fails else TemplateBuildStatus.SUCCESS)
    image = server.events[0][1]
    assert image.image == "private/img" and SECRET in image.auth.password
    assert all(SECRET not in message for _, message in logged(LOGGER))
    assert SECRET not in result.model_dump_json()
