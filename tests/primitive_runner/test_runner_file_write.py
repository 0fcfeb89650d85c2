"""The confined atomic file write, run in this process without the helper."""

import binascii
import errno
import json
import os
import stat

import pytest

from primitive_runner_harness import (
    intercept_open_beneath,
    interpreters,
    open_descriptors,
    run_with_runner,
    write_request,
)


@pytest.fixture
def runner(runner):
    """The runner with its file-write section defined, as `run_file_write` defines it."""
    runner._load_section("file write")
    return runner


@pytest.fixture
def write(runner, workspace):
    """Write through the descriptor entry, as the helper process does."""

    def call(path, data=b"", **options):
        root = os.open(str(workspace), os.O_RDONLY | os.O_DIRECTORY)
        try:
            request = write_request(workspace, path, data, **options)
            return runner._run_file_write(request, root_fd_override=root)
        finally:
            os.close(root)

    return call


def entries(directory):
    return sorted(os.listdir(str(directory)))


def test_success_response(write, workspace):
    response = write("a//b/./c.txt", b"hello", max_bytes=5)

    assert list(response) == ["ok", "status", "path", "bytes_written", "overwritten", "duration_ms", "error"]
    assert response["path"] == "a/b/c.txt"
    assert (response["ok"], response["status"], response["bytes_written"], response["overwritten"]) == (
        True,
        "success",
        5,
        False,
    )
    assert isinstance(response["duration_ms"], int) and response["error"] == ""
    assert (workspace / "a" / "b" / "c.txt").read_bytes() == b"hello"


def test_empty_payload_writes_an_empty_file_at_the_top(write, workspace):
    response = write("empty", b"")

    assert response["bytes_written"] == 0
    assert (workspace / "empty").read_bytes() == b""


def test_new_files_and_parents_get_private_modes(write, workspace):
    old_umask = os.umask(0o022)
    try:
        write("new/dir/file", b"x", overwrite=True)
    finally:
        os.umask(old_umask)

    assert stat.S_IMODE((workspace / "new").stat().st_mode) == 0o700
    assert stat.S_IMODE((workspace / "new" / "dir").stat().st_mode) == 0o700
    assert stat.S_IMODE((workspace / "new" / "dir" / "file").stat().st_mode) == 0o600


def test_payload_limit_is_checked_before_anything_is_created(write, workspace):
    with pytest.raises(ValueError) as caught:
        write("a/b", b"12345", max_bytes=4)

    assert str(caught.value) == "data exceeds the configured write limit of 4 bytes"
    assert entries(workspace) == []


def test_overwrite_replaces_atomically_with_the_old_permissions(write, workspace):
    target = workspace / "script.sh"
    target.write_bytes(b"old")
    os.chmod(str(target), 0o1755)
    old_inode = target.stat().st_ino

    response = write("script.sh", b"new", overwrite=True)

    assert response["overwritten"] is True
    assert target.read_bytes() == b"new"
    assert target.stat().st_ino != old_inode
    assert stat.S_IMODE(target.stat().st_mode) == 0o1755
    assert entries(workspace) == ["script.sh"]


@pytest.mark.parametrize(
    "owner, mode, expected",
    [
        ((0, 0), 0o6755, 0o6755),
        ((1000, 0), 0o6755, 0o2755),
        ((0, 1000), 0o6755, 0o4755),
        ((1000, 1000), 0o6755, 0o0755),
    ],
)
def test_set_id_bits_survive_only_with_their_owner(write, workspace, owner, mode, expected):
    target = workspace / "tool"
    target.write_bytes(b"old")
    os.chown(str(target), *owner)
    os.chmod(str(target), mode)

    write("tool", b"new", overwrite=True)

    assert stat.S_IMODE(target.stat().st_mode) == expected


@pytest.mark.parametrize("length", [222, 223, 240, 255])
def test_long_names_can_be_overwritten(write, workspace, length):
    name = "n" * length
    write(name, b"first")

    response = write(name, b"second", overwrite=True)

    assert response["overwritten"] is True
    assert (workspace / name).read_bytes() == b"second"
    assert entries(workspace) == [name]


def test_long_multibyte_names_can_be_overwritten(write, workspace):
    name = "\u00e9" * 127
    write(name, b"first")

    write(name, b"second", overwrite=True)

    assert (workspace / name).read_bytes() == b"second"
    assert entries(workspace) == [name]


@pytest.fixture
def existing(workspace, outside):
    """A tree of things a write must refuse."""
    (workspace / "file").write_bytes(b"keep")
    (workspace / "dir").mkdir()
    (workspace / "dir" / "inner").write_bytes(b"")
    (workspace / "plain").write_bytes(b"not a directory")
    os.symlink(str(outside / "canary"), str(workspace / "to-outside"))
    os.link(str(outside / "canary"), str(workspace / "linked"))
    return workspace


SYMLINK_LEAF = "refusing to write through a symbolic-link destination"
SYMLINK_PARENT = "symbolic links are not permitted in a workspace path"
NOT_A_DIRECTORY = "workspace path component is not a directory: "


# Attacks through links live in the security suite; these also check for leaked descriptors.
@pytest.mark.parametrize(
    "path, overwrite, error, message",
    [
        ("to-outside", True, ValueError, SYMLINK_LEAF),
        ("dir", True, IsADirectoryError, "destination is a directory: dir"),
        ("./dir/", False, IsADirectoryError, "destination is a directory: ./dir/"),
        ("file", False, FileExistsError, "destination already exists: file"),
        ("linked", True, ValueError, "refusing to overwrite a multi-linked destination"),
        ("plain/new", True, ValueError, NOT_A_DIRECTORY + "plain"),
        ("dir/inner/deeper/new", True, ValueError, NOT_A_DIRECTORY + "dir/inner"),
        ("to-outside/new", True, ValueError, SYMLINK_PARENT),
    ],
)
def test_refusals_change_nothing(write, existing, outside, path, overwrite, error, message):
    before = entries(existing), open_descriptors()

    with pytest.raises(error) as caught:
        write(path, b"attack", overwrite=overwrite)

    assert str(caught.value) == message
    assert (entries(existing), open_descriptors()) == before
    assert (existing / "file").read_bytes() == b"keep"
    assert (outside / "canary").read_bytes() == b"canary"
    assert entries(outside) == ["canary"]


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"data_b64": b"aGk="}, ValueError, "data must be base64 text"),
        ({"data_b64": "aGk"}, binascii.Error, None),
        ({"data_b64": "aG k="}, binascii.Error, None),
        ({"max_bytes": 0}, ValueError, "max_bytes must be a positive integer"),
        ({"max_bytes": True}, ValueError, "max_bytes must be a positive integer"),
        ({"path": "a\0b"}, ValueError, "workspace path must not contain NUL"),
    ],
)
def test_malformed_requests(runner, workspace, change, error, message):
    request = dict(write_request(workspace, "x", b"hi"), **change)

    with pytest.raises(error) as caught:
        runner.run_file_write(request)

    if message is not None:
        assert str(caught.value) == message
    assert entries(workspace) == []


DECODE_EACH = """
import json
runner["_load_section"]("file write")
outcomes = []
for text in json.loads(sys.argv[2]):
    try:
        outcomes.append(runner["_decode_payload"]({"max_bytes": 16, "data_b64": text}).decode("latin-1"))
    except ValueError as exc:
        outcomes.append(type(exc).__name__)
print(json.dumps(outcomes))
"""

# "Error" is the class of the decoder's errors; text outside ASCII fails before decoding.
BASE64_CASES = [
    ("", ""),
    ("aGk=", "hi"),
    ("YQ==", "a"),
    ("YWJj", "abc"),
    ("aGk=\n", "Error"),
    ("YQ==\r\n", "Error"),
    ("aGk==", "Error"),
    ("YQ===", "Error"),
    ("YQ=", "Error"),
    ("aGk", "Error"),
    ("=YQ=", "Error"),
    ("aGk=aGk=", "Error"),
    ("aG k=", "Error"),
    ("aGk\u00e9", "ValueError"),
]


@pytest.mark.parametrize("python", interpreters())
def test_base64_is_strict_on_every_interpreter(python):
    texts = [text for text, _ in BASE64_CASES]

    completed = run_with_runner(DECODE_EACH, json.dumps(texts), python=python)

    assert completed.returncode == 0, completed.stderr.decode()
    assert json.loads(completed.stdout.decode()) == [outcome for _, outcome in BASE64_CASES]


def test_missing_field_is_a_key_error(runner, workspace):
    request = write_request(workspace, "x")
    del request["data_b64"]

    with pytest.raises(KeyError):
        runner.run_file_write(request)


def test_root_by_path_is_resolved(runner, workspace, tmp_path, monkeypatch):
    os.symlink(str(workspace), str(tmp_path / "via-link"))
    monkeypatch.setenv("HOME", str(tmp_path))

    runner.run_file_write(write_request("~/via-link", "one", b"1"))
    runner.run_file_write(write_request(tmp_path / "via-link", "two", b"2"))

    assert entries(workspace) == ["one", "two"]


@pytest.mark.parametrize(
    "root, error, message",
    [
        ("file", ValueError, "workspace root is not a directory: {root}"),
        ("missing", FileNotFoundError, None),
    ],
)
def test_root_by_path_must_be_a_directory(runner, tmp_path, root, error, message):
    (tmp_path / "file").write_bytes(b"")
    request = write_request(tmp_path / root, "x")

    with pytest.raises(error) as caught:
        runner.run_file_write(request)

    if message is not None:
        assert str(caught.value) == message.format(root=tmp_path / root)


def test_all_temporary_names_taken(write, workspace, monkeypatch):
    (workspace / "f").write_bytes(b"old")
    monkeypatch.setattr(os, "urandom", lambda size: bytes(size))
    taken = workspace / ".f.vorn-quorl-0000000000000000.tmp"
    taken.write_bytes(b"someone else's")

    with pytest.raises(FileExistsError) as caught:
        write("f", b"new", overwrite=True)

    assert str(caught.value) == "could not allocate an atomic workspace temporary"
    assert (workspace / "f").read_bytes() == b"old"
    assert taken.read_bytes() == b"someone else's"


@pytest.fixture
def appear_before_open(runner, workspace, monkeypatch):
    """Make a name appear between the destination check and its creation."""

    def arrange(name, make):
        def appear(path, flags):
            if path == name and not os.path.lexists(str(workspace / name)):
                make(str(workspace / name))

        intercept_open_beneath(runner, monkeypatch, appear)

    return arrange


def failing_fsync(descriptor):
    raise OSError(errno.EIO, os.strerror(errno.EIO))


def test_a_file_that_appears_is_never_deleted(write, workspace, appear_before_open, monkeypatch):
    appear_before_open("f", lambda path: open(path, "wb").write(b"theirs"))
    monkeypatch.setattr(os, "fsync", failing_fsync)

    with pytest.raises(OSError):
        write("f", b"mine", overwrite=True)

    assert (workspace / "f").read_bytes() == b"theirs"
    assert entries(workspace) == ["f"]


def test_a_name_that_appears_is_kept_without_overwrite(write, workspace, appear_before_open):
    appear_before_open("f", lambda path: open(path, "wb").write(b"theirs"))

    with pytest.raises(FileExistsError) as caught:
        write("f", b"mine")

    assert str(caught.value) == "destination already exists: f"
    assert (workspace / "f").read_bytes() == b"theirs"


@pytest.mark.parametrize("existed", [False, True])
def test_an_io_failure_leaves_no_partial_file(write, workspace, monkeypatch, existed):
    if existed:
        (workspace / "f").write_bytes(b"old")
    before = open_descriptors()
    monkeypatch.setattr(os, "fsync", failing_fsync)

    with pytest.raises(OSError) as caught:
        write("f", b"new", overwrite=True)

    assert caught.value.errno == errno.EIO
    assert entries(workspace) == (["f"] if existed else [])
    if existed:
        assert (workspace / "f").read_bytes() == b"old"
    assert open_descriptors() == before
