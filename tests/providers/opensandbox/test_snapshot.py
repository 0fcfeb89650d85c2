"""Snapshot lookup by name: every page, exact names, newest first, Ready only when asked."""

import logging
from datetime import datetime, timedelta, timezone
from types import SimpleNamespace

import pytest

from vorn_sandbox.providers.opensandbox import snapshot as lookup

LOGGER = "vorn_sandbox.providers.opensandbox.snapshot"
T0 = datetime(2025, 1, 1, tzinfo=timezone.utc)


def snap(id, name="tpl", minutes=0, state="Ready"):
    return SimpleNamespace(id=id, name=name, created_at=T0 + timedelta(minutes=minutes), state=state)


def page(*infos, next_page=False, pagination=True):
    return SimpleNamespace(
        snapshot_infos=list(infos) if infos != (None,) else None,
        pagination=SimpleNamespace(has_next_page=next_page) if pagination else None,
    )


class Manager:
    """Serves listing pages in order; an exception in the list is raised instead."""

    def __init__(self, *pages):
        self.pages = list(pages)
        self.filters = []
        self.closed = 0

    def list_snapshots(self, filter):
        self.filters.append(filter)
        answer = self.pages.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def close(self):
        self.closed += 1


@pytest.fixture
def warnings_logged(caplog):
    caplog.set_level(logging.DEBUG)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_every_page_is_scanned_with_the_same_filter(warnings_logged):
    manager = Manager(
        page(snap("a", minutes=1), snap("x", name="other"), next_page=True),
        page(None, next_page=True),
        page(snap("b", minutes=3), snap("c", minutes=2)),
    )
    found = lookup.list_snapshots_named(manager, "tpl", ready_only=True, page_size=7)
    assert [s.id for s in found] == ["b", "c", "a"]
    assert [(f.states, f.page_size, f.page) for f in manager.filters] == [(["Ready"], 7, 1), (["Ready"], 7, 2),
                                                                         (["Ready"], 7, 3)]
    assert type(manager.filters[0]).__module__ == "opensandbox.models.sandboxes"
    assert warnings_logged() == []


@pytest.mark.parametrize(
    ("pages", "requests"),
    [
        ([page(snap("a"), next_page=True), page(snap("b"))], 2),
        ([page(snap("a"), next_page=True, pagination=False), page(snap("b"))], 1),
        ([page(next_page=False), page(snap("b"))], 1),
    ],
    ids=["next-page-then-last", "no-pagination-ends", "empty-last-page"],
)
def test_the_scan_stops_after_the_last_page(pages, requests):
    manager = Manager(*pages)
    lookup.list_snapshots_named(manager, "tpl", ready_only=False)
    assert len(manager.filters) == requests
    assert all(f.states is None and f.page_size == 100 for f in manager.filters)


def test_names_match_exactly_and_states_are_the_servers_business():
    manager = Manager(page(snap("a", name="TPL"), snap("b", name=" tpl"), snap("c", name="tpl "),
                           snap("d", name="tpl-2"), snap("e", state="Failed"), snap("f", name=None)))
    assert [s.id for s in lookup.list_snapshots_named(manager, "tpl", ready_only=False)] == ["e"]


def test_equal_creation_times_keep_the_scan_order():
    manager = Manager(page(snap("first", minutes=5), snap("old"), next_page=True), page(snap("second", minutes=5)))
    assert [s.id for s in lookup.list_snapshots_named(manager, "tpl", ready_only=True)] == ["first", "second", "old"]


def test_a_failure_on_a_later_page_drops_earlier_matches_and_warns_once(warnings_logged):
    manager = Manager(page(snap("a"), next_page=True), page(snap("b"), next_page=True), ConnectionError("refused"))
    assert lookup.list_snapshots_named(manager, "it's", ready_only=True) == []
    assert warnings_logged() == [("WARNING", "OpenSandbox snapshot lookup failed for \"it's\": refused")]


def test_an_unreadable_page_counts_as_a_failed_scan(warnings_logged):
    manager = Manager(SimpleNamespace(pagination=None))
    assert lookup.list_snapshots_named(manager, "tpl", ready_only=False) == []
    [(level, message)] = warnings_logged()
    assert message.startswith("OpenSandbox snapshot lookup failed for 'tpl': ")


def test_an_ordering_failure_reaches_the_caller():
    manager = Manager(page(snap("a"), SimpleNamespace(id="b", name="tpl", created_at="yesterday")))
    with pytest.raises(TypeError):
        lookup.list_snapshots_named(manager, "tpl", ready_only=False)


@pytest.fixture
def managers(monkeypatch):
    """Patches the manager factory; returns the managers it made, with their configurations."""
    made = []

    class Factory:
        @staticmethod
        def create(*, connection_config):
            manager = Factory.next.pop(0)
            manager.config = connection_config
            made.append(manager)
            return manager

    Factory.next = []
    monkeypatch.setattr(lookup, "SandboxManagerSync", Factory)
    return Factory.next, made


@pytest.mark.parametrize(
    ("pages", "expected"),
    [
        ([page(snap("old", minutes=1), snap("new", minutes=9), snap("mid", minutes=5))], "new"),
        ([page(snap("x", name="other"))], None),
        ([RuntimeError("down")], None),
    ],
    ids=["newest", "none", "failed-scan"],
)
def test_newest_ready_snapshot_id_closes_its_own_manager(pages, expected, managers):
    queue, made = managers
    queue.append(Manager(*pages))
    config = object()
    assert lookup.newest_ready_snapshot_id("tpl", connection_config=config, page_size=5) == expected
    [manager] = made
    assert manager.config is config and manager.closed == 1
    assert [(f.states, f.page_size) for f in manager.filters] == [(["Ready"], 5)]


def test_newest_ready_snapshot_id_closes_the_manager_when_the_lookup_raises(managers):
    queue, made = managers
    queue.append(Manager(page(snap("a"), SimpleNamespace(id="b", name="tpl", created_at=None))))
    with pytest.raises(TypeError):
        lookup.newest_ready_snapshot_id("tpl", connection_config=object())
    assert made[0].closed == 1


def test_a_manager_that_cannot_be_created_reaches_the_caller(monkeypatch, warnings_logged):
    class Failing:
        @staticmethod
        def create(*, connection_config):
            raise ValueError("bad config")

    monkeypatch.setattr(lookup, "SandboxManagerSync", Failing)
    with pytest.raises(ValueError, match="bad config"):
        lookup.newest_ready_snapshot_id("tpl", connection_config=object())
    assert warnings_logged() == []


def test_required_keywords_and_constants():
    with pytest.raises(TypeError):
        lookup.list_snapshots_named(Manager(), "tpl")
    with pytest.raises(TypeError):
        lookup.newest_ready_snapshot_id("tpl")
    assert (lookup.SNAPSHOT_READY_STATE, lookup.SNAPSHOT_FAILED_STATE, lookup.SNAPSHOT_LIST_PAGE_SIZE) == (
        "Ready", "Failed", 100)
