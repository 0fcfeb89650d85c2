"""Loggers by module name, on top of the standard ``logging`` module.

Each logger offers ``debug``, ``info``, ``warning`` and ``error``, taking the
message and the keywords ``exc_info`` (attach the current traceback) and
``extra`` (fields set on the record), so records reach ordinary handlers and
test capture with their extra fields.
"""

from __future__ import annotations

import logging as _logging
import threading
from collections.abc import Mapping
from typing import Any

__all__ = ["Logger", "LoggerManager"]


class Logger:
    """A named logger; records are emitted through ``logging.getLogger(name)``."""

    __slots__ = ("_logger",)

    def __init__(self, name: str) -> None:
        self._logger = _logging.getLogger(name)

    @property
    def name(self) -> str:
        return self._logger.name

    def _log(self, level: int, message: object, exc_info: Any, extra: Mapping[str, Any] | None) -> None:
        if self._logger.isEnabledFor(level):
            # stacklevel 3: the caller of debug()/info()/... is the record's origin.
            self._logger.log(level, message, exc_info=exc_info,
                             extra=dict(extra) if extra else None, stacklevel=3)

    def debug(self, message: object, *, exc_info: Any = False, extra: Mapping[str, Any] | None = None) -> None:
        self._log(_logging.DEBUG, message, exc_info, extra)

    def info(self, message: object, *, exc_info: Any = False, extra: Mapping[str, Any] | None = None) -> None:
        self._log(_logging.INFO, message, exc_info, extra)

    def warning(self, message: object, *, exc_info: Any = False, extra: Mapping[str, Any] | None = None) -> None:
        self._log(_logging.WARNING, message, exc_info, extra)

    def error(self, message: object, *, exc_info: Any = False, extra: Mapping[str, Any] | None = None) -> None:
        self._log(_logging.ERROR, message, exc_info, extra)


class LoggerManager:
    """Hands out one ``Logger`` per name."""

    _lock = threading.Lock()
    _loggers: dict[str, Logger] = {}

    def get_logger(self, name: str) -> Logger:
        with self._lock:
            logger = self._loggers.get(name)
            if logger is None:
                logger = self._loggers[name] = Logger(name)
            return logger
