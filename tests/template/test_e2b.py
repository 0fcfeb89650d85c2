"""E2BTemplateBuilder against a fake E2B client library."""

import json
import warnings

import pytest

from vorn_sandbox.constants import DEFAULT_SANDBOX_IMAGE
from vorn_sandbox.template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildStatus,
    TemplateSpec,
)
from vorn_sandbox.template import e2b as module
from vorn_sandbox.template.e2b import E2BTemplateBuilder

LOGGER = "vorn_sandbox.template.e2b"
SECRET = "s3cr3t-Value-42"
START = ("set_start_cmd", ("sudo /root/.jupyter/start-up.sh", ("wait_for_port", 49999)), {})


class Definition:
    """A template definition: each step returns a new definition carrying the chain so far."""

    def __init__(self, steps):
        self.steps = steps

    def _then(self, name, *args, **kwargs):
        return Definition(self.steps + [(name, args, kwargs)])

    def run_cmd(self, command):
        return self._then("run_cmd", command)

    def set_start_cmd(self, start_cmd, ready_cmd):
        return self._then("set_start_cmd", start_cmd, ready_cmd)


class Client:
    """The fake library's state: answers, raised errors and every class-level call."""

    def __init__(self):
        self.exists = True
        self.tags = ["default"]
        self.errors = {}
        self.calls = []
        self.loggers = []

    def record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.errors:
            raise self.errors[name]


@pytest.fixture
def client(monkeypatch):
    state = Client()

    class Template:
        def _start(self, name, *args, **kwargs):
            state.record(name, *args, **kwargs)
            return Definition([(name, args, kwargs)])

        def from_image(self, image, **kwargs):
            return self._start("from_image", image, **kwargs)

        def from_aws_registry(self, image, **kwargs):
            return self._start("from_aws_registry", image, **kwargs)

        def from_gcp_registry(self, image, **kwargs):
            return self._start("from_gcp_registry", image, **kwargs)

        def from_dockerfile(self, dockerfile):
            return self._start("from_dockerfile", dockerfile)

        def from_template(self, template):
            return self._start("from_template", template)

        @classmethod
        def exists(cls, name, **opts):
            state.record("exists", name, **opts)
            return state.exists

        @classmethod
        def get_tags(cls, template_id, **opts):
            state.record("get_tags", template_id, **opts)
            return state.tags

        @classmethod
        def build(cls, definition, **kwargs):
            state.record("build", definition, **kwargs)

    def default_build_logger():
        handler = object()
        state.loggers.append(handler)
        return handler

    monkeypatch.setattr(module, "Template", Template)
    monkeypatch.setattr(module, "default_build_logger", default_build_logger)
    monkeypatch.setattr(module, "wait_for_port", lambda port: ("wait_for_port", port))
    return state


def names(client):
    return [c[0] for c in client.calls]


def steps(spec):
    return E2BTemplateBuilder()._create_template(spec).steps


@pytest.mark.parametrize(
    ("options", "opts"),
    [
        ({}, {}),
        ({"api_key": ""}, {"api_key": ""}),
        ({"api_key": "k", "domain": "e2b.example"}, {"api_key": "k", "domain": "e2b.example"}),
    ],
)
def test_options_reach_every_client_call_only_when_held(options, opts, client):
    builder = E2BTemplateBuilder(**options)
    assert builder.is_usable("alias") is True
    builder.build(TemplateSpec(template_id="alias", image="img"))
    assert [(c[0], c[2]) for c in client.calls if c[0] != "from_image"] == [
        ("exists", opts), ("get_tags", opts),
        ("build", {"alias": "alias", "on_build_logs": client.loggers[0], **opts}),
    ]
    assert builder._api_opts() is not builder._api_opts()


def test_construction_is_keyword_only_and_makes_no_call(client):
    with pytest.raises(TypeError):
        E2BTemplateBuilder("key")
    builder = E2BTemplateBuilder()
    assert (builder._api_key, builder._domain, client.calls) == (None, None, [])
    assert builder.provider is SandboxProvider.E2B and builder.supports_build is True


@pytest.mark.parametrize(
    ("exists", "tags", "errors", "usable", "calls", "warning"),
    [
        (False, ["t"], {}, False, ["exists"], None),
        (True, [], {}, False, ["exists", "get_tags"], None),
        (True, ["a", "b"], {}, True, ["exists", "get_tags"], None),
        (True, ["t"], {"exists": OSError("offline")}, False, ["exists"],
         "E2B template exists check failed for 'alias': offline"),
        (True, ["t"], {"get_tags": OSError("500")}, False, ["exists", "get_tags"],
         "E2B template tag check failed for 'alias': 500"),
    ],
    ids=["absent", "no-tags", "tagged", "exists-fails", "tags-fail"],
)
def test_usability_means_the_alias_exists_with_a_tag(exists, tags, errors, usable, calls, warning, client, logged):
    client.exists, client.tags, client.errors = exists, tags, errors
    assert E2BTemplateBuilder().is_usable("alias") is usable
    assert names(client) == calls
    assert logged(LOGGER) == ([("WARNING", warning)] if warning else [])


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ({"image": "img"}, [("from_image", ("img",), {}), START]),
        ({"image": "img", "dockerfile": "FROM x"}, [("from_image", ("img",), {}), START]),
        ({"image": "img", "ready_cmd": "curl -f localhost"},
         [("from_image", ("img",), {}), ("set_start_cmd", ("sudo /root/.jupyter/start-up.sh", "curl -f localhost"), {})]),
        ({"image": "img", "start_cmd": "run.sh", "ready_cmd": ""},
         [("from_image", ("img",), {}), ("set_start_cmd", ("run.sh", ("wait_for_port", 49999)), {})]),
        ({"image": "", "dockerfile": "FROM x", "ready_cmd": "ignored"}, [("from_dockerfile", ("FROM x",), {})]),
        ({"base_template": "base"}, [("from_template", ("base",), {})]),
        ({"base_template": "base", "start_cmd": "run.sh"},
         [("from_template", ("base",), {}), ("set_start_cmd", ("run.sh", ("wait_for_port", 49999)), {})]),
        ({"image": "img", "packages": []}, [("from_image", ("img",), {}), START]),
        ({"image": "img", "packages": ["numpy", "pandas==2.2", "requests[socks]", "", "it's"]},
         [("from_image", ("img",), {}),
          ("run_cmd", ("pip install -q numpy pandas==2.2 'requests[socks]' '' 'it'\"'\"'s'",), {}), START]),
    ],
    ids=["image", "image-over-dockerfile", "ready-cmd", "start-cmd", "dockerfile", "base", "base-start",
         "no-packages", "packages"],
)
def test_definition_chain(fields, expected, client):
    assert steps(TemplateSpec(template_id="alias", **fields)) == expected


def test_definition_steps_are_logged_in_order(client, logged):
    steps(TemplateSpec(template_id="alias", image="reg/img:1", packages=["a", "b c"]))
    assert logged(LOGGER) == [
        ("INFO", "Creating E2B template from image registry: reg/img:1"),
        ("INFO", "Baking packages into template: a 'b c'"),
        ("INFO", "Setting E2B start command: sudo /root/.jupyter/start-up.sh"),
    ]


def test_the_builders_own_reads_of_deprecated_fields_do_not_warn(client):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        steps(TemplateSpec(template_id="alias", dockerfile="FROM x"))
        steps(TemplateSpec(template_id="alias", base_template="base"))


@pytest.mark.parametrize(
    ("auth", "call"),
    [
        (BasicAuth(username="user", password=SECRET), ("from_image", ("img",), {"username": "user", "password": SECRET})),
        (AwsAuth(access_key_id="AKIA", secret_access_key=SECRET, region="eu-west-1"),
         ("from_aws_registry", ("img",), {"access_key_id": "AKIA", "secret_access_key": SECRET, "region": "eu-west-1"})),
        (GcpAuth(service_account_json=json.dumps({"private_key": SECRET})),
         ("from_gcp_registry", ("img",), {"service_account_json": {"private_key": SECRET}})),
    ],
    ids=["basic", "aws", "gcp"],
)
def test_credentials_are_revealed_only_into_the_client_call(auth, call, client, logged):
    result = E2BTemplateBuilder().build(TemplateSpec(template_id="alias", image="img", registry_auth=auth))
    assert result.status is TemplateBuildStatus.SUCCESS
    assert client.calls[0] == call
    assert all(SECRET not in message for _, message in logged(LOGGER))
    assert SECRET not in result.model_dump_json()


def test_gcp_credentials_from_a_file_reach_the_client_as_its_content(tmp_path, client):
    key_file = tmp_path / "sa.json"
    key_file.write_text(json.dumps({"client_email": "a@b"}), encoding="utf-8")
    E2BTemplateBuilder()._from_registry("img", GcpAuth(service_account_json=str(key_file)))
    assert client.calls == [("from_gcp_registry", ("img",), {"service_account_json": {"client_email": "a@b"}})]


def test_gcp_credentials_that_are_not_json_fail_the_build_without_showing_them(client, logged):
    auth = GcpAuth(service_account_json="not-json-" + SECRET)
    result = E2BTemplateBuilder().build(TemplateSpec(template_id="alias", image="img", registry_auth=auth))
    assert result.status is TemplateBuildStatus.FAILED
    assert result.detail.startswith("template creation failed: Expecting value")
    assert SECRET not in result.detail and all(SECRET not in message for _, message in logged(LOGGER))
    assert client.calls == []


def test_a_successful_build_returns_the_alias_reference(client, logged):
    spec = TemplateSpec(template_id="my-alias", image="img")
    result = E2BTemplateBuilder().build(spec)
    assert result.model_dump(mode="json") == {
        "status": "success", "template_ref": {"provider": "e2b", "value": "my-alias"}, "detail": "", "stage": None,
        "logs": "",
    }
    [(name, (definition,), kwargs)] = [c for c in client.calls if c[0] == "build"]
    assert definition.steps[-1] == START and kwargs == {"alias": "my-alias", "on_build_logs": client.loggers[-1]}
    assert logged(LOGGER)[-1] == ("INFO", "E2B template built: my-alias")


@pytest.mark.parametrize(
    ("fields", "errors", "detail", "warning", "calls"),
    [
        ({}, {}, "template creation failed: E2B build requires 'image' (or deprecated 'dockerfile'/'base_template')",
         "E2B template creation failed for 'alias': E2B build requires 'image' (or deprecated "
         "'dockerfile'/'base_template')", []),
        ({"image": "img"}, {"from_image": ValueError("bad image")}, "template creation failed: bad image",
         "E2B template creation failed for 'alias': bad image", ["from_image"]),
        ({"image": "img"}, {"build": RuntimeError("quota")}, "build failed: quota",
         "E2B template build failed for 'alias': quota", ["from_image", "build"]),
    ],
    ids=["no-source", "definition-fails", "build-fails"],
)
def test_build_failures_are_results(fields, errors, detail, warning, calls, client, logged):
    client.errors = errors
    result = E2BTemplateBuilder().build(TemplateSpec(template_id="alias", **fields))
    assert result.status is TemplateBuildStatus.FAILED
    assert (result.template_ref, result.detail, result.stage, result.logs) == (None, detail, None, "")
    assert names(client) == calls
    assert logged(LOGGER)[-1] == ("WARNING", warning)


def test_an_unknown_credential_kind_fails_the_build(client):
    builder = E2BTemplateBuilder()
    with pytest.raises(ValueError, match="^Unsupported registry auth: object$"):
        builder._from_registry("img", object())
    spec = TemplateSpec.model_construct(template_id="alias", image="img", registry_auth=object(), packages=None,
                                        start_cmd=None, ready_cmd=None, force_rebuild=False)
    result = builder.build(spec)
    assert result.detail == "template creation failed: Unsupported registry auth: object"
    assert client.calls == []


@pytest.mark.parametrize("fails", [False, True])
def test_build_runs_in_a_span_that_a_failed_result_does_not_mark(fails, client, spans):
    client.errors = {"build": RuntimeError("quota")} if fails else {}
    E2BTemplateBuilder().build(TemplateSpec(template_id="alias", image="img"))
    attributes = {"vorn_sandbox.backend": "e2b", "vorn_sandbox.template_id": "alias"}
    assert spans() == [("vorn_sandbox.template.build", attributes, "UNSET")]


def test_ensure_skips_a_usable_alias_and_builds_a_missing_one(client):
    spec = TemplateSpec(template_id="alias", image="img")
    assert E2BTemplateBuilder().ensure(spec).status is TemplateBuildStatus.SKIPPED
    assert "build" not in names(client)
    client.exists = False
    result = E2BTemplateBuilder().ensure(spec)
    assert result.status is TemplateBuildStatus.SUCCESS and result.template_ref.value == "alias"


@pytest.mark.parametrize(
    ("exists", "errors", "expected", "built"),
    [(True, {}, "vornsandbox-base", False), (False, {}, "vornsandbox-base", True), (False, {"build": OSError("x")}, None, True)],
    ids=["usable", "built", "failed"],
)
def test_ensure_default(exists, errors, expected, built, client, logged):
    client.exists, client.errors = exists, errors
    assert E2BTemplateBuilder().ensure_default() == expected
    assert ("build" in names(client)) is built
    if built:
        assert client.calls[names(client).index("from_image")] == ("from_image", (DEFAULT_SANDBOX_IMAGE,), {})
    if expected is None:
        assert logged(LOGGER)[-1] == (
            "WARNING",
            "Could not ensure default E2B template 'vornsandbox-base' (failed: build failed: x); "
            "falling back to E2B's default template",
        )
