"""The template records: validation, credentials, secrets and serialised forms."""

import json
import pickle
import warnings

import pydantic
import pytest

from vorn_sandbox import Stage
from vorn_sandbox.template import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    RegistryAuth,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)

SECRET = "s3cr3t-Value-42"


def test_a_template_id_alone_takes_every_default():
    spec = TemplateSpec(template_id="tpl")
    assert spec.model_dump() == {
        "template_id": "tpl", "image": None, "registry_auth": None, "packages": None, "start_cmd": None,
        "ready_cmd": None, "base_template": None, "dockerfile": None, "force_rebuild": False,
    }


@pytest.mark.parametrize("fields", [{}, {"base_template": "base"}, {"dockerfile": "FROM x"}])
def test_registry_auth_without_an_image_is_rejected(fields):
    with pytest.raises(pydantic.ValidationError) as info:
        TemplateSpec(template_id="tpl", registry_auth=BasicAuth(username="u", password=SECRET), **fields)
    assert "registry_auth requires 'image' (the registry reference it authenticates)" in str(info.value)


def test_registry_auth_with_an_empty_image_passes_validation():
    spec = TemplateSpec(template_id="tpl", image="", registry_auth={"type": "basic", "username": "u", "password": "p"})
    assert isinstance(spec.registry_auth, BasicAuth)


@pytest.mark.parametrize(
    ("mapping", "kind"),
    [
        ({"type": "basic", "username": "u", "password": "p"}, BasicAuth),
        ({"type": "aws", "access_key_id": "AKIA", "secret_access_key": "k", "region": "eu-west-1"}, AwsAuth),
        ({"type": "gcp", "service_account_json": "{}"}, GcpAuth),
    ],
)
def test_registry_auth_mapping_becomes_the_variant_its_tag_names(mapping, kind):
    spec = TemplateSpec.model_validate({"template_id": "t", "image": "img", "registry_auth": mapping})
    assert type(spec.registry_auth) is kind and spec.registry_auth.type == mapping["type"]


@pytest.mark.parametrize("mapping", [{"username": "u", "password": "p"}, {"type": "ldap", "username": "u"}])
def test_registry_auth_mapping_without_a_known_tag_fails(mapping):
    with pytest.raises(pydantic.ValidationError):
        TemplateSpec(template_id="t", image="img", registry_auth=mapping)


def test_variant_given_directly_may_omit_its_tag_and_is_kept_as_is():
    auth = BasicAuth(username="u", password=SECRET)
    assert auth.type == "basic" and auth.reveal_password() == SECRET
    assert TemplateSpec(template_id="t", image="i", registry_auth=auth).registry_auth is auth
    assert AwsAuth(access_key_id="AKIA", secret_access_key=SECRET, region="r").reveal_secret_key() == SECRET


def secret_bearing_records():
    basic = BasicAuth(username="user", password=SECRET)
    aws = AwsAuth(access_key_id="AKIA", secret_access_key=SECRET, region="eu-west-1")
    gcp = GcpAuth(service_account_json=json.dumps({"private_key": SECRET}))
    return [basic, aws, gcp, TemplateSpec(template_id="t", image="img", registry_auth=aws)]


@pytest.mark.parametrize("record", secret_bearing_records(), ids=["basic", "aws", "gcp", "template"])
def test_secrets_are_masked_in_every_printed_and_serialised_form(record):
    forms = [
        repr(record), str(record), record.model_dump_json(), json.dumps(record.model_dump(mode="json")),
        repr(record.model_dump()), str(record.model_dump()), f"{record!r} {record}",
    ]
    for form in forms:
        assert SECRET not in form
    assert "**********" in record.model_dump_json()


@pytest.mark.parametrize(
    "bad",
    [
        {"type": "basci", "username": "u", "password": SECRET},
        {"type": "basic", "username": 5, "password": SECRET},
        {"type": "aws", "access_key_id": "AKIA", "secret_access_key": SECRET},
    ],
    ids=["unknown-tag", "bad-field", "missing-field"],
)
def test_validation_errors_do_not_show_the_secret_input(bad):
    with pytest.raises(pydantic.ValidationError) as info:
        TemplateSpec(template_id="t", image="img", registry_auth=bad)
    assert SECRET not in str(info.value) and SECRET not in repr(info.value)


def test_validation_error_of_a_credential_record_does_not_show_its_secret():
    with pytest.raises(pydantic.ValidationError) as info:
        BasicAuth(username=None, password=SECRET)
    assert SECRET not in str(info.value)


def validation_error(run):
    with pytest.raises(pydantic.ValidationError) as info:
        run()
    return info.value


def assert_no_secret(error):
    forms = {"str": str(error), "repr": repr(error), "errors": repr(error.errors()), "json": error.json(),
             "pickle": repr(pickle.dumps(error))}
    assert [form for form, text in forms.items() if SECRET in text] == []
    assert {e["input"] for e in error.errors()} == {"**********"}


@pytest.mark.parametrize("validate", ["construct", "model_validate", "model_validate_json"])
@pytest.mark.parametrize(
    ("record", "data", "rejected"),
    [
        (BasicAuth, {"username": 5, "password": SECRET}, [("string_type", ("username",))]),
        (BasicAuth, {"type": "aws", "password": SECRET}, [("literal_error", ("type",)), ("missing", ("username",))]),
        (AwsAuth, {"access_key_id": "AKIA", "secret_access_key": SECRET}, [("missing", ("region",))]),
        (GcpAuth, {"service_account_json": [SECRET]}, [("string_type", ("service_account_json",))]),
        (TemplateSpec, {"template_id": "t", "registry_auth": {"type": "basic", "username": "u", "password": SECRET}},
         [("value_error", ())]),
        (TemplateSpec, {"template_id": 1, "image": "i", "registry_auth": {"type": "aws", "secret_access_key": SECRET}},
         [("string_type", ("template_id",)), ("missing", ("registry_auth", "aws", "access_key_id")),
          ("missing", ("registry_auth", "aws", "region"))]),
        (TemplateSpec, {"template_id": "t", "image": "i", "registry_auth": {"type": "ldap", "token": SECRET}},
         [("union_tag_invalid", ("registry_auth",))]),
    ],
    ids=["basic-field", "basic-tag", "aws-missing", "gcp-secret-type", "template-validator", "template-nested",
         "template-unknown-tag"],
)
def test_a_rejected_record_shows_no_secret_in_any_form_of_its_error(record, data, rejected, validate):
    run = {
        "construct": lambda: record(**data),
        "model_validate": lambda: record.model_validate(data),
        "model_validate_json": lambda: record.model_validate_json(json.dumps(data)),
    }[validate]
    error = validation_error(run)
    assert [(e["type"], e["loc"]) for e in error.errors()] == rejected
    assert error.title == record.__name__ and error.__context__ is None
    assert_no_secret(error)


class Holder(pydantic.BaseModel):
    """A caller's own record that holds registry credentials."""

    auth: RegistryAuth


@pytest.mark.parametrize(
    ("validate", "loc"),
    [
        (lambda data: pydantic.TypeAdapter(RegistryAuth).validate_python(data), ()),
        (lambda data: pydantic.TypeAdapter(RegistryAuth).validate_json(json.dumps(data)), ()),
        (lambda data: pydantic.TypeAdapter(list[RegistryAuth]).validate_python([data]), (0,)),
        (lambda data: Holder(auth=data), ("auth",)),
        (lambda data: Holder.model_validate_json(json.dumps({"auth": data})), ("auth",)),
    ],
    ids=["adapter", "adapter-json", "adapter-list", "holder", "holder-json"],
)
@pytest.mark.parametrize(
    ("data", "rejected"),
    [
        ({"type": "bsic", "username": "u", "password": SECRET}, "union_tag_invalid"),
        ({"username": "u", "password": SECRET}, "union_tag_not_found"),
    ],
    ids=["unknown-tag", "no-tag"],
)
def test_registry_auth_rejected_by_its_tag_shows_no_secret(validate, loc, data, rejected):
    error = validation_error(lambda: validate(data))
    assert [(e["type"], e["loc"]) for e in error.errors()] == [(rejected, loc)]
    assert_no_secret(error)


def test_registry_auth_still_validates_each_variant_and_keeps_an_instance():
    adapter = pydantic.TypeAdapter(RegistryAuth)
    auth = adapter.validate_python({"type": "gcp", "service_account_json": SECRET})
    assert type(auth) is GcpAuth and auth.resolved_service_account_json() == SECRET
    assert adapter.validate_python(auth) is auth
    error = validation_error(lambda: adapter.validate_python({"type": "aws", "secret_access_key": SECRET}))
    assert [(e["type"], e["loc"]) for e in error.errors()] == [
        ("missing", ("aws", "access_key_id")), ("missing", ("aws", "region"))]
    assert_no_secret(error)


@pytest.mark.parametrize("record", [BasicAuth, AwsAuth, GcpAuth, TemplateSpec])
def test_a_document_that_is_not_json_is_not_shown_either(record):
    error = validation_error(lambda: record.model_validate_json('{"password": "%s"' % SECRET, strict=True))
    assert [(e["type"], e["loc"]) for e in error.errors()] == [("json_invalid", ())]
    assert_no_secret(error)


def test_hiding_inputs_keeps_validation_strict_when_asked():
    data = {"template_id": "t", "force_rebuild": "yes"}
    assert TemplateSpec.model_validate(data).force_rebuild is True
    error = validation_error(lambda: TemplateSpec.model_validate(data, strict=True))
    assert [e["type"] for e in error.errors()] == ["bool_type"]


def test_gcp_resolution_reads_a_named_file_and_otherwise_returns_the_value(tmp_path, monkeypatch):
    content = json.dumps({"type": "service_account", "private_key": "k"})
    key_file = tmp_path / "sa.json"
    key_file.write_text(content, encoding="utf-8")
    assert GcpAuth(service_account_json=str(key_file)).resolved_service_account_json() == content
    monkeypatch.chdir(tmp_path)
    assert GcpAuth(service_account_json="sa.json").resolved_service_account_json() == content
    assert GcpAuth(service_account_json=content).resolved_service_account_json() == content
    missing = str(tmp_path / "missing.json")
    assert GcpAuth(service_account_json=missing).resolved_service_account_json() == missing
    assert GcpAuth(service_account_json=str(tmp_path)).resolved_service_account_json() == str(tmp_path)


def test_gcp_resolution_returns_content_too_long_to_be_a_path():
    # A real key holds path components far longer than a file name may be.
    content = json.dumps({"private_key": "-----BEGIN PRIVATE KEY-----" + "A" * 1600 + "-----END PRIVATE KEY-----"})
    assert GcpAuth(service_account_json=content).resolved_service_account_json() == content


def test_gcp_resolution_fails_on_a_file_that_is_not_utf8(tmp_path):
    key_file = tmp_path / "sa.json"
    key_file.write_bytes(b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        GcpAuth(service_account_json=str(key_file)).resolved_service_account_json()


def test_template_ref_serialises_to_exactly_its_two_fields():
    ref = TemplateRef(provider=SandboxProvider.E2B, value="alias")
    assert ref.model_dump(mode="json") == {"provider": "e2b", "value": "alias"}
    assert json.loads(ref.model_dump_json()) == {"provider": "e2b", "value": "alias"}
    assert TemplateRef.model_validate_json(ref.model_dump_json()) == ref
    assert pickle.loads(pickle.dumps(ref)) == ref


def test_template_ref_from_a_mapping_ignores_extra_keys_and_checks_the_provider():
    ref = TemplateRef.model_validate({"provider": "opensandbox", "value": "snap", "id": "x"})
    assert ref.provider is SandboxProvider.OPENSANDBOX and ref.provider == "opensandbox"
    assert ref.model_dump(mode="json") == {"provider": "opensandbox", "value": "snap"}
    with pytest.raises(pydantic.ValidationError):
        TemplateRef.model_validate({"provider": "docker", "value": "snap"})


def test_build_result_defaults_and_field_types():
    result = TemplateBuildResult(status=TemplateBuildStatus.SUCCESS)
    assert (result.template_ref, result.detail, result.stage, result.logs) == (None, "", None, "")
    failed = TemplateBuildResult(status="failed", stage="create")
    assert failed.status is TemplateBuildStatus.FAILED and failed.stage is Stage.CREATE
    assert json.loads(failed.model_dump_json())["status"] == "failed"


def test_status_is_a_plain_enum_and_provider_a_string_enum():
    assert TemplateBuildStatus.FAILED != "failed" and TemplateBuildStatus.FAILED.value == "failed"
    assert [s.value for s in TemplateBuildStatus] == ["success", "skipped", "unsupported", "failed"]
    assert SandboxProvider.E2B == "e2b" and [p.value for p in SandboxProvider] == ["e2b", "opensandbox", "bedrock"]


@pytest.mark.parametrize(
    ("field", "notice"),
    [
        ("base_template", "base_template is deprecated; use 'image' (an image registry reference) instead."),
        ("dockerfile", "dockerfile is deprecated; use 'image' (an image registry reference) instead."),
    ],
)
def test_deprecated_fields_are_accepted_and_warn_when_read(field, notice):
    spec = TemplateSpec(template_id="t", **{field: "value"})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert getattr(spec, field) == "value"
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, notice)]


def test_records_stay_mutable_and_ignore_unknown_keys():
    spec = TemplateSpec(template_id="t", unknown=1)
    spec.force_rebuild = True
    assert spec.force_rebuild is True and not hasattr(spec, "unknown")
