"""openat2 beneath a root, the Landlock policy and the command helper program."""

import ast
import json
import os
import socket
import subprocess
import sys
import tempfile
import types

import pytest

from primitive_runner_harness import FILE_NAME, Runner, interpreters, run_with_runner, runner_source

POLICY_ERROR = "openat2/platform-policy requirement unavailable"
ABI_REFUSAL = "platform cannot safely confine workspace writes (Landlock ABI 3 required)"
PATHS_REFUSAL = "platform cannot safely confine workspace paths"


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
    monkeypatch.setattr(os, "uname", lambda: types.SimpleNamespace(machine=machine))

    if numbers is None:
        with pytest.raises(ValueError, match="^" + PATHS_REFUSAL + "$") as caught:
            runner._syscall_numbers()
        assert isinstance(caught.value.__cause__, KeyError)
    else:
        assert runner._syscall_numbers() == numbers


def test_refusals_off_linux_touch_nothing(runner, monkeypatch):
    runner._load_section("landlock")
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
import errno, fcntl, json, os, socket, stat, subprocess, termios
workspace, outside, abi, parent, listener = sys.argv[2:7]
runner["_load_section"]("landlock")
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
results["signal outside"] = attempt(lambda: os.kill(int(parent), 0))
results["abstract socket outside"] = attempt(
    lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).connect("\\0" + listener))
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
    "signal outside": "EPERM",
    "abstract socket outside": "EPERM",
}
# Before scoping exists, signals and abstract sockets reach outside the domain.
UNSCOPED = {"signal outside": "ok", "abstract socket outside": "ok"}
# Nothing installed: every access goes through (a terminal ioctl on the null device fails anywhere).
REFUSED = dict(
    CONFINED,
    **{
        "signal outside": "ok",
        "abstract socket outside": "ok",
        "install": "ValueError: " + ABI_REFUSAL,
        "create outside": "ok",
        "truncate outside": "ok",
        "mknod inside": "ok",
        "device ioctl": "ENOTTY",
        "child writes outside": False,
    }
)


@pytest.mark.parametrize(
    "abi, expected",
    [
        ("real", CONFINED),
        ("6", CONFINED),
        ("5", dict(CONFINED, **UNSCOPED)),
        # Before device ioctls are handled, they stay allowed.
        ("4", dict(CONFINED, **dict(UNSCOPED, **{"device ioctl": "ENOTTY"}))),
        ("3", dict(CONFINED, **dict(UNSCOPED, **{"device ioctl": "ENOTTY"}))),
        ("2", REFUSED),
        # A probe that fails (int() of this text raises ValueError) refuses too.
        ("unknown", REFUSED),
    ],
)
def test_landlock_policy_in_a_child(runner, workspace, outside, abi, expected):
    if abi in ("real", "6") and runner._landlock_abi() < 6:
        if abi == "6":
            pytest.skip("the kernel cannot scope a Landlock domain")
        expected = dict(expected, **UNSCOPED)
    (workspace / "existing").write_bytes(b"data")
    name = "vorn-sandbox-test-%d" % os.getpid()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind("\0" + name)
        listener.listen(1)

        completed = run_with_runner(
            LANDLOCK_PROBE, str(workspace), str(outside), abi, str(os.getpid()), name
        )

    assert completed.returncode == 0, completed.stderr.decode()
    assert json.loads(completed.stdout) == expected
    if expected is not REFUSED:
        assert (outside / "canary").read_bytes() == b"canary"
        assert sorted(os.listdir(str(outside))) == ["canary"]




def run_helper(runner, workspace, cwd, argv, environment, *, abandoned=False):
    """Run the command helper as the runner does; return (exit code reported, stdout, stderr)."""
    runner._load_section("command")
    root = os.open(str(workspace), os.O_RDONLY | os.O_DIRECTORY)
    control, helper_end = socket.socketpair()
    try:
        with tempfile.TemporaryFile() as records:
            records.write(runner._command_records(cwd, argv, environment))
            records.flush()
            records.seek(0)
            descriptors = (root, records.fileno(), helper_end.fileno())
            variables = ("VORN_SANDBOX_ROOT_FD", "VORN_SANDBOX_COMMAND_FD", "VORN_SANDBOX_CONTROL_FD")
            if abandoned:
                control.close()
            process = subprocess.Popen(
                [sys.executable, "-I", "-S", "-c", runner._command_helper_source()],
                env={name: str(fd) for name, fd in zip(variables, descriptors)},
                pass_fds=descriptors,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                start_new_session=True,
            )
        helper_end.close()
        # The helper reports when the command has exited and ends once told to.
        report = b""
        if not abandoned:
            control.settimeout(30)
            report = control.recv(64)
        control.close()
        out, err = process.communicate(timeout=30)
        assert process.returncode == 0
        return (int(report) if report else None), out, err
    finally:
        control.close()
        os.close(root)


def test_helper_runs_the_target_with_exactly_its_environment(runner, workspace):
    (workspace / "sub").mkdir()
    argv = ["sh", "-c", 'pwd; env; echo "$0"; exit 3', "zero"]

    code, out, err = run_helper(runner, workspace, "sub", argv, {"ONLY": "this"})

    assert code == 3, err
    lines = out.decode().splitlines()
    assert lines[0] == str(workspace / "sub")
    assert [line for line in lines[1:-1] if not line.startswith("PWD=")] == ["ONLY=this"]
    assert lines[-1] == "zero"


def test_helper_with_an_empty_environment_searches_the_default_path(runner, workspace):
    assert run_helper(runner, workspace, ".", ["env"], {}) == (0, b"", b"")


def test_arguments_and_environment_stay_data(runner, workspace):
    odd = ["", "a\nb", "it's \"here\"\\", '"); import os; os.system("touch pwned"); ("', "=", "\udcff"]
    environment = {"EQUALS": "a=b=c", "LINES": "one\ntwo", "EMPTY": "", "ODD": "\udcfe"}
    script = 'printf "%s\\0" "$@"; printf "%s\\0" "$EQUALS" "$LINES" "$EMPTY" "$ODD"'

    code, out, err = run_helper(runner, workspace, ".", ["sh", "-c", script, "sh"] + odd, environment)

    assert code == 0, err
    expected = odd + ["a=b=c", "one\ntwo", "", "\udcfe"]
    assert out.split(b"\0")[:-1] == [os.fsencode(value) for value in expected]
    assert os.listdir(str(workspace)) == []


def test_a_helper_whose_launch_was_abandoned_starts_nothing(runner, workspace):
    argv = ["sh", "-c", "echo ran > marker"]

    code, _out, _err = run_helper(runner, workspace, ".", argv, {}, abandoned=True)

    assert code is None
    assert os.listdir(str(workspace)) == []


def faulty_runner(old, new):
    """A runner whose own text carries a fault, to show that its helpers run that text."""
    source = runner_source()
    assert old in source
    return Runner(source.replace(old, new))


@pytest.mark.parametrize(
    "cwd, fault, message",
    [
        ("..", None, "OSError: [Errno 18]"),
        ("link", None, "OSError: [Errno 40]"),
        ("missing", None, "FileNotFoundError"),
        (".", ('    "x86_64":', '    "elsewhere":'), "ValueError: " + PATHS_REFUSAL),
        (".", ("_LANDLOCK_MIN_ABI = 3", "_LANDLOCK_MIN_ABI = 99"), "ValueError: " + ABI_REFUSAL),
        (".", ("(437, 444", "(100437, 444"), "ValueError: " + POLICY_ERROR),
    ],
)
def test_helper_stops_before_the_target_runs(runner, workspace, outside, cwd, fault, message):
    os.symlink(str(outside), str(workspace / "link"))
    if fault is not None:
        runner = faulty_runner(*fault)

    code, _out, err = run_helper(runner, workspace, cwd, ["sh", "-c", "echo ran > marker"], {})

    assert code == 1
    assert message in err.decode()
    assert not (workspace / "marker").exists()


def test_the_file_write_helper_runs_the_runner_s_own_policy(workspace):
    runner = faulty_runner("_LANDLOCK_MIN_ABI = 3", "_LANDLOCK_MIN_ABI = 99")
    request = {"version": 1, "operation": "file_write", "path": "f", "data_b64": "", "max_bytes": 1,
               "overwrite": False, "workspace_root": str(workspace)}

    assert runner.run_primitive(request)["error"] == "ValueError: " + ABI_REFUSAL
    assert os.listdir(str(workspace)) == []


# Each costs milliseconds at every start; `os` alone is the cost of `posix` and a few files.
HEAVY_MODULES = {"os", "ctypes", "json", "re", "platform", "subprocess", "threading", "pathlib", "base64"}


@pytest.mark.parametrize(
    "section, helper",
    [("command", "_command_helper_source"), ("restricted file write", "_file_write_helper_source")],
)
def test_helpers_start_lean(runner, section, helper):
    runner._load_section(section)
    source = runner.namespace[helper]()
    entry = source.rsplit("\n", 2)[-2]
    report = "import sys\nprint(' '.join(sorted(sys.modules)))\n"
    lean = source[: -len(entry) - 1] + report

    completed = subprocess.run([sys.executable, "-I", "-S", "-c", lean], stdout=subprocess.PIPE, check=True)

    assert HEAVY_MODULES.isdisjoint(completed.stdout.decode().split())
    assert "def run_primitive" not in source
    # The program travels as one argument, which the kernel limits to 128 KiB.
    assert len(source.encode()) < 64 << 10


HELPER_SECTIONS = ("shared", "landlock", "file write", "command helper")
# Prints, for each module named in argv[1], the names of the list that it lacks.
MISSING_NAMES = """
import json, sys
wanted = json.loads(sys.argv[1])
print(json.dumps({module: [name for name in names if not hasattr(__import__(module), name)]
                  for module, names in wanted.items()}))
"""


def stand_in_attributes(runner) -> dict:
    """Each module that the helper prologue binds under another module's name, with
    the attributes that the helper sections take from it under that name."""
    stand_ins = {}
    for node in ast.parse(runner._HELPER_PROLOGUE).body:
        if isinstance(node, ast.Import):
            stand_ins.update((alias.asname, alias.name) for alias in node.names if alias.asname)
    used = {module: set() for module in stand_ins.values()}
    for name in HELPER_SECTIONS:
        for node in ast.walk(ast.parse(runner._helper_section(runner_source(), name))):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in stand_ins:
                used[stand_ins[node.value.id]].add(node.attr)
    return used


@pytest.mark.parametrize("python", interpreters())
def test_helpers_take_only_what_their_stand_in_modules_hold(runner, python):
    used = stand_in_attributes(runner)
    assert set(used) == {"posix", "_stat"} and {"O_PATH", "waitid"} <= used["posix"] and used["_stat"]

    wanted = json.dumps({module: sorted(names) for module, names in used.items()})
    completed = subprocess.run([python, "-I", "-S", "-c", MISSING_NAMES, wanted], stdout=subprocess.PIPE, check=True)

    assert json.loads(completed.stdout.decode()) == {"posix": [], "_stat": []}


def test_loading_the_runner_compiles_none_of_its_sections(runner):
    source = runner_source()
    sections = ("landlock", "file write", "command helper", "restricted file write", "command", "command outcome")
    held = set()
    for name in sections:
        tree = ast.parse(runner._helper_section(source, name))
        held |= {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    compiled, pending = set(), [compile(source, FILE_NAME, "exec")]
    while pending:
        code = pending.pop()
        compiled.add(code.co_name)
        pending.extend(value for value in code.co_consts if isinstance(value, types.CodeType))

    assert {"_install_landlock", "_run_file_write", "_command_helper_main", "run_command"} <= held
    # What a helper or one operation alone runs is compiled when it runs, and written once.
    assert not held & compiled
