"""Fixtures shared across the test tree."""

import pytest


@pytest.fixture
def finished_spans(monkeypatch):
    """``finished_spans()``: the spans the library's tracer finished, from a recording provider it now reports to."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    import vorn_sandbox.observability as observability

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(observability, "_tracer", provider.get_tracer("vorn_sandbox"))
    return exporter.get_finished_spans
