"""Kelvo Boot Loader from Python: upgrades and font uploads through a serial boot loader.

The package is pure Python over libkelvo's C API (ctypes), so one package
serves every Python 3. It loads the library named by the environment variable
KELVO_LIBRARY (a path) when it is set, else the system's (libkelvo.so.1, or
kelvo.dll beside the package, in the sdk folder's bin or on the PATH).

    import kelvo
    result = kelvo.upgrade("/dev/ttyUSB0", "release.fw", results="line.db", lot="L7")
    print(result.status, result.exit)

    with kelvo.Job("upgrade", "release.fw", ["/dev/ttyUSB0", "/dev/ttyUSB1"]) as job:
        for event in job.events():
            if event["event"] == "progress":
                print(event["port"] if "port" in event else "", event["bytes"])
        result = job.wait()

Options are the command's, with "_" for "-": speed, trust=[...], reconnect,
wait, results, results_password_file, spool, provision, set={...}, lot,
operator, board, station_name, log_dir, trace, dry_run=True. Events are the
dicts `kelvo --json` prints (see docs/json-events.md).

kelvo.upgrade and kelvo.fonts raise a kelvo.Error subclass named after the
outcome where the command would exit non-zero (the exception carries the
Result); Job.wait returns the Result whatever it is. Ctrl-C while waiting
cancels the run, waits for its closing steps and raises KeyboardInterrupt.

The library runs without the GIL (ctypes releases it for each call). An
event callback, where one is used through the C API, runs on the run's own
thread and should return soon.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import sys
import threading
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Sequence, Union

__all__ = [
    "Result", "PortResult", "Job", "upgrade", "fonts", "inspect", "version",
    "Error", "InternalError", "UsageError", "FileError", "PortError", "NoAnswer", "IncompatibleVersion",
    "TransferFailed", "DamagedFirmware", "Stopped", "RecordsError", "UntrustedFile", "NoBoardValues",
]

_OK, _INVALID, _REFUSED, _TIMEOUT, _ENDED, _TOO_SMALL, _BUSY = 0, -1, -2, -3, -4, -5, -6


def _load() -> ctypes.CDLL:
    path = os.environ.get("KELVO_LIBRARY")
    if path:
        return ctypes.CDLL(path)
    if sys.platform == "win32":
        # Beside the package, then the sdk folder's bin (the package in
        # sdk/python), then the PATH: since Python 3.8 a bare DLL name is not
        # looked for on the PATH, so find_library looks there.
        package = os.path.dirname(os.path.abspath(__file__))
        for here in (os.path.join(package, "kelvo.dll"),
                     os.path.join(package, os.pardir, os.pardir, "bin", "kelvo.dll")):
            if os.path.exists(here):
                return ctypes.CDLL(os.path.normpath(here))
        return ctypes.CDLL(ctypes.util.find_library("kelvo") or "kelvo.dll")
    return ctypes.CDLL("libkelvo.so.1")


_lib = _load()
_job_p = ctypes.c_void_p
_lib.kelvo_version.restype = ctypes.c_char_p
_lib.kelvo_version.argtypes = []
_lib.kelvo_job_new.restype = ctypes.c_int
_lib.kelvo_job_new.argtypes = [ctypes.c_char_p, ctypes.POINTER(_job_p)]
_lib.kelvo_run.restype = ctypes.c_int
_lib.kelvo_run.argtypes = [_job_p, ctypes.POINTER(ctypes.c_int)]
_lib.kelvo_cancel.restype = ctypes.c_int
_lib.kelvo_cancel.argtypes = [_job_p]
_lib.kelvo_next_event.restype = ctypes.c_int
_lib.kelvo_next_event.argtypes = [_job_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int,
                                  ctypes.POINTER(ctypes.c_size_t)]
_lib.kelvo_last_error.restype = ctypes.c_char_p
_lib.kelvo_last_error.argtypes = [_job_p]
_lib.kelvo_job_free.restype = None
_lib.kelvo_job_free.argtypes = [_job_p]
_lib.kelvo_inspect.restype = ctypes.c_int
_lib.kelvo_inspect.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t,
                               ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_int)]

_ENCODING = "utf-8"


def version() -> str:
    """The library's version, as "kelvo 1.35.0"."""
    return _lib.kelvo_version().decode(_ENCODING)


@dataclass
class PortResult:
    """One port's end of a run: the fields of its JSON "result" event."""
    port: str
    status: str
    exit: int
    duration_ms: int = 0
    bytes: int = 0
    pages: int = 0
    retries: int = 0
    reconnects: int = 0


@dataclass
class Result:
    """What a job came to.

    status: the "result" event's text ("completed", "transfer failed", ...),
    the first failed port's when several ran; exit: the command's exit status
    (0 done); ports: one PortResult a port; error: what the command said on
    its standard error ("" when nothing failed).
    """
    status: str
    exit: int
    ports: List[PortResult] = field(default_factory=list)
    error: str = ""

    @property
    def ok(self) -> bool:
        return self.exit == 0


class Error(Exception):
    """A job that ended with a non-zero exit status; .result is its Result."""
    exit_status = -1

    def __init__(self, result: Result):
        super().__init__(result.error or result.status)
        self.result = result


class InternalError(Error): exit_status = 1
class UsageError(Error): exit_status = 2
class FileError(Error): exit_status = 3
class PortError(Error): exit_status = 4
class NoAnswer(Error): exit_status = 5
class IncompatibleVersion(Error): exit_status = 6
class TransferFailed(Error): exit_status = 7
class DamagedFirmware(Error): exit_status = 8
class Stopped(Error): exit_status = 9
class RecordsError(Error): exit_status = 10
class UntrustedFile(Error): exit_status = 11
class NoBoardValues(Error): exit_status = 12


_ERRORS = {cls.exit_status: cls for cls in (InternalError, UsageError, FileError, PortError, NoAnswer,
                                             IncompatibleVersion, TransferFailed, DamagedFirmware, Stopped,
                                             RecordsError, UntrustedFile, NoBoardValues)}
_STATUS_TEXT = {2: "usage", 3: "file error", 12: "no board values"}


def _error_for(result: Result) -> Error:
    """The exception a non-zero result raises (Stopped from 128 + a signal too)."""
    return _ERRORS.get(result.exit, Stopped if result.exit >= 128 else InternalError)(result)


class Job:
    """A job started at once on a thread of its own: kelvo.Job(operation, file, ports, **options).

    A context manager: leaving it cancels a run that has not ended and waits
    for it. events() iterates the event dicts until the last "result";
    cancel() asks the run to stop (it ends through its closing steps);
    wait(timeout) returns the Result (None if the timeout passed first).
    A job the command would refuse (exit 2) raises UsageError here.
    """

    def __init__(self, operation: str, file: str, ports: Union[str, Sequence[str]], **options: Any):
        description: Dict[str, Any] = {"operation": operation, "file": os.fspath(file),
                                       "ports": [ports] if isinstance(ports, (str, os.PathLike)) else list(ports)}
        description["ports"] = [os.fspath(p) for p in description["ports"]]
        description.update(options)
        try:
            text = json.dumps(description, allow_nan=False)
        except (TypeError, ValueError) as e:  # a value JSON cannot carry: no job at all
            raise UsageError(Result("usage", 2, error=f"the job cannot be said in JSON: {e}")) from None
        handle = _job_p()
        status = _lib.kelvo_job_new(text.encode(_ENCODING), ctypes.byref(handle))
        if status not in (_OK, _REFUSED) or not handle:
            raise UsageError(Result("usage", 2, error="the job cannot be made"))
        self._handle = handle
        self._results: List[PortResult] = []
        self._events: List[Dict[str, Any]] = []
        self._outcome: Optional[int] = None
        self._done = threading.Event()
        self._lock = threading.Lock()
        if status == _REFUSED:
            error = _lib.kelvo_last_error(handle).decode(_ENCODING, "replace")
            _lib.kelvo_job_free(handle)
            self._handle = None
            raise UsageError(Result("usage", 2, error=error))
        self._thread = threading.Thread(target=self._run, name="kelvo job", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        outcome = ctypes.c_int(1)
        _lib.kelvo_run(self._handle, ctypes.byref(outcome))
        self._outcome = outcome.value
        self._done.set()

    def _next(self, timeout_ms: int) -> Optional[Dict[str, Any]]:
        """The next event, or None when none came within timeout_ms; StopIteration at the end."""
        size = 4096
        while True:
            buffer = ctypes.create_string_buffer(size)
            needed = ctypes.c_size_t(0)
            status = _lib.kelvo_next_event(self._handle, buffer, size, timeout_ms, ctypes.byref(needed))
            if status == _TOO_SMALL:
                size = needed.value
                continue
            if status == _TIMEOUT:
                return None
            if status == _ENDED:
                raise StopIteration
            event = json.loads(buffer.value.decode(_ENCODING, "replace"))
            if event.get("event") == "result":
                self._results.append(PortResult(**{k: event.get(k, 0) for k in PortResult.__dataclass_fields__}))
            return event

    def events(self) -> Iterator[Dict[str, Any]]:
        """Each event as a dict, as it comes, until the run has ended."""
        try:
            while True:
                try:
                    event = self._next(100)
                except StopIteration:
                    return
                if event is not None:
                    yield event
        except KeyboardInterrupt:
            self._interrupted()

    def cancel(self) -> None:
        """Asks the run to stop; it ends through its closing steps. Safe from any thread."""
        if self._handle:
            _lib.kelvo_cancel(self._handle)

    def _drain(self) -> None:
        # The events nobody took, for the ports' results.
        while True:
            try:
                self._next(0)
            except StopIteration:
                return

    def _interrupted(self) -> None:
        self.cancel()
        self._done.wait()
        raise KeyboardInterrupt

    def wait(self, timeout: Optional[float] = None) -> Optional[Result]:
        """The Result once the run has ended (whatever it is); None when timeout (seconds) passed first."""
        try:
            if not self._wait_done(timeout):
                return None
        except KeyboardInterrupt:
            self._interrupted()
        with self._lock:
            self._drain()
            return self._result()

    def _wait_done(self, timeout: Optional[float]) -> bool:
        # In slices, so that Ctrl-C is seen at once.
        if timeout is None:
            while not self._done.wait(0.1):
                pass
            return True
        return self._done.wait(timeout)

    def _result(self) -> Result:
        exit_status = self._outcome if self._outcome is not None else 1
        error = _lib.kelvo_last_error(self._handle).decode(_ENCODING, "replace") if self._handle else ""
        failed = [p for p in self._results if p.exit == exit_status and exit_status != 0]
        status = failed[0].status if failed else ("completed" if exit_status == 0 else
                                                  _STATUS_TEXT.get(exit_status, "failed"))
        return Result(status, exit_status, list(self._results), error)

    def close(self) -> None:
        """Cancels a run that has not ended, waits for it and frees the job."""
        if self._handle:
            self.cancel()
            self._done.wait()
            _lib.kelvo_job_free(self._handle)
            self._handle = None

    def __enter__(self) -> "Job":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


def _run(operation: str, port: Union[str, Sequence[str]], file: str, **options: Any) -> Result:
    with Job(operation, file, port, **options) as job:
        result = job.wait()
    assert result is not None
    if result.exit != 0:
        raise _error_for(result)
    return result


def upgrade(port: Union[str, Sequence[str]], file: str, **options: Any) -> Result:
    """Upgrades the device on port (a name or a list of names) with the .fw file; the Result, or a kelvo.Error."""
    return _run("upgrade", port, file, **options)


def fonts(port: Union[str, Sequence[str]], file: str, **options: Any) -> Result:
    """Sends the font sheet (an 8-bit BMP) into the device's flash; the Result, or a kelvo.Error."""
    return _run("fonts", port, file, **options)


def inspect(file: str, trust: Optional[Sequence[str]] = None) -> Dict[str, Any]:
    """A .fw file's header, sections, CRC, SHA-256, signature and verdict, as a dict ("exit" 0: fit to send)."""
    size = 65536
    keys = json.dumps([os.fspath(k) for k in trust]).encode(_ENCODING) if trust is not None else None
    while True:
        buffer = ctypes.create_string_buffer(size)
        needed = ctypes.c_size_t(0)
        outcome = ctypes.c_int(0)
        status = _lib.kelvo_inspect(os.fspath(file).encode(_ENCODING), keys, buffer, size, ctypes.byref(needed),
                                    ctypes.byref(outcome))
        if status == _TOO_SMALL:
            size = needed.value
            continue
        if status != _OK:
            raise ValueError("kelvo.inspect: the arguments are not usable")
        return json.loads(buffer.value.decode(_ENCODING, "replace"))
