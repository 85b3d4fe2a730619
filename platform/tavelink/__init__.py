"""Stand-in for the sibling package ``tavelink``: logging, JSON texts and service clients.

veltra relies on this much of it:

* ``ilog(name, logdir, level, when, count)`` sets up the server log, a file in
  ``logdir`` rotated by time (``when`` as ``logging.handlers.TimedRotatingFileHandler``
  reads it, keeping ``count`` old files); the process's log records no longer
  note the process name and the asyncio task, which the server log does not show.
* ``OrvelLogger(name, child=...)`` writes to that log, ``OrvelPrint(title,
  exclude=...)`` prints to standard output; both have ``debug``, ``info``,
  ``warning``, ``error`` and ``critical``, each taking one text and returning
  the text logged. A line is never lost for the text it carries: what the
  log file's UTF-8 (or the output's encoding) cannot hold is written escaped.
* ``dumps(obj, indent=...)`` and ``loads(text)`` for JSON texts.
* ``connect(service, host=..., port=...)`` returns a client whose
  ``execute(sql, params)`` runs one statement at a remote service.
"""

from __future__ import annotations

import json
import logging
import logging.handlers
import os
import socket
import sys
import threading
import time

__all__ = ["OrvelLogger", "OrvelPrint", "ilog", "dumps", "loads", "connect"]

#: Name of the server log that ``ilog`` set up last; loggers are its children.
_server = "OrvelServer"
_setup_lock = threading.Lock()


def ilog(name="OrvelServer", logdir="log", level=10, when="H", count=100):
    """Set up the server log ``name`` in the folder ``logdir`` and return its logger."""
    global _server
    os.makedirs(logdir, exist_ok=True)
    logger = logging.getLogger(name)
    with _setup_lock:
        for handler in list(logger.handlers):
            if getattr(handler, "_tavelink", False):
                logger.removeHandler(handler)
                try:
                    handler.close()
                except OSError:
                    pass  # the old log's last lines cannot be written (a full disk): the new log starts all the same
        # A text that UTF-8 cannot hold (a surrogate, as a name decoded with
        # "surrogateescape" holds) is written escaped: the line is kept.
        handler = logging.handlers.TimedRotatingFileHandler(
            os.path.join(logdir, f"{name}.log"), when=when, backupCount=count, encoding="utf-8", delay=True,
            errors="backslashreplace",
        )
        handler._tavelink = True
        handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s [%(name)s] %(message)s"))
        logger.addHandler(handler)
        logger.setLevel(level)
        _server = name
    # The server log names neither the process nor the asyncio task of a
    # record, so records skip finding them out (logging's documented switches
    # for that). Each would look a module up in sys.modules, which on a
    # free-threaded interpreter takes that dict's lock; threads that log at
    # once then queue there, spinning and yielding their cores.
    logging.logMultiprocessing = False
    logging.logAsyncioTasks = False
    return logger


class _Levels:
    """The five level operations; each logs one text and returns it."""

    def _emit(self, level: int, text: str) -> str:  # pragma: no cover - overridden
        raise NotImplementedError

    def debug(self, text):
        return self._emit(logging.DEBUG, text)

    def info(self, text):
        return self._emit(logging.INFO, text)

    def warning(self, text):
        return self._emit(logging.WARNING, text)

    def error(self, text):
        return self._emit(logging.ERROR, text)

    def critical(self, text):
        return self._emit(logging.CRITICAL, text)


class OrvelLogger(_Levels):
    """A logger of the server log: ``name`` names a part of the server, ``child``
    a further part below it; the empty text or None names nothing."""

    def __init__(self, name=None, child=None):
        parts = [part for part in (name, child) if part]
        self.name = ".".join([_server, *parts])
        self._logger = logging.getLogger(self.name)

    def _emit(self, level, text):
        # The record is made here: the server log names no caller, so the
        # host's search of the calling frames is left out.
        logger = self._logger
        if logger.isEnabledFor(level):
            logger.handle(logger.makeRecord(logger.name, level, __file__, 0, "%s", (text,), None))
        return text


class OrvelPrint(_Levels):
    """A logger that prints "time LEVEL [title] text (where)" on standard output;
    ``where`` is the first caller outside the packages listed in ``exclude``."""

    def __init__(self, title="", exclude=None):
        self.title = title
        self.exclude = tuple(exclude or ())

    def _where(self):
        frame = sys._getframe(3)
        while frame is not None:
            module = frame.f_globals.get("__name__", "")
            if module != __name__ and not module.split(".")[0] in self.exclude:
                return f"{os.path.basename(frame.f_code.co_filename)}:{frame.f_lineno}"
            frame = frame.f_back
        return "?"

    def _emit(self, level, text):
        stamp = time.strftime("%Y-%m-%d %H:%M:%S")
        line = f"{stamp} {logging.getLevelName(level)} [{self.title}] {text} ({self._where()})"
        # The line and its end go out in one write: the stage workers print to
        # the same output, and with unbuffered output (PYTHONUNBUFFERED) two
        # writes of one line could have another process's line between them.
        try:
            print(line + "\n", end="", flush=True)
        except UnicodeEncodeError:
            # What the output's encoding cannot hold is printed escaped.
            encoding = getattr(sys.stdout, "encoding", None) or "utf-8"
            print(line.encode(encoding, "backslashreplace").decode(encoding) + "\n", end="", flush=True)
        return text


def dumps(obj, indent=None):
    """The JSON text of a nested map or list."""
    return json.dumps(obj, indent=indent, ensure_ascii=False)


def loads(text):
    """The value of a JSON text."""
    return json.loads(text)


class _Client:
    """Client of a remote service: one JSON request per line over TCP, one JSON
    answer per line back ({"result": ...} or {"error": "..."})."""

    def __init__(self, service, host, port, timeout=30.0):
        self.service = service
        self.address = (host, port)
        self._timeout = timeout
        self._lock = threading.Lock()
        self._conn = None
        self._reader = None

    def _call(self, method, *args):
        request = json.dumps({"service": self.service, "method": method, "args": list(args)}) + "\n"
        with self._lock:
            if self._conn is None:
                self._conn = socket.create_connection(self.address, timeout=self._timeout)
                self._reader = self._conn.makefile("r", encoding="utf-8")
            self._conn.sendall(request.encode("utf-8"))
            line = self._reader.readline()
        if not line:
            raise ConnectionError(f"{self.service} at {self.address[0]}:{self.address[1]} closed the connection")
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer.get("result")

    def execute(self, sql, params=()):
        return self._call("execute", sql, list(params))

    def close(self):
        with self._lock:
            if self._conn is not None:
                self._reader.close()
                self._conn.close()
                self._conn = self._reader = None


def connect(service, host="127.0.0.1", port=0):
    """A client of the remote ``service`` at ``host``:``port``; it connects on first use."""
    if not isinstance(port, int) or not 0 < port < 65536:
        raise ValueError(f"invalid port {port!r} for {service}")
    return _Client(service, host, port)
