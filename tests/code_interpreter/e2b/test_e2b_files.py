"""E2BSandbox file transfer: downloads within one budget, signed address first, and uploads, against
the client-object fakes."""

import asyncio
import logging
import ssl
import time
from pathlib import Path

import certifi
import httpx
import pytest
from e2b.exceptions import FileNotFoundException, SandboxNotRunningException, TimeoutException
from e2b_client_fakes import FakeDownloads, FakeSandboxHandle, ended_errors

import vorn_sandbox.code_interpreter.e2b as backend
from vorn_sandbox.code_interpreter.e2b import E2BSandbox
from vorn_sandbox.models import SandboxFile

PATH = "/files/report.bin"
DATA = b"\x00\xff\x10binary"


class WithoutSignedUrls(FakeSandboxHandle):
    @property
    def download_url(self):
        raise AttributeError("download_url")


@pytest.fixture
def downloads(monkeypatch):
    return FakeDownloads().install(monkeypatch)


@pytest.fixture
def stored(e2b_sandbox):
    """The sandbox with ``PATH`` holding ``DATA`` in its filesystem."""
    e2b_sandbox.files.contents[PATH] = DATA
    return e2b_sandbox


def signed(sandbox):
    return FakeSandboxHandle.download_url(sandbox.sandbox, PATH)


def client_timeouts(downloads):
    return [options["timeout"] for options in downloads.clients]


def read_calls(sandbox):
    return [call.kwargs["request_timeout"] for call in sandbox.files.calls_to("read")]


def download_span(spans):
    [span] = [span for span in spans() if span.name == "vorn_sandbox.file.download"]
    return dict(span.attributes)


# ---- the signed address ------------------------------------------------------------------------------------


async def test_the_signed_address_gives_the_bytes_unchanged(stored, downloads, finished_spans):
    downloads.answers[signed(stored)] = httpx.Response(200, content=b"from the url")
    assert await stored.download_file(PATH) == b"from the url"
    assert client_timeouts(downloads) == [15.0] and read_calls(stored) == []
    assert download_span(finished_spans) == {
        "vorn_sandbox.backend": "e2b", "vorn_sandbox.sandbox_id": stored.sandbox_id,
        "vorn_sandbox.file_path": PATH, "vorn_sandbox.status": "success"}


@pytest.mark.parametrize(("timeout", "lifetime"), [
    (30, 15), (10, 5), (3, 2), (2.2, 2), (1, 1), (0.3, 1), (0, 30), (-1, 30), (float("inf"), 30)])
async def test_the_address_expires_within_the_budget_in_whole_seconds(stored, downloads, timeout, lifetime):
    downloads.answers[signed(stored)] = httpx.Response(200, content=DATA)
    assert await stored.download_file(PATH, timeout=timeout) == DATA
    call = stored.sandbox.calls_to("download_url")[-1]  # after the one signed() made
    assert call.kwargs["use_signature_expiration"] == lifetime
    assert type(call.kwargs["use_signature_expiration"]) is int


async def test_an_unsecured_sandbox_is_fetched_at_its_unsigned_address(library, downloads, logged):
    """A sandbox without an access token has no signature to give an expiration to."""
    library.script("create", FakeSandboxHandle(secured=False))
    sandbox = await E2BSandbox.create(api_key="k")
    sandbox.files.contents[PATH] = DATA
    url = sandbox.sandbox.download_url(PATH)
    downloads.answers[url] = httpx.Response(200, content=b"unsigned")
    assert await sandbox.download_file(PATH) == b"unsigned"
    assert [str(request.url) for request in downloads.requests] == [url]
    assert [call.kwargs["use_signature_expiration"] for call in sandbox.sandbox.calls_to("download_url")] == [
        None, 15, None]  # the one above, refused, asked again without
    assert read_calls(sandbox) == [] and logged() == []


async def test_every_download_client_shares_one_ssl_context(stored, downloads):
    downloads.answers[signed(stored)] = httpx.Response(200, content=DATA)
    for _ in range(2):
        assert await stored.download_file(PATH) == DATA
    first, second = [options["verify"] for options in downloads.clients]
    assert isinstance(first, ssl.SSLContext) and first is second


@pytest.mark.parametrize("change", ["SSL_CERT_FILE names another bundle", "bundle rewritten in place"])
async def test_a_changed_ca_bundle_is_the_one_the_next_download_trusts(stored, downloads, tmp_path, monkeypatch,
                                                                        change):
    downloads.answers[signed(stored)] = httpx.Response(200, content=DATA)
    certificates = Path(certifi.where()).read_text()
    end = "-----END CERTIFICATE-----\n"
    first_only = certificates[:certificates.index(end) + len(end)]
    bundle, other = tmp_path / "bundle.pem", tmp_path / "other.pem"
    bundle.write_text(certificates)
    other.write_text(first_only)
    monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    assert await stored.download_file(PATH) == DATA
    if change == "bundle rewritten in place":
        bundle.write_text(first_only)
    else:
        monkeypatch.setenv("SSL_CERT_FILE", str(other))
    assert await stored.download_file(PATH) == DATA
    before, after = [options["verify"] for options in downloads.clients]
    assert len(before.get_ca_certs()) > 1 and len(after.get_ca_certs()) == 1


async def test_the_signature_stays_out_of_the_logs(stored, downloads, caplog):
    """The HTTP client logs each address it gets; its error texts may hold it too."""
    caplog.set_level(logging.DEBUG)
    url = signed(stored)
    downloads.answers[url] = httpx.Response(200, content=DATA)
    assert await stored.download_file(PATH) == DATA
    downloads.answers[url] = httpx.ConnectError(f"error sending request for url ({url})")
    assert await stored.download_file(PATH) == DATA
    records = [record.getMessage() for record in caplog.records]
    assert [message for message in records if "v1_fake" in message] == []
    assert "URL download failed for /files/report.bin: error sending request for url (" in "\n".join(records)
    assert sum(record.name == "httpx" for record in caplog.records) == 1  # the GET that was answered
    assert backend._signatures == []


async def test_an_awaitable_address_is_awaited(stored, downloads):
    url = signed(stored)

    async def later(path):
        return url

    stored.sandbox.script("download_url", later)
    downloads.answers[url] = httpx.Response(200, content=b"awaited")
    assert await stored.download_file(PATH) == b"awaited"


@pytest.mark.parametrize(("answer", "warning"), [
    (httpx.Response(206, content=b"\x00"), "URL download for /files/report.bin returned status 206"),
    (httpx.Response(302, headers={"Location": "/elsewhere"}), "URL download for /files/report.bin returned status 302"),
    (httpx.Response(404), "URL download for /files/report.bin returned status 404"),
    (httpx.ConnectError("connection refused"), "URL download failed for /files/report.bin: connection refused"),
    (httpx.ReadTimeout("read timed out"), "URL download failed for /files/report.bin: read timed out"),
])
async def test_a_failed_url_attempt_falls_back_to_the_filesystem(stored, downloads, logged, finished_spans,
                                                                 answer, warning):
    downloads.answers[signed(stored)] = answer
    data = await stored.download_file(PATH)
    assert data == DATA and type(data) is bytes  # the filesystem gives a bytearray
    assert len(downloads.requests) == 1  # a redirect is not followed
    [remaining] = read_calls(stored)
    assert 29 < remaining < 30
    assert logged() == [("WARNING", warning, None)]
    assert download_span(finished_spans)["vorn_sandbox.status"] == "success"


async def test_a_failing_address_call_falls_back_to_the_filesystem(stored, downloads, logged):
    stored.sandbox.script("download_url", SandboxNotRunningException("gone"))
    assert await stored.download_file(PATH) == DATA
    assert downloads.clients == []
    assert logged() == [("WARNING", "URL download failed for /files/report.bin: gone", None)]


async def test_a_handle_without_signed_addresses_reads_the_filesystem_with_the_whole_budget(library, downloads,
                                                                                           logged):
    library.script("create", WithoutSignedUrls())
    sandbox = await E2BSandbox.create(api_key="k")
    sandbox.files.contents[PATH] = DATA
    assert await sandbox.download_file(PATH, timeout=10) == DATA
    [remaining] = read_calls(sandbox)
    assert 9.9 < remaining <= 10
    assert downloads.clients == [] and logged() == []


@pytest.mark.parametrize("timeout", [0, -1])
async def test_without_a_budget_nothing_is_limited(stored, downloads, timeout):
    assert await stored.download_file(PATH, timeout=timeout) == DATA
    assert client_timeouts(downloads) == [None] and read_calls(stored) == [0]


# ---- failures ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("raised", "status", "warning"), [
    (FileNotFoundException("path '/files/report.bin' does not exist"), "error",
     ("WARNING", "Failed to download file /files/report.bin: path '/files/report.bin' does not exist", None)),
    (RuntimeError("decode failed"), "error",
     ("WARNING", "Failed to download file /files/report.bin: decode failed", None)),
    (httpx.ReadTimeout("read timed out"), "timeout",
     ("WARNING", "Download of /files/report.bin exceeded timeout of 30 seconds", "download")),
    (TimeoutException("Request timed out"), "timeout",
     ("WARNING", "Download of /files/report.bin exceeded timeout of 30 seconds", "download")),
    (SandboxNotRunningException("The sandbox was not found"), "error",
     ("WARNING", "Failed to download file /files/report.bin: E2B sandbox is no longer running: The sandbox was not "
                 "found", None)),
    (TimeoutError(), "timeout",
     ("WARNING", "Download of /files/report.bin exceeded timeout of 30 seconds", "download")),
])
async def test_a_failed_filesystem_read_gives_nothing(stored, downloads, logged, finished_spans, raised, status,
                                                      warning):
    stored.files.script("read", raised)
    assert await stored.download_file(PATH) is None
    assert logged()[-1] == warning and len(logged()) == 2  # after the URL attempt's own warning
    assert download_span(finished_spans)["vorn_sandbox.status"] == status


@pytest.mark.parametrize("raised", ended_errors())
async def test_a_download_from_an_ended_sandbox_is_an_error_that_says_so(stored, downloads, logged, finished_spans,
                                                                        raised):
    stored.files.script("read", raised)
    assert await stored.download_file(PATH) is None
    assert logged()[-1] == (
        "WARNING", f"Failed to download file /files/report.bin: E2B sandbox is no longer running: {raised}", None)
    assert download_span(finished_spans)["vorn_sandbox.status"] == "error"


async def test_the_overall_budget_bounds_both_attempts(stored, downloads, logged, finished_spans):
    async def never(request):
        await asyncio.Event().wait()

    downloads.answers[signed(stored)] = never  # the mock transport does not apply the client's limit
    started = time.monotonic()
    assert await stored.download_file(PATH, timeout=0.2) is None
    assert time.monotonic() - started < 2 and read_calls(stored) == []
    assert logged() == [("WARNING", "Download of /files/report.bin exceeded timeout of 0.2 seconds", "download")]
    assert backend._signatures == []  # the cancelled GET no longer needs hiding
    assert download_span(finished_spans)["vorn_sandbox.status"] == "timeout"


async def test_a_budget_spent_on_the_url_attempt_is_a_timeout(stored, downloads, logged, finished_spans,
                                                              monkeypatch):
    """The attempt gave nothing and the deadline has passed, but the overall wait has not fired yet: the
    filesystem is not asked, with a limit of 0 that would mean none."""

    class Clock:
        now = 1000.0

        def monotonic(self):
            self.now += 100
            return self.now

        time = staticmethod(time.time)

    monkeypatch.setattr(backend, "time", Clock())
    assert await stored.download_file(PATH) is None
    assert read_calls(stored) == []
    assert logged()[-1] == ("WARNING", "Download of /files/report.bin exceeded timeout of 30 seconds", "download")
    assert download_span(finished_spans)["vorn_sandbox.status"] == "timeout"


async def test_a_cancelled_download_passes_the_cancellation_through(stored, downloads, logged, finished_spans):
    reached = asyncio.Event()

    async def blocked(*args, **kwargs):
        reached.set()
        await asyncio.Event().wait()

    stored.files.script("read", blocked)
    task = asyncio.create_task(stored.download_file(PATH))
    await reached.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert [entry for entry in logged() if entry[1].startswith(("Download", "Failed"))] == []
    assert "vorn_sandbox.status" not in download_span(finished_spans)


# ---- uploads -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("upload_dir", "filename", "destination"), [
    (None, "x.py", "/files/x.py"),
    (None, "tools/x.py", "/files/tools/x.py"),
    ("", "x.py", "x.py"),
    ("/data//", "x.py", "/data/x.py"),
    ("/data", "x.py", "/data/x.py"),
])
async def test_uploads_land_in_the_upload_directory(e2b_sandbox, upload_dir, filename, destination):
    await e2b_sandbox.execute_code("1", files=[SandboxFile.from_bytes(b"data", filename)], upload_dir=upload_dir)
    assert e2b_sandbox.files.contents == {destination: b"data"}


async def test_a_failed_upload_is_skipped_with_one_warning(e2b_sandbox, logged, finished_spans):
    e2b_sandbox.files.script("write", None, OSError("disk full"), None)
    files = [SandboxFile.from_bytes(bytes([n]), f"f{n}.bin") for n in range(3)]
    result = await e2b_sandbox.execute_code("1", files=files)
    assert [call.args[0] for call in e2b_sandbox.files.calls_to("write")] == [
        "/files/f0.bin", "/files/f1.bin", "/files/f2.bin"]
    assert logged() == [("WARNING", "Failed to upload file f1.bin: disk full", None)]
    assert result.status.value == "success"
    upload, execute = finished_spans()[-2:]
    assert (upload.name, execute.name) == ("vorn_sandbox.file.upload", "vorn_sandbox.execute_code")
    assert upload.parent.span_id == execute.context.span_id
    assert dict(upload.attributes) == {"vorn_sandbox.backend": "e2b", "vorn_sandbox.sandbox_id": e2b_sandbox.sandbox_id}


async def test_uploads_without_a_filesystem_handle_fail_file_by_file(e2b_sandbox, logged):
    e2b_sandbox.files = None
    await e2b_sandbox._upload_files([SandboxFile.from_bytes(b"a", "a"), SandboxFile.from_bytes(b"b", "b")])
    assert [entry[1].split(":")[0] for entry in logged()] == ["Failed to upload file a", "Failed to upload file b"]
