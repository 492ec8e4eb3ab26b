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
    "Result", "PortResult", "Job", "upgrade", "fonts", "inspect", "version", "LibraryNotFound",
    "Error", "InternalError", "UsageError", "FileError", "PortError", "NoAnswer", "IncompatibleVersion",
    "TransferFailed", "DamagedFirmware", "Stopped", "RecordsError", "UntrustedFile", "NoBoardValues",
]

_OK, _INVALID, _REFUSED, _TIMEOUT, _ENDED, _TOO_SMALL, _BUSY = 0, -1, -2, -3, -4, -5, -6


class LibraryNotFound(ImportError):
    """libkelvo (kelvo.dll on Windows) could not be loaded: the message says where it was looked for."""


def _load() -> ctypes.CDLL:
    path = os.environ.get("KELVO_LIBRARY")
    looked: List[str] = []
    try:
        if path:
            looked.append(f"KELVO_LIBRARY={path}")
            return ctypes.CDLL(path)
        if sys.platform == "win32":
            # Beside the package, then the sdk folder's bin (the package in
            # sdk/python), then the PATH: since Python 3.8 a bare DLL name is not
            # looked for on the PATH, so find_library looks there.
            package = os.path.dirname(os.path.abspath(__file__))
            for here in (os.path.join(package, "kelvo.dll"),
                         os.path.join(package, os.pardir, os.pardir, "bin", "kelvo.dll")):
                looked.append(os.path.normpath(here))
                if os.path.exists(here):
                    return ctypes.CDLL(os.path.normpath(here))
            looked.append("kelvo.dll on the PATH")
            return ctypes.CDLL(ctypes.util.find_library("kelvo") or "kelvo.dll")
        looked.append("libkelvo.so.1 on the system's library path")
        return ctypes.CDLL("libkelvo.so.1")
    except OSError as e:
        install = ("unpack the Windows zip's sdk folder, or install its Sdk feature, and keep kelvo.dll in "
                   "sdk\\bin beside the package or on the PATH" if sys.platform == "win32" else
                   "install libkelvo1 (apt install libkelvo1)")
        raise LibraryNotFound(f"kelvo cannot load its library ({e}); looked for {', '.join(looked)}: {install}, "
                              "or name the library in KELVO_LIBRARY") from None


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
    """The library's version: "kelvo " and its version number."""
    return _lib.kelvo_version().decode(_ENCODING)


@dataclass
class PortResult:
    """One port's end of a run: the fields of its JSON "result" event, and the board's
    own values (a provisioning template's, as its "start" event gave them; {} when none)."""
    port: str
    status: str
    exit: int
    duration_ms: int = 0
    bytes: int = 0
    pages: int = 0
    retries: int = 0
    reconnects: int = 0
    values: Dict[str, str] = field(default_factory=dict)


@dataclass
class Result:
    """What a job came to.

    status: the "result" event's text ("completed", "transfer failed", ...),
    the first failed port's when several ran; exit: the command's exit status
    (0 done); ports: one PortResult a port; error: what the command said on
    its standard error when something failed ("" when nothing did).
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


class InternalError(Error):
    """An error of the tool itself (exit 1), or a job used after it was closed."""
    exit_status = 1


class UsageError(Error):
    """A job the command would refuse (exit 2): an option unknown or out of range, options that exclude each other."""
    exit_status = 2


class FileError(Error):
    """The file could not be read, converted or written (exit 3)."""
    exit_status = 3


class PortError(Error):
    """A port could not be opened or set up, or went away (exit 4)."""
    exit_status = 4


class NoAnswer(Error):
    """No boot loader answered the version request (exit 5)."""
    exit_status = 5


class IncompatibleVersion(Error):
    """The boot loader's version is not the file's device id (exit 6)."""
    exit_status = 6


class TransferFailed(Error):
    """A page was not taken within its attempts (exit 7)."""
    exit_status = 7


class DamagedFirmware(Error):
    """The .fw file is damaged (exit 8): nothing was sent."""
    exit_status = 8


class Stopped(Error):
    """The run was stopped (exit 9, or 128 and a signal) through its closing steps."""
    exit_status = 9


class RecordsError(Error):
    """A record, log or trace could not be written (exit 10); every device's own result is in .result."""
    exit_status = 10


class UntrustedFile(Error):
    """Under a trust policy, the file's signature was missing or refused (exit 11): nothing was sent."""
    exit_status = 11


class NoBoardValues(Error):
    """A board's own values could not be had (exit 12): it was not touched."""
    exit_status = 12


_ERRORS = {cls.exit_status: cls for cls in (InternalError, UsageError, FileError, PortError, NoAnswer,
                                             IncompatibleVersion, TransferFailed, DamagedFirmware, Stopped,
                                             RecordsError, UntrustedFile, NoBoardValues)}
_STATUS_TEXT = {2: "usage", 3: "file error", 12: "no board values"}

# The options a job takes, with "_" for the command's "-".
_OPTIONS = {"speed", "trust", "reconnect", "wait", "results", "results_password_file", "spool", "provision", "set",
            "lot", "operator", "board", "station_name", "log_dir", "trace", "dry_run", "station",
            "board_from_stdin"}


def _plain(value: Any) -> Any:
    """A value as JSON carries it: a path (any os.PathLike) as its text, in lists and dicts too."""
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    return value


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

    def __init__(self, operation: str, file: Union[str, "os.PathLike[str]"],
                 ports: Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]], **options: Any):
        self._handle = None
        self._started = False
        if operation not in ("upgrade", "fonts"):
            raise UsageError(Result("usage", 2, error=f"{operation!r} is no operation of a job: 'upgrade' or 'fonts'"))
        unknown = sorted(set(options) - _OPTIONS)
        if unknown:
            raise UsageError(Result("usage", 2, error=f"{unknown[0]}= is no option of a job"))
        description: Dict[str, Any] = {"operation": operation, "file": os.fspath(file),
                                       "ports": [ports] if isinstance(ports, (str, os.PathLike)) else list(ports)}
        description["ports"] = [os.fspath(p) for p in description["ports"]]
        description.update({k: _plain(v) for k, v in options.items()})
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
        self._values: Dict[str, Dict[str, str]] = {}
        self._thread = threading.Thread(target=self._run, name="kelvo job", daemon=True)
        try:
            self._thread.start()
        except RuntimeError as e:  # no thread to be had: no job, and nothing to wait for
            _lib.kelvo_job_free(handle)
            self._handle = None
            raise InternalError(Result("internal error", 1, error=f"cannot start the job's thread: {e}")) from None
        self._started = True

    def _run(self) -> None:
        outcome = ctypes.c_int(1)
        _lib.kelvo_run(self._handle, ctypes.byref(outcome))
        self._outcome = outcome.value
        self._done.set()

    def _open(self) -> None:
        if not self._handle:
            raise InternalError(Result("internal error", 1, error="the job was closed: its events and result are gone"))

    def _next(self, timeout_ms: int) -> Optional[Dict[str, Any]]:
        """The next event, or None when none came within timeout_ms; StopIteration at the end."""
        self._open()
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
            if event.get("event") == "start" and isinstance(event.get("values"), dict):
                self._values[event.get("port", "")] = event["values"]
            if event.get("event") == "result":
                fields = {k: event.get(k, 0) for k in PortResult.__dataclass_fields__ if k != "values"}
                fields["values"] = dict(self._values.get(event.get("port", ""), {}))
                self._results.append(PortResult(**fields))
            return event

    def events(self) -> Iterator[Dict[str, Any]]:
        """Each event as a dict, as it comes, until the run has ended (every port's result)."""
        self._open()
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
        self._open()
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
        return Result(status, exit_status, list(self._results), error if exit_status != 0 else "")

    def close(self) -> None:
        """Cancels a run that has not ended, waits for it and frees the job."""
        if self._handle:
            self.cancel()
            if self._started:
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


def inspect(file: Union[str, "os.PathLike[str]"],
            trust: Union[None, str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]] = None) -> Dict[str, Any]:
    """A .fw file's header, sections, CRC, SHA-256, signature and verdict, as a dict ("exit" 0: fit to send).

    trust: a minisign public key file, or a list of them."""
    size = 65536
    if isinstance(trust, (str, os.PathLike)):
        trust = [trust]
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
