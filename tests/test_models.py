"""The result and transfer records."""

import enum

import pydantic
import pytest

from vorn_sandbox import models
from vorn_sandbox.models import (
    CommandResult,
    ExecutionResult,
    ExecutionStatus,
    SandboxFile,
    WorkspaceFileWriteRequest,
    WorkspaceFileWriteResult,
)

COUNTS = {
    "stdout_byte_count": 5,
    "stdout_captured_byte_count": 5,
    "stdout_truncated": False,
    "stderr_byte_count": 0,
    "stderr_captured_byte_count": 0,
    "stderr_truncated": False,
}


def test_export_list():
    assert models.__all__ == [
        "CommandResult",
        "ExecutionResult",
        "ExecutionStatus",
        "SandboxFile",
        "WorkspaceFileWriteRequest",
        "WorkspaceFileWriteResult",
    ]


def test_execution_status_is_a_plain_enum():
    assert [(s.name, s.value) for s in ExecutionStatus] == [
        ("SUCCESS", "success"),
        ("ERROR", "error"),
        ("TIMEOUT", "timeout"),
    ]
    assert not issubclass(ExecutionStatus, str) and issubclass(ExecutionStatus, enum.Enum)
    assert ExecutionStatus.SUCCESS != "success"
    assert ExecutionStatus.SUCCESS.value == "success"


@pytest.mark.parametrize(
    ("record", "fields"),
    [
        (SandboxFile, ["filename", "data"]),
        (ExecutionResult, ["status", "code", "stdout", "stderr", "text", "error", "exit_code", "duration_ms"]),
        (WorkspaceFileWriteRequest, ["data", "max_bytes", "overwrite", "relative_path"]),
        (WorkspaceFileWriteResult, ["bytes_written", "duration_ms", "overwritten", "path"]),
        (
            CommandResult,
            [
                "argv", "duration_ms", "error", "exit_code", "status",
                "stderr", "stderr_byte_count", "stderr_captured_byte_count", "stderr_truncated",
                "stderr_byte_count_complete",
                "stdout", "stdout_byte_count", "stdout_captured_byte_count", "stdout_truncated",
                "stdout_byte_count_complete",
                "timed_out",
            ],
        ),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else None,
)
def test_fields_in_declaration_order(record, fields):
    assert issubclass(record, pydantic.BaseModel)
    assert list(record.model_fields) == fields


# (status, stdout, error) -> (text, exit_code)
CREATE_CASES = [
    (ExecutionStatus.ERROR, "partial output", "", "partial output", 1),
    (ExecutionStatus.SUCCESS, "out", "err", "err", 0),
    (ExecutionStatus.TIMEOUT, "", "", "", 1),
    (ExecutionStatus.SUCCESS, "out", "", "out", 0),
    (ExecutionStatus.ERROR, "out", "Traceback", "Traceback", 1),
]


@pytest.mark.parametrize(("status", "stdout", "error", "text", "exit_code"), CREATE_CASES)
def test_create_derives_text_and_exit_code(status, stdout, error, text, exit_code):
    result = ExecutionResult.create(status, "print(1)", stdout=stdout, error=error)
    assert (result.text, result.exit_code, result.error, result.stdout) == (text, exit_code, error, stdout)
    assert result.status is status and result.code == "print(1)"
    assert result.stderr == "" and result.duration_ms is None


def test_create_takes_every_parameter_by_position_and_returns_the_subclass():
    class Tagged(ExecutionResult):
        pass

    result = Tagged.create(ExecutionStatus.ERROR, "c", "o", "e", "boom", 12)
    assert type(result) is Tagged
    assert result.model_dump() == {
        "status": ExecutionStatus.ERROR, "code": "c", "stdout": "o", "stderr": "e",
        "text": "boom", "error": "boom", "exit_code": 1, "duration_ms": 12,
    }


def test_create_passes_on_validation_errors():
    with pytest.raises(pydantic.ValidationError):
        ExecutionResult.create(ExecutionStatus.ERROR, "c", error=object())
    with pytest.raises(ValueError):
        ExecutionResult.create("bogus", "c")


def test_direct_execution_result_defaults():
    result = ExecutionResult(status=ExecutionStatus.SUCCESS)
    assert result.model_dump() == {
        "status": ExecutionStatus.SUCCESS, "code": "", "stdout": "", "stderr": "",
        "text": "", "error": "", "exit_code": 0, "duration_ms": None,
    }


def test_sandbox_file_from_bytes():
    class Upload(SandboxFile):
        pass

    file = Upload.from_bytes(b"\x00data", "tools/x.py")
    assert type(file) is Upload
    assert (file.filename, file.data) == ("tools/x.py", b"\x00data")
    assert SandboxFile.from_bytes(filename="a", data=b"b").filename == "a"
    file.filename = "renamed"  # mutable
    assert file.filename == "renamed"
    assert set(SandboxFile(filename="a", data=b"", mime="text/plain").model_dump()) == {"filename", "data"}


@pytest.mark.parametrize("max_bytes", [0, -1, "many"])
def test_write_request_rejects_non_positive_max_bytes(max_bytes):
    with pytest.raises(pydantic.ValidationError):
        WorkspaceFileWriteRequest(data=b"x", max_bytes=max_bytes, relative_path="a")


@pytest.mark.parametrize(
    "record",
    [
        WorkspaceFileWriteRequest(data=b"x", max_bytes=1, relative_path="a/b"),
        WorkspaceFileWriteResult(bytes_written=1, overwritten=False, path="a/b"),
        CommandResult(argv=["ls"], status=ExecutionStatus.SUCCESS, **COUNTS),
    ],
    ids=lambda r: type(r).__name__,
)
def test_frozen_records_refuse_assignment(record):
    before = record.model_dump()
    field = next(iter(type(record).model_fields))
    with pytest.raises(pydantic.ValidationError):
        setattr(record, field, getattr(record, field))
    assert record.model_dump() == before


def test_write_request_and_result_defaults():
    request = WorkspaceFileWriteRequest(data=b"x", max_bytes=1, relative_path="a")
    assert request.overwrite is False
    assert WorkspaceFileWriteResult(bytes_written=0, overwritten=True, path="p").duration_ms is None


@pytest.mark.parametrize("missing", ["argv", "status", *COUNTS])
def test_command_result_requires_every_count_and_flag(missing):
    fields = {"argv": ["ls"], "status": ExecutionStatus.SUCCESS, **COUNTS}
    del fields[missing]
    with pytest.raises(pydantic.ValidationError) as raised:
        CommandResult(**fields)
    assert [e["loc"] for e in raised.value.errors()] == [(missing,)]


def test_command_result_defaults_and_argv_tuple():
    result = CommandResult(argv=["python", "-c", "print(1)"], status=ExecutionStatus.TIMEOUT, **COUNTS)
    assert result.argv == ("python", "-c", "print(1)")
    assert result.stdout_byte_count_complete is True and result.stderr_byte_count_complete is True
    assert result.timed_out is False
    assert result.exit_code is None and result.duration_ms is None
    assert (result.error, result.stdout, result.stderr) == ("", "", "")
