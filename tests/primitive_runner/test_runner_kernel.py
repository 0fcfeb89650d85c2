"""openat2 beneath a root, the Landlock policy and the command helper program."""

import ast
import json
import os
import platform
import subprocess
import sys
import tempfile

import pytest

from primitive_runner_harness import run_with_runner

POLICY_ERROR = "openat2/platform-policy requirement unavailable"
ABI_REFUSAL = "platform cannot safely confine workspace writes (Landlock ABI 3 required)"


@pytest.mark.parametrize(
    "machine, numbers",
    [
        ("x86_64", (437, 444, 445, 446, 316)),
        ("aarch64", (437, 444, 445, 446, 276)),
        ("riscv64", (437, 444, 445, 446, 276)),
        ("armv7l", None),
        ("i686", None),
    ],
)
def test_syscall_numbers_by_machine(runner, monkeypatch, machine, numbers):
    monkeypatch.setattr(platform, "machine", lambda: machine)

    if numbers is None:
        with pytest.raises(ValueError, match="^platform cannot safely confine workspace paths$") as caught:
            runner._syscall_numbers()
        assert isinstance(caught.value.__cause__, KeyError)
    else:
        assert runner._syscall_numbers() == numbers


def test_refusals_off_linux_touch_nothing(runner, monkeypatch):
    monkeypatch.setitem(runner.namespace, "_is_linux", lambda: False)

    # An invalid descriptor: any system call would fail with EBADF instead.
    with pytest.raises(ValueError, match="^" + POLICY_ERROR + "$"):
        runner._open_beneath(-1, "x", os.O_RDONLY)
    with pytest.raises(ValueError, match="^platform cannot safely confine workspace writes$"):
        runner._landlock_abi()
    with pytest.raises(ValueError, match="^platform cannot safely confine workspace writes$"):
        runner._install_landlock(-1)


@pytest.fixture
def tree(workspace, outside):
    (workspace / "d").mkdir()
    (workspace / "f").write_bytes(b"inside")
    os.symlink(str(outside), str(workspace / "link"))
    os.symlink("d", str(workspace / "inner-link"))
    fd = os.open(str(workspace), os.O_RDONLY | os.O_DIRECTORY)
    yield fd
    os.close(fd)


@pytest.mark.parametrize(
    "path, flags, error",
    [
        ("link/canary", os.O_RDONLY, OSError),
        ("inner-link", os.O_RDONLY | os.O_DIRECTORY, OSError),
        ("../outside/canary", os.O_RDONLY, OSError),
        ("/etc/passwd", os.O_RDONLY, OSError),
        ("f", os.O_WRONLY | os.O_CREAT | os.O_EXCL, FileExistsError),
        ("missing", os.O_RDONLY, FileNotFoundError),
    ],
)
def test_open_beneath_refusals_keep_their_errno(runner, tree, path, flags, error):
    expected_errno = {"link/canary": 40, "inner-link": 40, "../outside/canary": 18, "/etc/passwd": 18}

    with pytest.raises(error) as caught:
        runner._open_beneath(tree, path, flags, 0o600 if flags & os.O_CREAT else 0)

    if path in expected_errno:
        assert caught.value.errno == expected_errno[path]


@pytest.mark.parametrize("path, inode_of", [(".", ""), ("d", "d"), ("d/../f", "f")])
def test_open_beneath_opens_inside(runner, tree, workspace, path, inode_of):
    fd = runner._open_beneath(tree, path, os.O_RDONLY)
    try:
        assert os.fstat(fd).st_ino == os.stat(str(workspace / inode_of)).st_ino
    finally:
        os.close(fd)


def test_missing_openat2_is_a_policy_failure(runner, tree, monkeypatch):
    # An unknown system-call number makes the kernel answer ENOSYS.
    monkeypatch.setitem(runner.namespace, "_syscall_numbers", lambda: (100437, 100444, 445, 446, 316))

    with pytest.raises(ValueError, match="^" + POLICY_ERROR + "$"):
        runner._open_beneath(tree, ".", os.O_RDONLY)
    with pytest.raises(ValueError, match="^platform cannot safely confine workspace writes$") as caught:
        runner._landlock_abi()
    assert isinstance(caught.value.__cause__, OSError)


def test_landlock_abi_probe_installs_nothing(runner, tmp_path):
    assert runner._landlock_abi() >= 3
    (tmp_path / "still-writable").write_bytes(b"")


LANDLOCK_PROBE = """
import errno, fcntl, json, os, stat, subprocess, termios
workspace, outside, abi = sys.argv[2:5]
if abi != "real":
    runner["_landlock_abi"] = lambda: int(abi)

def attempt(action):
    try:
        action()
        return "ok"
    except OSError as exc:
        return errno.errorcode[exc.errno]
    except ValueError as exc:
        return "ValueError: " + str(exc)

inside = lambda name: os.path.join(workspace, name)
root = os.open(workspace, os.O_RDONLY | os.O_DIRECTORY)
results = {"install": attempt(lambda: runner["_install_landlock"](root))}
results["create inside"] = attempt(lambda: open(inside("new"), "w").close())
results["truncate inside"] = attempt(lambda: os.truncate(inside("existing"), 0))
results["remove inside"] = attempt(lambda: os.unlink(inside("existing")))
results["create outside"] = attempt(lambda: open(os.path.join(outside, "new"), "w").close())
results["truncate outside"] = attempt(lambda: os.truncate(os.path.join(outside, "canary"), 0))
results["read outside"] = attempt(lambda: open(os.path.join(outside, "canary")).read())
results["mknod inside"] = attempt(
    lambda: os.mknod(inside("null"), stat.S_IFCHR | 0o600, os.makedev(1, 3)))
results["discard into null device"] = attempt(lambda: open("/dev/null", "w").write("x"))
results["device ioctl"] = attempt(
    lambda: fcntl.ioctl(os.open("/dev/null", os.O_RDONLY), termios.TCGETS, bytes(64)))
child = subprocess.run(["/bin/sh", "-c", 'echo x > "$1"', "sh", os.path.join(outside, "child")],
                       stderr=subprocess.DEVNULL)
results["child writes outside"] = child.returncode != 0
print(json.dumps(results))
"""

CONFINED = {
    "install": "ok",
    "create inside": "ok",
    "truncate inside": "ok",
    "remove inside": "ok",
    "create outside": "EACCES",
    "truncate outside": "EACCES",
    "read outside": "ok",
    "mknod inside": "EACCES",
    "discard into null device": "ok",
    "device ioctl": "EACCES",
    "child writes outside": True,
}


@pytest.mark.parametrize(
    "abi, expected",
    [
        ("real", CONFINED),
        # Before device ioctls are handled, they stay allowed.
        ("4", dict(CONFINED, **{"device ioctl": "ENOTTY"})),
        ("3", dict(CONFINED, **{"device ioctl": "ENOTTY"})),
        (
            "2",
            dict(
                CONFINED,
                **{
                    "install": "ValueError: " + ABI_REFUSAL,
                    "create outside": "ok",
                    "truncate outside": "ok",
                    "mknod inside": "ok",
                    "device ioctl": "ENOTTY",
                    "child writes outside": False,
                }
            ),
        ),
    ],
)
def test_landlock_policy_in_a_child(workspace, outside, abi, expected):
    (workspace / "existing").write_bytes(b"data")

    completed = run_with_runner(LANDLOCK_PROBE, str(workspace), str(outside), abi)

    assert completed.returncode == 0, completed.stderr.decode()
    assert json.loads(completed.stdout) == expected
    if abi != "2":
        assert (outside / "canary").read_bytes() == b"canary"
        assert sorted(os.listdir(str(outside))) == ["canary"]


def helper_literals(source):
    """The working directory and exec arguments that the helper program holds."""
    calls = [node for node in ast.walk(ast.parse(source)) if isinstance(node, ast.Call)]
    opens = [c for c in calls if getattr(c.func, "id", None) == "open_beneath"]
    cwd = [c for c in opens if isinstance(c.args[0], ast.Constant)]
    execs = [c for c in calls if getattr(c.func, "attr", None) == "execvpe"]
    program, argv = (ast.literal_eval(arg) for arg in execs[0].args[:2])
    return ast.literal_eval(cwd[0].args[0]), program, argv


@pytest.mark.parametrize(
    "cwd, argv",
    [
        ("a/b", ["echo", "x"]),
        ("it's \"here\"\\", ["pr'og\"", "a\nb", "\\", "'''", '"""']),
        ('"); import os; os.system("touch pwned"); ("', ['"); os.system("x"); ("', "\udcff"]),
    ],
)
def test_helper_source_keeps_values_as_literals(runner, cwd, argv):
    source = runner._command_helper_source(cwd, argv)

    assert helper_literals(source) == (cwd, argv[0], argv)
    assert source.endswith(", target_env)\n")


def test_helper_source_needs_a_program(runner):
    with pytest.raises(IndexError):
        runner._command_helper_source(".", [])


def run_helper(source, workspace, environment):
    """Run a command helper program with the descriptors it expects."""
    root = os.open(str(workspace), os.O_RDONLY | os.O_DIRECTORY)
    with tempfile.TemporaryFile() as env_file:
        env_file.write(environment.encode("utf-8"))
        env_file.flush()
        env_file.seek(0)
        try:
            return subprocess.run(
                [sys.executable, "-I", "-S", "-c", source],
                env={"VORN_SANDBOX_ROOT_FD": str(root), "VORN_SANDBOX_ENV_FD": str(env_file.fileno())},
                pass_fds=(root, env_file.fileno()),
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                timeout=30,
            )
        finally:
            os.close(root)


def test_helper_runs_the_target_with_exactly_its_environment(runner, workspace):
    (workspace / "sub").mkdir()
    source = runner._command_helper_source("sub", ["sh", "-c", 'pwd; env; echo "$0"', "zero"])

    completed = run_helper(source, workspace, json.dumps({"ONLY": "this"}))

    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.decode().splitlines()
    assert lines[0] == str(workspace / "sub")
    assert [line for line in lines[1:-1] if not line.startswith("PWD=")] == ["ONLY=this"]
    assert lines[-1] == "zero"


def test_helper_with_an_empty_environment_searches_the_default_path(runner, workspace):
    completed = run_helper(runner._command_helper_source(".", ["env"]), workspace, "{}")

    assert (completed.returncode, completed.stdout) == (0, b"")


def substitute(old, new):
    return lambda source: source.replace(old, new)


@pytest.mark.parametrize(
    "cwd, environment, fault, message",
    [
        (".", '{"A": 1}', None, "RuntimeError: target environment must be a string mapping"),
        (".", '["A"]', None, "RuntimeError: target environment must be a string mapping"),
        ("..", "{}", None, "OSError: [Errno 18]"),
        ("link", "{}", None, "OSError: [Errno 40]"),
        ("missing", "{}", None, "FileNotFoundError"),
        (
            ".",
            "{}",
            substitute(repr(platform.machine()) + ":", "'elsewhere':"),
            "unsupported Linux syscall ABI",
        ),
        (".", "{}", substitute("MIN_ABI = 3", "MIN_ABI = 99"), "RuntimeError: " + ABI_REFUSAL),
        (".", "{}", substitute("(437,", "(100437,"), "RuntimeError: " + POLICY_ERROR),
    ],
)
def test_helper_stops_before_the_target_runs(runner, workspace, outside, cwd, environment, fault, message):
    os.symlink(str(outside), str(workspace / "link"))
    source = runner._command_helper_source(cwd, ["sh", "-c", "echo ran > marker"])
    if fault is not None:
        faulty = fault(source)
        assert faulty != source
        source = faulty

    completed = run_helper(source, workspace, environment)

    assert completed.returncode == 1
    assert message in completed.stderr.decode()
    assert not (workspace / "marker").exists()
