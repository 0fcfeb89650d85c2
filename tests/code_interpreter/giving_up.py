"""A caller giving up on a creation: by cancelling it, at the expiry of an ``asyncio.timeout`` around it,
or with Ctrl-C while ``asyncio.run`` runs it in a process of its own."""

import asyncio
import os
import signal
import sys
import time

HOW = ["cancel", "timeout"]


async def wait_until(condition, timeout=5.0):
    """Waits until ``condition`` (an Event, or a condition to poll) holds, at most ``timeout`` seconds."""
    async with asyncio.timeout(timeout):
        if isinstance(condition, asyncio.Event):
            await condition.wait()
            return
        while not condition():
            await asyncio.sleep(0.005)


async def give_up(how, pending, reached, timeout=5.0):
    """Awaits ``pending`` (a creation's awaitable) and gives up once ``reached`` (an Event, or a condition
    to poll) holds: ``how`` is "cancel" (the task that awaits it is cancelled) or "timeout" (an
    ``asyncio.timeout`` around the await expires). Returns the cancellation that the creation itself met
    and the seconds the caller still waited after giving up."""
    given_up = {}

    async def within_a_limit():
        async with asyncio.timeout(None) as limit:
            async def expire():
                await wait_until(reached, timeout)
                given_up["at"] = time.monotonic()
                limit.reschedule(asyncio.get_running_loop().time())

            expiry = asyncio.create_task(expire())
            try:
                return await pending
            finally:
                expiry.cancel()

    if how == "cancel":
        task = asyncio.ensure_future(pending)
        await wait_until(reached, timeout)
        given_up["at"] = time.monotonic()
        task.cancel()
        try:
            await task
        except asyncio.CancelledError as cancelled:
            return cancelled, time.monotonic() - given_up["at"]
        raise AssertionError("the creation was not cancelled")
    try:
        await within_a_limit()
    except TimeoutError as expired:
        assert isinstance(expired.__cause__, asyncio.CancelledError)
        return expired.__cause__, time.monotonic() - given_up["at"]
    raise AssertionError("the creation did not time out")


async def interrupt(program, env, reached, timeout=30.0):
    """Runs ``program`` (Python text that ends by awaiting a creation under ``asyncio.run``) in a fresh
    interpreter with ``env`` added, sends it SIGINT once ``reached`` holds, and returns the seconds from the
    interrupt to its exit, its exit status and its standard error."""
    # Python's handler, even when this suite was started in the background with SIGINT ignored.
    prelude = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-c", prelude + program, env={**os.environ, **env},
        stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE)
    try:
        await wait_until(reached, timeout)
        interrupted = time.monotonic()
        process.send_signal(signal.SIGINT)
        async with asyncio.timeout(timeout):
            _, err = await process.communicate()
        return time.monotonic() - interrupted, process.returncode, err.decode()
    finally:
        if process.returncode is None:
            process.kill()
            await process.wait()
