"""The pemlo_core.logging stand-in feeds the standard logging machinery."""

import logging

from pemlo_core.logging import LoggerManager


def test_records_with_extra_fields_and_traceback_reach_capture(caplog):
    log = LoggerManager().get_logger("vorn_sandbox.test")
    assert LoggerManager().get_logger("vorn_sandbox.test") is log
    caplog.set_level(logging.DEBUG, logger="vorn_sandbox.test")
    log.debug("d")
    log.info("i")
    log.warning("w", extra={"error_code": "download"})
    try:
        raise ValueError("boom")
    except ValueError:
        log.error("e", exc_info=True, extra={"error_code": "terminate"})
    records = [r for r in caplog.records if r.name == "vorn_sandbox.test"]
    assert [(r.levelname, r.getMessage()) for r in records] == [
        ("DEBUG", "d"), ("INFO", "i"), ("WARNING", "w"), ("ERROR", "e")
    ]
    assert records[2].error_code == "download" and not hasattr(records[1], "error_code")
    assert records[3].exc_info[0] is ValueError and records[3].error_code == "terminate"
    assert records[0].funcName == "test_records_with_extra_fields_and_traceback_reach_capture"
