"""The Python package against kelvo-sim boards, through the built library:
an upgrade with its events, an untrusted file refused before any port
opens, a cancel from another thread, Ctrl-C, three jobs at once in threads,
a job freed while it runs, options the command would refuse or JSON cannot
carry, and where the package finds kelvo.dll on Windows."""

import os
import pathlib
import signal
import gc
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import kelvo

SIM = os.environ["KELVO_SIM"]
KELVO = os.environ["KELVO_COMMAND"]


class Board:
    """A kelvo-sim board behind a link in a folder of its own."""

    def __init__(self, folder, name="port", line_rate=False, extra=()):
        self.port = os.path.join(folder, name)
        self.out = os.path.join(folder, name + "-out")
        args = [SIM, "--link", self.port, "--out", self.out, *extra]
        if line_rate:
            args.append("--line-rate")
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(self.port):
                break
            time.sleep(0.05)

    def flash(self):
        self.process.send_signal(signal.SIGUSR1)
        path = os.path.join(self.out, "flash.bin")
        for _ in range(100):
            if os.path.exists(path):
                break
            time.sleep(0.05)
        time.sleep(0.1)
        with open(path, "rb") as f:
            return f.read()

    def close(self):
        self.process.terminate()
        self.process.wait()


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory() as d:
        yield d


def firmware(folder, size=3000, name="fw.fw"):
    data = bytes((i * 7 + 3) & 0xFF for i in range(size))
    with open(os.path.join(folder, "flash.bin"), "wb") as f:
        f.write(data)
    path = os.path.join(folder, name)
    subprocess.run([KELVO, "pack", "-o", path, "--device-id", "3", "--flash-page-size", "264",
                    "--eeprom-page-size", "32", "--flash-rbf-page-size", "264",
                    "--flash", os.path.join(folder, "flash.bin")], check=True, stdout=subprocess.DEVNULL)
    return path, data


def test_an_upgrade_with_its_events(folder):
    fw, data = firmware(folder)
    board = Board(folder)
    try:
        with kelvo.Job("upgrade", fw, board.port, results=os.path.join(folder, "line.db"), lot="L7") as job:
            events = list(job.events())
            result = job.wait()
        assert events[0]["event"] == "start" and events[0]["port"] == board.port
        assert events[-1]["event"] == "result" and events[-1]["status"] == "completed"
        assert sum(1 for e in events if e["event"] == "progress") == 12
        assert result.status == "completed" and result.exit == 0 and result.ok
        assert [p.port for p in result.ports] == [board.port]
        assert board.flash()[:len(data)] == data
        again = kelvo.upgrade(board.port, fw)
        assert again.exit == 0
    finally:
        board.close()
    assert kelvo.version().startswith("kelvo ")
    assert kelvo.inspect(fw)["verdict"] == "fit to send"


def test_an_untrusted_file_is_refused_before_any_port_opens(folder):
    fw, _ = firmware(folder)
    key = os.path.join(folder, "key.pub")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", key, "-s", os.path.join(folder, "key")], check=True,
                   stdout=subprocess.DEVNULL)
    with pytest.raises(kelvo.UntrustedFile) as refused:
        kelvo.upgrade(os.path.join(folder, "no-port-here"), fw, trust=[key])
    assert refused.value.result.exit == 11
    assert refused.value.result.status == "untrusted file"
    assert "nothing was sent" in refused.value.result.error


def test_options_the_command_refuses(folder):
    fw, _ = firmware(folder)
    with pytest.raises(kelvo.UsageError) as refused:
        kelvo.upgrade("/dev/null", fw, speedy=3)
    assert str(refused.value) == "speedy= is no option of a job"
    with pytest.raises(kelvo.UsageError) as refused:
        kelvo.Job("records", fw, "/dev/null")
    assert "no operation of a job" in str(refused.value)
    with pytest.raises(kelvo.UsageError):
        kelvo.Job("upgrade", fw, ["a", "b"], board="B-1")
    with pytest.raises(kelvo.PortError):
        kelvo.upgrade(os.path.join(folder, "missing"), fw)


def test_options_that_are_no_json_or_of_the_wrong_kind(folder):
    fw, _ = firmware(folder)
    # A value JSON cannot carry never reaches the library.
    with pytest.raises(kelvo.UsageError) as refused:
        kelvo.Job("upgrade", fw, "/dev/null", lot=object())
    assert str(refused.value).startswith("the job cannot be said in JSON: ")
    with pytest.raises(kelvo.UsageError) as refused:
        kelvo.upgrade("/dev/null", fw, speed=float("nan"))
    assert str(refused.value)
    # Valid JSON of the wrong kind: the command's own words.
    with pytest.raises(kelvo.UsageError) as refused:
        kelvo.upgrade("/dev/null", fw, trust={"key": 1})
    assert str(refused.value)


def test_a_cancel_from_another_thread(folder):
    fw, _ = firmware(folder, 40000)
    board = Board(folder, line_rate=True)
    try:
        job = kelvo.Job("upgrade", fw, board.port)
        threading.Timer(1.0, job.cancel).start()
        result = job.wait(30)
        job.close()
        assert result is not None and result.exit == 9 and result.status == "stopped"
        with kelvo.Job("upgrade", fw, board.port) as again:
            again.cancel()
            assert again.wait().exit == 9, "a job cancelled before it began"
    finally:
        board.close()


def test_ctrl_c_cancels_and_raises_keyboard_interrupt(folder):
    fw, _ = firmware(folder, 40000)
    board = Board(folder, line_rate=True)
    try:
        threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            kelvo.upgrade(board.port, fw)
        assert time.monotonic() - started < 10
    finally:
        board.close()


def test_three_jobs_at_once_in_threads(folder):
    fw, data = firmware(folder, 5000)
    boards = [Board(folder, f"port{i}") for i in range(3)]
    try:
        results = [None] * 3

        def upgrade(i):
            results[i] = kelvo.upgrade(boards[i].port, fw)

        threads = [threading.Thread(target=upgrade, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [r.exit for r in results] == [0, 0, 0]
        for b in boards:
            assert b.flash()[:len(data)] == data
    finally:
        for b in boards:
            b.close()


def test_a_job_freed_while_it_runs(folder):
    fw, _ = firmware(folder, 40000)
    board = Board(folder, line_rate=True)
    try:
        job = kelvo.Job("upgrade", fw, board.port)
        for event in job.events():
            if event["event"] == "progress":
                break
        job.close()  # cancels, waits for the closing steps, frees
        del job
        assert kelvo.upgrade(board.port, fw).exit == 0, "the port was given back"
    finally:
        board.close()


def test_python_s_own_ways(folder):
    """Paths as pathlib.Path, two ports' events to the last result with each board's values, a job
    after its with block, a failed transfer as TransferFailed, inspect's trust as one name."""
    fw, _ = firmware(folder)
    template = pathlib.Path(folder) / "serial.json"
    template.write_text('{"fields": [{"name": "serial", "memory": "eeprom", "offset": 0, "type": "u32le", '
                        '"source": {"counter": "serial", "start": 1000, "end": 9999}}]}')
    boards = [Board(folder, f"port{i}") for i in range(2)]
    try:
        with kelvo.Job("upgrade", pathlib.Path(fw), [pathlib.Path(b.port) for b in boards],
                       results=pathlib.Path(folder) / "line.db", provision=template,
                       log_dir=pathlib.Path(folder) / "logs") as job:
            events = list(job.events())
            result = job.wait()
        assert [e["port"] for e in events if e["event"] == "result"] == [b.port for b in boards]
        assert events[-1]["event"] == "result", "the events run to the last port's result"
        assert result.exit == 0 and result.error == "", result.error
        assert sorted(p.values["serial"] for p in result.ports) == ["1000", "1001"]
        assert os.path.isdir(os.path.join(folder, "logs"))
        for late in (job.events, job.wait):
            with pytest.raises(kelvo.Error) as closed:
                late() if late == job.wait else next(late())
            assert "closed" in str(closed.value)
    finally:
        for b in boards:
            b.close()
    refusing = Board(folder, "refusing", extra=["--fault", "nack:page=1,count=1000"])
    try:
        with pytest.raises(kelvo.TransferFailed) as failed:
            kelvo.upgrade(refusing.port, fw)
        assert failed.value.result.exit == 7 and failed.value.result.error
    finally:
        refusing.close()
    key = os.path.join(folder, "key.pub")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", key, "-s", os.path.join(folder, "key")], check=True,
                   stdout=subprocess.DEVNULL)
    assert kelvo.inspect(pathlib.Path(fw), trust=key)["exit"] == 11, "the key's name whole: unsigned, untrusted"


def test_no_library_and_no_thread(folder, monkeypatch):
    """Without its library the package says where it looked and what to install; a job whose thread
    cannot start raises, and its collection never waits."""
    env = dict(os.environ, KELVO_LIBRARY=os.path.join(folder, "none.so"))
    run = subprocess.run([sys.executable, "-c", "import kelvo"], env=env, capture_output=True, text=True)
    assert run.returncode != 0
    assert "kelvo.LibraryNotFound: kelvo cannot load its library" in run.stderr, run.stderr
    assert "none.so" in run.stderr and "libkelvo1" in run.stderr
    fw, _ = firmware(folder)

    def no_thread(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(kelvo.threading.Thread, "start", no_thread)
    with pytest.raises(kelvo.InternalError) as failed:
        kelvo.Job("upgrade", fw, os.path.join(folder, "port"))
    assert "cannot start the job's thread" in str(failed.value)
    gc.collect()


def test_where_windows_finds_kelvo_dll(folder, monkeypatch):
    # The zip's sdk: the package in sdk/python/kelvo, the DLL in sdk/bin.
    package = os.path.join(folder, "sdk", "python", "kelvo")
    os.makedirs(package)
    os.makedirs(os.path.join(folder, "sdk", "bin"))
    loaded = []
    monkeypatch.delenv("KELVO_LIBRARY", raising=False)
    monkeypatch.setattr(kelvo.sys, "platform", "win32")
    monkeypatch.setattr(kelvo, "__file__", os.path.join(package, "__init__.py"))
    monkeypatch.setattr(kelvo.ctypes, "CDLL", loaded.append)
    monkeypatch.setattr(kelvo.ctypes.util, "find_library", lambda name: "C:\\on\\the\\path\\kelvo.dll")

    def touch(*parts):
        with open(os.path.join(folder, *parts), "w"):
            pass

    kelvo._load()  # neither beside the package nor in the sdk: the PATH's
    touch("sdk", "bin", "kelvo.dll")
    kelvo._load()
    touch("sdk", "python", "kelvo", "kelvo.dll")
    kelvo._load()  # beside the package comes first
    assert loaded == ["C:\\on\\the\\path\\kelvo.dll", os.path.join(folder, "sdk", "bin", "kelvo.dll"),
                      os.path.join(package, "kelvo.dll")]
