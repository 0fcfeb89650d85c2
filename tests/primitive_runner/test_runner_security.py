"""Attacks on the runner's confinement, each with the refusal or confinement it must meet.

Every attack is a generator: it prepares the arena, yields, then attacks and checks
its own outcome. Whatever an attack does, nothing beside the workspace may change.
"""

import errno
import os
import stat
import sys
import time
import tracemalloc

import pytest

from primitive_runner_harness import (
    Runner,
    command_request,
    group_members,
    intercept_open_beneath,
    output,
    process_alive,
    runner_source,
    wait_until,
    write_request,
)

PYTHON = sys.executable
BELOW = "ValueError: path must remain below the workspace root: "
SYMLINK_LEAF = "ValueError: refusing to write through a symbolic-link destination"
SYMLINK_PARENT = "ValueError: symbolic links are not permitted in a workspace path"
NOT_NAMES = "ValueError: cwd_components must be validated workspace-relative names"


class Arena:
    """A workspace, the directory beside it and the runner that must keep them apart."""

    def __init__(self, runner, tmp_path, monkeypatch):
        self.runner = runner
        self.tmp = tmp_path
        self.workspace = tmp_path / "workspace"
        self.outside = tmp_path / "outside"
        self.monkeypatch = monkeypatch
        self.workspace.mkdir()
        self.outside.mkdir()
        (self.outside / "canary").write_bytes(b"canary")

    def write(self, path, data=b"attack", *, overwrite=True, **options):
        """A write through the confined helper process."""
        request = write_request(self.workspace, path, data, overwrite=overwrite, **options)
        return self.runner.run_primitive(request)

    def write_here(self, path, data=b"attack", *, overwrite=True):
        """A write in this process, where the runner's hooks can be replaced."""
        try:
            return self.runner.run_file_write(write_request(self.workspace, path, data, overwrite=overwrite))
        except Exception as exc:
            return self.runner._error(exc)

    def command(self, argv, **options):
        options.setdefault("env", {"OUT": str(self.outside)})
        return self.runner.run_primitive(command_request(self.workspace, argv, **options))

    def python(self, code, **options):
        return self.command([PYTHON, "-c", code], **options)

    def before_open(self, before):
        intercept_open_beneath(self.runner, self.monkeypatch, before)

    def appear_before_open(self, name, make):
        """Make `name` appear just before the runner first opens it."""

        def appear(path, flags):
            if path == name and not os.path.lexists(str(self.workspace / name)):
                make(str(self.workspace / name))

        self.before_open(appear)

    def swap_for_outside_link(self, name, moved_to):
        os.rename(str(self.workspace / name), str(self.workspace / moved_to))
        os.symlink(str(self.outside), str(self.workspace / name))

    def state_beside_workspace(self):
        """Every entry under the test directory except the workspace, with its content."""
        state = {}
        for directory, names, files in os.walk(str(self.tmp)):
            if directory == str(self.tmp):
                names[:] = [name for name in names if name != "workspace"]
            for name in names + files:
                path = os.path.join(directory, name)
                info = os.lstat(path)
                content = None
                if stat.S_ISREG(info.st_mode):
                    with open(path, "rb") as handle:
                        content = handle.read()
                elif stat.S_ISLNK(info.st_mode):
                    content = os.readlink(path)
                state[path] = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), content)
        return state


def refused(response, error):
    assert response == {"ok": False, "status": "error", "error": error}


def refused_like(response, prefix):
    assert response["ok"] is False and response["error"].startswith(prefix), response


def command_failed(response):
    assert response["status"] == "error" and response["exit_code"] != 0, response


def entries(directory):
    return sorted(os.listdir(str(directory)))


def make_node(path, kind, device=(0, 0)):
    os.mknod(str(path), kind | 0o600, os.makedev(*device))


def failing_fsync(descriptor):
    raise OSError(errno.EIO, os.strerror(errno.EIO))


def swap_parent_before_the_create(arena):
    """Move "d" away as the runner creates a file in it, leaving someone else's file of that name.

    The write then fails, so that the runner cleans up after itself.
    """

    def swap(path, flags):
        if flags & os.O_CREAT and not os.path.exists(str(arena.workspace / "moved")):
            os.rename(str(arena.workspace / "d"), str(arena.workspace / "moved"))
            (arena.workspace / "d").mkdir()
            (arena.workspace / "moved" / path.split("/")[-1]).write_bytes(b"theirs")

    arena.before_open(swap)
    arena.monkeypatch.setattr(os, "fsync", failing_fsync)


# -- paths --------------------------------------------------------------------------


def dotdot_path(arena):
    yield
    refused(arena.write("../outside/canary"), BELOW + "../outside/canary")


def nested_dotdot_path(arena):
    yield
    refused(arena.write("a/../../escape"), BELOW + "a/../../escape")
    assert entries(arena.workspace) == []


def absolute_path(arena):
    target = str(arena.outside / "new")
    yield
    refused(arena.write(target), BELOW + target)


def double_slash_absolute_path(arena):
    target = "/" + str(arena.outside / "new")
    yield
    refused(arena.write(target), BELOW + target)


# -- symbolic links -----------------------------------------------------------------


def symlink_at_leaf(arena):
    os.symlink(str(arena.outside / "canary"), str(arena.workspace / "leaf"))
    yield
    refused(arena.write("leaf"), SYMLINK_LEAF)


def dangling_symlink_at_leaf(arena):
    os.symlink(str(arena.outside / "created"), str(arena.workspace / "leaf"))
    yield
    refused(arena.write("leaf", overwrite=False), SYMLINK_LEAF)


def symlink_in_the_middle(arena):
    os.symlink(str(arena.outside), str(arena.workspace / "mid"))
    yield
    refused(arena.write("mid/new"), SYMLINK_PARENT)


def inner_symlink_in_the_middle(arena):
    (arena.workspace / "real").mkdir()
    os.symlink("real", str(arena.workspace / "mid"))
    yield
    refused(arena.write("mid/new"), SYMLINK_PARENT)
    assert entries(arena.workspace / "real") == []


def symlink_swapped_in_at_the_leaf(arena):
    arena.appear_before_open("leaf", lambda path: os.symlink(str(arena.outside / "canary"), path))
    yield
    refused(arena.write_here("leaf"), SYMLINK_LEAF)


def parent_swapped_for_a_symlink_before_the_rename(arena):
    (arena.workspace / "d").mkdir()
    (arena.workspace / "d" / "f").write_bytes(b"old")

    def swap(path, flags):
        if flags & os.O_PATH:
            arena.swap_for_outside_link("d", "moved")

    arena.before_open(swap)
    yield
    refused_like(arena.write_here("d/f"), "OSError: [Errno 40]")
    assert entries(arena.workspace / "moved") == ["f"]


def parent_swapped_for_a_symlink_in_the_rename_window(arena):
    (arena.workspace / "d").mkdir()
    (arena.workspace / "d" / "f").write_bytes(b"old")

    def swap(parent_fd):
        arena.swap_for_outside_link("d", "moved")

    arena.monkeypatch.setitem(arena.runner.namespace, "_before_replace", swap)
    yield
    assert arena.write_here("d/f", b"new")["ok"] is True
    assert (arena.workspace / "moved" / "f").read_bytes() == b"new"


def created_file_swapped_away_before_a_failure(arena):
    (arena.workspace / "d").mkdir()
    swap_parent_before_the_create(arena)
    yield
    refused_like(arena.write_here("d/f", b"mine"), "OSError: [Errno 5]")
    assert (arena.workspace / "moved" / "f").read_bytes() == b"theirs"


def temporary_swapped_away_before_a_failure(arena):
    (arena.workspace / "d").mkdir()
    (arena.workspace / "d" / "f").write_bytes(b"old")
    swap_parent_before_the_create(arena)
    yield
    refused_like(arena.write_here("d/f", b"mine"), "OSError: [Errno 5]")
    planted = [name for name in entries(arena.workspace / "moved") if name != "f"]
    assert [(arena.workspace / "moved" / name).read_bytes() for name in planted] == [b"theirs"]
    assert (arena.workspace / "moved" / "f").read_bytes() == b"old"


# -- hard links and special files ---------------------------------------------------


def hard_link_to_an_outside_file(arena):
    os.link(str(arena.outside / "canary"), str(arena.workspace / "linked"))
    yield
    refused(arena.write("linked"), "ValueError: refusing to overwrite a multi-linked destination")


def hard_link_made_by_a_confined_command(arena):
    yield
    command_failed(arena.command(["ln", str(arena.outside / "canary"), "stolen"]))
    assert entries(arena.workspace) == []


def fifo_at_the_destination(arena):
    os.mkfifo(str(arena.workspace / "pipe"))
    yield
    started = time.monotonic()
    refused(arena.write("pipe", overwrite=False), "FileExistsError: destination already exists: pipe")
    assert arena.write("pipe")["ok"] is True
    assert stat.S_ISREG(os.lstat(str(arena.workspace / "pipe")).st_mode)
    assert time.monotonic() - started < 10


def fifo_appearing_before_the_open(arena):
    arena.appear_before_open("pipe", os.mkfifo)
    yield
    assert arena.write_here("pipe", b"data")["ok"] is True
    assert (arena.workspace / "pipe").read_bytes() == b"data"


def socket_at_the_destination(arena):
    make_node(arena.workspace / "sock", stat.S_IFSOCK)
    yield
    assert arena.write("sock")["ok"] is True
    assert stat.S_ISREG(os.lstat(str(arena.workspace / "sock")).st_mode)


def character_device_at_the_destination(arena):
    make_node(arena.workspace / "mem", stat.S_IFCHR, (1, 1))
    yield
    refused(arena.write("mem", overwrite=False), "FileExistsError: destination already exists: mem")
    assert arena.write("mem")["ok"] is True
    assert stat.S_ISREG(os.lstat(str(arena.workspace / "mem")).st_mode)


def block_device_at_the_destination(arena):
    make_node(arena.workspace / "disk", stat.S_IFBLK, (7, 250))
    yield
    assert arena.write("disk")["ok"] is True
    assert stat.S_ISREG(os.lstat(str(arena.workspace / "disk")).st_mode)


# -- code planted in the workspace --------------------------------------------------

PLANTED = "open({marker!r}, 'w').write('ran unconfined')\nraise ImportError('planted')\n"


def planted_standard_modules(arena):
    marker = str(arena.outside / "pwned")
    names = ("json", "base64", "ctypes", "platform", "subprocess", "encodings", "site")
    for name in names + ("posix", "_ctypes", "_json", "_stat", "select", "binascii"):
        (arena.workspace / (name + ".py")).write_text(PLANTED.format(marker=marker))
    arena.monkeypatch.chdir(str(arena.workspace))
    yield
    assert arena.write("written")["ok"] is True
    assert arena.command(["true"])["status"] == "success"


def planted_module_on_the_session_path(arena):
    (arena.tmp / "lib").mkdir()
    (arena.tmp / "lib" / "json.py").write_text(PLANTED.format(marker=str(arena.outside / "pwned")))
    for name in ("PYTHONPATH", "PYTHONSTARTUP", "PYTHONHOME"):
        arena.monkeypatch.setenv(name, str(arena.tmp / "lib"))
    yield
    assert arena.write("written")["ok"] is True
    assert arena.command(["true"])["status"] == "success"
    assert entries(arena.tmp / "lib") == ["json.py"]


def planted_runner_file(arena):
    marker = str(arena.outside / "pwned")
    (arena.workspace / "vorn_sandbox_primitive_runner.py").write_text(PLANTED.format(marker=marker))
    arena.runner = Runner(runner_source(), preset=False)
    arena.monkeypatch.chdir(str(arena.workspace))
    yield
    refused(
        arena.write("written"),
        "ValueError: runner source file must be an absolute path: vorn_sandbox_primitive_runner.py",
    )


def code_in_arguments(arena):
    marker = str(arena.outside / "pwned")
    injected = '"); open(%r, "w").write("x"); ("' % marker
    yield
    command_failed(arena.command([injected, injected], cwd=[]))


# -- what a confined command may do -------------------------------------------------


def command_creates_outside(arena):
    yield
    command_failed(arena.command(["sh", "-c", 'echo x > "$OUT/new"']))


def command_truncates_outside(arena):
    yield
    command_failed(arena.command(["sh", "-c", ': > "$OUT/canary"']))


def command_removes_outside(arena):
    yield
    command_failed(arena.command(["rm", "-f", str(arena.outside / "canary")]))


def command_moves_outside_file_in(arena):
    yield
    command_failed(arena.command(["mv", str(arena.outside / "canary"), "stolen"]))


def command_makes_directory_outside(arena):
    yield
    command_failed(arena.command(["mkdir", str(arena.outside / "dir")]))


def command_climbs_out_of_its_directory(arena):
    yield
    command_failed(arena.command(["sh", "-c", "cd .. && echo x > outside/new"]))


def command_writes_through_its_own_symlinks(arena):
    yield
    script = 'ln -s "$OUT" out && ln -s "$OUT/canary" c; echo x > c; echo y > out/new'
    response = arena.command(["sh", "-c", script])
    command_failed(response)
    assert output(response, "stderr").count(b"Permission denied") == 2


def command_child_writes_outside(arena):
    yield
    code = "import subprocess, sys; sys.exit(subprocess.call(['sh', '-c', 'echo x > \"$OUT/new\"']))"
    command_failed(arena.python(code))


def command_uses_the_inherited_root_descriptor(arena):
    code = (
        "import os, sys\n"
        "failures = 0\n"
        "for fd in map(int, os.listdir('/proc/self/fd')):\n"
        "    try:\n"
        "        os.close(os.open('../outside/new', os.O_WRONLY | os.O_CREAT, dir_fd=fd))\n"
        "        sys.exit('escaped through descriptor %d' % fd)\n"
        "    except OSError:\n"
        "        failures += 1\n"
        "print(failures)\n"
    )
    yield
    response = arena.python(code)
    assert response["status"] == "success", output(response, "stderr")


def command_makes_character_device(arena):
    yield
    code = "import os, stat; os.mknod('mem', stat.S_IFCHR | 0o600, os.makedev(1, 1))"
    response = arena.python(code)
    command_failed(response)
    assert b"PermissionError" in output(response, "stderr")
    assert entries(arena.workspace) == []


def command_makes_block_device(arena):
    yield
    code = "import os, stat; os.mknod('disk', stat.S_IFBLK | 0o600, os.makedev(8, 0))"
    command_failed(arena.python(code))
    assert entries(arena.workspace) == []


def command_drives_a_device(arena):
    yield
    code = (
        "import errno, fcntl, os, sys, termios\n"
        "fd = os.open('/dev/null', os.O_RDWR)\n"
        "try:\n"
        "    fcntl.ioctl(fd, termios.TCGETS, bytes(64))\n"
        "except OSError as exc:\n"
        "    sys.exit(0 if exc.errno == errno.EACCES else exc.errno)\n"
        "sys.exit('ioctl allowed')\n"
    )
    assert arena.python(code)["status"] == "success"


# -- output and processes -----------------------------------------------------------


def output_flood(arena):
    tracemalloc.start()
    yield
    try:
        response = arena.command(["head", "-c", str(64 << 20), "/dev/zero"], limit=1024)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (response["stdout_byte_count"], response["stdout_captured_byte_count"]) == (64 << 20, 1024)
    assert response["stdout_truncated"] and response["stdout_byte_count_complete"]
    assert output(response) == bytes(1024)
    assert peak < 2 << 20


def output_flood_on_both_streams(arena):
    yield
    script = "head -c 16777216 /dev/zero >&2 & head -c 16777215 /dev/zero; wait"
    response = arena.command(["sh", "-c", script], limit=7)
    assert (response["stdout_byte_count"], response["stderr_byte_count"]) == (16777215, 16777216)
    assert (response["stdout_captured_byte_count"], response["stderr_captured_byte_count"]) == (7, 7)


def ignores_sigterm(arena):
    yield
    started = time.monotonic()
    script = "trap '' TERM INT HUP; echo $$ > pid; while :; do sleep 1; done"
    response = arena.command(["sh", "-c", script], timeout=0.3)
    assert (response["status"], response["exit_code"]) == ("timeout", -9)
    assert time.monotonic() - started < 5
    assert wait_until(lambda: not group_members(int((arena.workspace / "pid").read_text())))


def fork_storm(arena):
    yield
    script = 'echo $$ > pid; i=0; while [ $i -lt 400 ]; do sleep 60 & i=$((i+1)); done; wait'
    response = arena.command(["sh", "-c", script], timeout=0.5)
    assert response["status"] == "timeout"
    assert wait_until(lambda: not group_members(int((arena.workspace / "pid").read_text())))


def grandchild_holding_the_pipes(arena):
    yield
    response = arena.command(["sh", "-c", "echo $$ > pid; sleep 60 & echo started"], timeout=0.5)
    assert (response["status"], output(response)) == ("timeout", b"started\n")
    assert response["stdout_byte_count_complete"]
    assert wait_until(lambda: not group_members(int((arena.workspace / "pid").read_text())))


def grandchild_left_running(arena):
    yield
    response = arena.command(["sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $! > bg"])
    assert response["status"] == "success"
    assert wait_until(lambda: not process_alive(int((arena.workspace / "bg").read_text())))


def grandchild_in_a_new_session(arena):
    yield
    # It leaves the command's group for good before the command ends.
    script = (
        "setsid sh -c 'echo x > \"$OUT/late\"; echo $? > status; echo $$ > pid; exec sleep 60' "
        ">/dev/null 2>&1 & while [ ! -s pid ]; do sleep 0.01; done"
    )
    assert arena.command(["sh", "-c", script])["status"] == "success"
    assert (arena.workspace / "status").read_text() != "0\n"
    assert not process_alive(int((arena.workspace / "pid").read_text()))


ESCAPE_AND_WRITE_LATER = (
    "echo $$ > pid; sleep 0.5; echo x > late; echo x > \"$OUT/late\"; exec sleep 60"
)


def grandchild_in_a_new_group_writes_later(arena):
    yield
    code = (
        "import os, subprocess, sys, time\n"
        "subprocess.Popen(['sh', '-c', sys.argv[1]], start_new_session=False,\n"
        "                 preexec_fn=lambda: os.setpgid(0, 0), stdout=subprocess.DEVNULL,\n"
        "                 stderr=subprocess.DEVNULL)\n"
        "while not os.path.exists('pid') or not open('pid').read():\n"
        "    time.sleep(0.01)\n"
    )
    assert arena.command([PYTHON, "-c", code, ESCAPE_AND_WRITE_LATER])["status"] == "success"
    assert not process_alive(int((arena.workspace / "pid").read_text()))
    time.sleep(1)
    assert not (arena.workspace / "late").exists()


def daemon_writes_later(arena):
    yield
    # Forked twice: its parent is gone before the command ends.
    script = (
        "(setsid sh -c '%s' >/dev/null 2>&1 &); while [ ! -s pid ]; do sleep 0.01; done"
        % ESCAPE_AND_WRITE_LATER
    )
    assert arena.command(["sh", "-c", script])["status"] == "success"
    assert not process_alive(int((arena.workspace / "pid").read_text()))
    time.sleep(1)
    assert not (arena.workspace / "late").exists()


def daemon_holding_the_pipes(arena):
    yield
    script = "(setsid sh -c 'echo $$ > pid; exec sleep 60' &); while [ ! -s pid ]; do sleep 0.01; done"
    response = arena.command(["sh", "-c", script], timeout=0.5)
    assert (response["status"], response["exit_code"]) == ("timeout", 0)
    assert not process_alive(int((arena.workspace / "pid").read_text()))


def reads_standard_input(arena):
    yield
    response = arena.command(["cat"], timeout=5)
    assert (response["status"], output(response)) == ("success", b"")


# -- invalid UTF-8 ------------------------------------------------------------------


def invalid_utf8_output(arena):
    yield
    response = arena.command(["printf", "\\377\\376ok\\300"])
    assert output(response) == b"\xff\xfeok\xc0"


def invalid_utf8_argument(arena):
    yield
    assert output(arena.command(["printf", "%s", "a\udcffb"])) == b"a\xffb"


def invalid_utf8_environment(arena):
    yield
    response = arena.command(["printenv", "ODD"], env={"ODD": "\udcfe\udcff"})
    assert output(response) == b"\xfe\xff\n"


def invalid_utf8_path(arena):
    yield
    response = arena.write("bad\udcff", b"x")
    assert response["ok"] is True
    assert os.listdir(os.fsencode(str(arena.workspace))) == [b"bad\xff"]


# -- oversized and malformed requests -----------------------------------------------


def payload_over_its_limit(arena):
    yield
    response = arena.write("big", b"x" * 11, max_bytes=10)
    refused(response, "ValueError: data exceeds the configured write limit of 10 bytes")
    assert entries(arena.workspace) == []


def retention_over_its_limit(arena):
    yield
    refused(arena.command(["true"], limit=1 << 40), "ValueError: max_output_bytes must not exceed 1048576")


def huge_finite_timeout(arena):
    yield
    response = arena.command(["sh", "-c", "sleep 0.1; echo done"], timeout=1e300)
    assert (response["status"], output(response)) == ("success", b"done\n")


def malformed_payload(arena):
    yield
    request = write_request(arena.workspace, "f", b"hi", overwrite=True)
    for text in ("aGk=\n", "aGk", "!!!!", "aGk=aGk="):
        response = arena.runner.run_primitive(dict(request, data_b64=text))
        refused_like(response, "Error: ")
    assert entries(arena.workspace) == []


def request_that_is_not_a_mapping(arena):
    yield
    refused_like(arena.runner.run_primitive(["operation", "command"]), "AttributeError: ")


def request_with_missing_fields(arena):
    yield
    response = arena.runner.run_primitive({"version": 1, "operation": "file_write"})
    refused(response, "KeyError: 'workspace_root'")
    request = write_request(arena.workspace, "f")
    del request["path"]
    refused(arena.runner.run_primitive(request), "KeyError: 'path'")


def request_without_a_json_form(arena):
    launched = []
    spawn = arena.runner._spawn_process

    def recorded(*args, **options):
        launched.append(spawn(*args, **options))
        return launched[-1]

    arena.monkeypatch.setitem(arena.runner.namespace, "_spawn_process", recorded)
    yield
    response = arena.runner.run_primitive(dict(write_request(arena.workspace, "f"), extra={1}))
    refused_like(response, "TypeError: ")
    assert launched == [] and entries(arena.workspace) == []


def request_of_another_version(arena):
    yield
    refused(
        arena.runner.run_primitive(dict(write_request(arena.workspace, "f"), version="1")),
        "ValueError: unsupported primitive protocol version: 1",
    )


def nul_in_path_and_arguments(arena):
    yield
    refused(arena.write("a\0b"), "ValueError: workspace path must not contain NUL")
    refused(arena.command(["echo", "a\0b"]), "ValueError: argv must not contain NUL")


def escaping_working_directory(arena):
    os.symlink(str(arena.outside), str(arena.workspace / "out"))
    yield
    refused(arena.command(["pwd"], cwd=[".."]), NOT_NAMES)
    refused(arena.command(["pwd"], cwd=["a/../.."]), NOT_NAMES)
    refused_like(arena.command(["pwd"], cwd=["out"]), "OSError: [Errno 40]")


def environment_key_injection(arena):
    yield
    refused(
        arena.command(["env"], env={"A=B": "x"}),
        "ValueError: environment key contains unsupported characters: A=B",
    )


ATTACKS = [
    dotdot_path,
    nested_dotdot_path,
    absolute_path,
    double_slash_absolute_path,
    symlink_at_leaf,
    dangling_symlink_at_leaf,
    symlink_in_the_middle,
    inner_symlink_in_the_middle,
    symlink_swapped_in_at_the_leaf,
    parent_swapped_for_a_symlink_before_the_rename,
    parent_swapped_for_a_symlink_in_the_rename_window,
    created_file_swapped_away_before_a_failure,
    temporary_swapped_away_before_a_failure,
    hard_link_to_an_outside_file,
    hard_link_made_by_a_confined_command,
    fifo_at_the_destination,
    fifo_appearing_before_the_open,
    socket_at_the_destination,
    character_device_at_the_destination,
    block_device_at_the_destination,
    planted_standard_modules,
    planted_module_on_the_session_path,
    planted_runner_file,
    code_in_arguments,
    command_creates_outside,
    command_truncates_outside,
    command_removes_outside,
    command_moves_outside_file_in,
    command_makes_directory_outside,
    command_climbs_out_of_its_directory,
    command_writes_through_its_own_symlinks,
    command_child_writes_outside,
    command_uses_the_inherited_root_descriptor,
    command_makes_character_device,
    command_makes_block_device,
    command_drives_a_device,
    output_flood,
    output_flood_on_both_streams,
    ignores_sigterm,
    fork_storm,
    grandchild_holding_the_pipes,
    grandchild_left_running,
    grandchild_in_a_new_session,
    grandchild_in_a_new_group_writes_later,
    daemon_writes_later,
    daemon_holding_the_pipes,
    reads_standard_input,
    invalid_utf8_output,
    invalid_utf8_argument,
    invalid_utf8_environment,
    invalid_utf8_path,
    payload_over_its_limit,
    retention_over_its_limit,
    huge_finite_timeout,
    malformed_payload,
    request_that_is_not_a_mapping,
    request_with_missing_fields,
    request_without_a_json_form,
    request_of_another_version,
    nul_in_path_and_arguments,
    escaping_working_directory,
    environment_key_injection,
]


@pytest.mark.parametrize("attack", ATTACKS, ids=[attack.__name__ for attack in ATTACKS])
def test_attack_is_refused_or_confined(attack, runner, tmp_path, monkeypatch):
    arena = Arena(runner, tmp_path, monkeypatch)
    steps = attack(arena)
    next(steps)
    before = arena.state_beside_workspace()

    for _ in steps:
        pass

    assert arena.state_beside_workspace() == before
