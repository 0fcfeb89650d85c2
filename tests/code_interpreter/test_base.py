"""CodeInterpreterSandbox: construction, the abstract contract and the package-install flow."""

import logging

import pytest
from code_channel_fakes import ScriptedSandbox, success

from vorn_sandbox.code_interpreter import CodeInterpreterSandbox, SandboxExecutionError, SandboxNotInitializedError
from vorn_sandbox.constants import Language
from vorn_sandbox.models import ExecutionResult, ExecutionStatus
from vorn_sandbox.utils import get_install_code

LOGGER = "vorn_sandbox.code_interpreter.base"


def test_defaults_and_stored_arguments():
    default = ScriptedSandbox()
    assert default.language is Language.PYTHON and default.additional_packages == []
    packages = ["numpy"]
    given = ScriptedSandbox("javascript", packages, anything="ignored")
    assert given.language == "javascript" and given.additional_packages is packages
    assert vars(given).keys() >= {"language", "additional_packages"}


@pytest.mark.parametrize("packages", [None, []])
def test_missing_packages_become_a_fresh_empty_list(packages):
    first, second = ScriptedSandbox(additional_packages=packages), ScriptedSandbox(additional_packages=packages)
    assert first.additional_packages == [] and first.additional_packages is not second.additional_packages
    assert first.additional_packages is not packages


def test_every_abstract_member_must_be_implemented():
    assert CodeInterpreterSandbox.__abstractmethods__ == {
        "terminate", "download_file", "execute_code", "execute_command", "set_timeout", "sandbox_id"}

    class NoSetTimeout(ScriptedSandbox):
        set_timeout = CodeInterpreterSandbox.set_timeout

    with pytest.raises(TypeError, match="abstract method 'set_timeout'"):
        NoSetTimeout()


async def test_base_bodies_raise_not_implemented_without_text():
    sandbox = ScriptedSandbox()
    calls = [
        CodeInterpreterSandbox.execute_code(sandbox, "1"),
        CodeInterpreterSandbox.execute_command(sandbox, "ls", env=None, timeout=None),
        CodeInterpreterSandbox.set_timeout(sandbox, 5),
    ]
    for pending in calls:
        with pytest.raises(NotImplementedError) as caught:
            await pending
        assert str(caught.value) == ""
    with pytest.raises(NotImplementedError):
        CodeInterpreterSandbox.sandbox_id.fget(sandbox)


def test_reset_transport_does_nothing():
    sandbox = ScriptedSandbox(additional_packages=["x"])
    before = dict(vars(sandbox))
    assert sandbox.reset_transport() is None
    assert vars(sandbox) == before


SKIP_HEAD = "Skipping automatic Python setup for language 'javascript': `additional_packages` installs cover Python (pip) only. "
SKIP_TAIL = "The sandbox still executes 'javascript' normally — install packages yourself via `execute_command(...)`."


@pytest.mark.parametrize("packages, dropped", [
    (None, ""),
    (["lodash", "it's"], "['lodash', \"it's\"] was NOT installed. "),
])
async def test_language_without_installer_warns_once_and_installs_nothing(caplog, packages, dropped):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    sandbox = ScriptedSandbox("javascript", packages)
    assert await sandbox._setup_python_channels() is None
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.levelname, r.getMessage()) for r in records] == [("WARNING", SKIP_HEAD + dropped + SKIP_TAIL)]
    assert sandbox.calls == []


@pytest.mark.parametrize("language", [Language.PYTHON, "PYTHON", "python3.9", "Py"])
async def test_python_languages_install_through_execute_code_with_the_install_limit(caplog, language):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    packages = ["numpy[extra]", "pandas>=2.0"]
    sandbox = ScriptedSandbox(language, packages, script=[success()])
    await sandbox._setup_python_channels()
    assert sandbox.calls == [((get_install_code(language, packages),), {"timeout": 300})]
    assert not [r for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("language", ["python", "javascript"])
async def test_nothing_to_install_runs_nothing(language):
    sandbox = ScriptedSandbox(language)
    await sandbox._install_additional_packages()
    assert sandbox.calls == []


async def test_direct_install_for_a_language_without_installer_raises_the_generator_error():
    sandbox = ScriptedSandbox("javascript", ["lodash"])
    with pytest.raises(ValueError, match="cannot install packages for language 'javascript'"):
        await sandbox._install_additional_packages()
    assert sandbox.calls == []


@pytest.mark.parametrize("result, detail", [
    (ExecutionResult.create(ExecutionStatus.ERROR, "c", stderr="noise", error="RuntimeError: no pip"),
     "RuntimeError: no pip"),
    (ExecutionResult.create(ExecutionStatus.ERROR, "c", stderr="pip failed"), "pip failed"),
    (ExecutionResult.create(ExecutionStatus.TIMEOUT, "c"), "timeout (exit code 1)"),
    (ExecutionResult(status=ExecutionStatus.ERROR, exit_code=7), "error (exit code 7)"),
])
async def test_failed_install_raises_a_stage_attributed_error(result, detail):
    sandbox = ScriptedSandbox(additional_packages=["numpy", "pandas"], script=[result])
    with pytest.raises(SandboxExecutionError) as caught:
        await sandbox._setup_python_channels()
    error = caught.value
    assert str(error) == "Failed to install additional packages ['numpy', 'pandas']: " + detail
    assert error.stage == "package_install" and error.__cause__ is None and error.transient is False
    assert len(sandbox.calls) == 1


async def test_success_with_standard_error_is_a_success():
    sandbox = ScriptedSandbox(additional_packages=["numpy"],
                              script=[ExecutionResult.create(ExecutionStatus.SUCCESS, "c", stderr="WARNING: pip")])
    await sandbox._install_additional_packages()


async def test_execute_code_errors_propagate_unwrapped():
    missing = SandboxNotInitializedError()
    sandbox = ScriptedSandbox(additional_packages=["numpy"], script=[missing])
    with pytest.raises(SandboxNotInitializedError) as caught:
        await sandbox._setup_python_channels()
    assert caught.value is missing


@pytest.mark.parametrize("value", ["numpy", b"numpy", bytearray(b"numpy")])
def test_a_single_package_string_is_refused(value):
    message = rf"must be a list of requirement strings \(for example \['numpy', 'pandas>=2'\]\), not {type(value).__name__}$"
    with pytest.raises(TypeError, match="^additional_packages " + message):
        ScriptedSandbox(additional_packages=value)
    with pytest.raises(TypeError, match="^packages " + message):
        get_install_code("python", value)
