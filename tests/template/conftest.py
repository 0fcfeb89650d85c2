"""Log and span capture shared by the template tests."""

import logging

import pytest


@pytest.fixture
def logged(caplog):
    """``logged(name)``: the (level, message) pairs the named module logger wrote."""
    caplog.set_level(logging.DEBUG)

    def records(name):
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]

    return records


@pytest.fixture
def spans(finished_spans):
    """``spans()``: (name, attributes, status code name) of each span the library's tracer finished."""
    return lambda: [(s.name, dict(s.attributes), s.status.status_code.name) for s in finished_spans()]
