#!/usr/bin/env python3
"""page_bench.py KELVO KELVO_SIM [--ports N] [--viewers N]: what a station's
page costs. A station of N ports (16 by default) upgrades one 64 KiB board on
each at line rate with --serve, three times: with one viewer that follows the
events and measures how late each reaches it (its "time" against the clock
when it came: p50, p95, max), and then with no viewer and with 20 viewers
(--viewers), comparing the boards' mean upgrade time (each board's duration_ms
from the station's JSON events)."""
import argparse, json, os, shutil, socket, statistics, subprocess, sys, tempfile, threading, time
from datetime import datetime, timezone

parser = argparse.ArgumentParser()
parser.add_argument("kelvo")
parser.add_argument("sim")
parser.add_argument("--ports", type=int, default=16)
parser.add_argument("--viewers", type=int, default=20)
args = parser.parse_args()
kelvo, sim = os.path.realpath(args.kelvo), os.path.realpath(args.sim)
work = tempfile.mkdtemp()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def viewer(port, late, stop):
    """Follows /api/events; each event's lateness in ms goes to late (when given)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode())
    s.settimeout(0.5)
    pending = b""
    while not stop.is_set():
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        now = datetime.now(timezone.utc)
        pending += chunk
        while b"\n\n" in pending:
            block, pending = pending.split(b"\n\n", 1)
            if late is None:
                continue
            for line in block.split(b"\n"):
                if line.startswith(b"data: {"):
                    event = json.loads(line[6:])
                    if event.get("event") == "progress":
                        sent = datetime.strptime(event["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
                        late.append((now - sent).total_seconds() * 1000)
    s.close()


def run(viewers, measure):
    port = free_port()
    ports = [os.path.join(work, "p%d" % i) for i in range(args.ports)]
    sims = [subprocess.Popen([sim, "--link", p, "--line-rate", "--exit-on-restart"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL) for p in ports]
    time.sleep(0.5)
    command = [kelvo, "upgrade", "--station", "--json", "--serve", "127.0.0.1:%d" % port]
    for p in ports:
        command += ["-p", p]
    station = subprocess.Popen(command + [os.path.join(work, "fw.fw")], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    time.sleep(0.5)
    stop = threading.Event()
    late = [] if measure else None
    threads = [threading.Thread(target=viewer, args=(port, late if i == 0 else None, stop))
               for i in range(viewers)]
    for t in threads:
        t.start()
    durations = []
    for line in station.stdout:
        event = json.loads(line)
        if event.get("event") == "result":
            durations.append(event["duration_ms"])
            if len(durations) == args.ports:
                break
    station.terminate()
    station.wait()
    stop.set()
    for t in threads:
        t.join()
    for s in sims:
        s.kill()
        s.wait()
    for p in ports:
        if os.path.lexists(p):
            os.remove(p)
    return durations, late


try:
    with open(os.path.join(work, "flash.bin"), "wb") as f:
        f.write(os.urandom(64 * 1024 - 1024))
    with open(os.path.join(work, "eeprom.bin"), "wb") as f:
        f.write(os.urandom(1024))
    subprocess.run([kelvo, "pack", "-o", os.path.join(work, "fw.fw"), "--device-id", "3", "--flash-page-size", "264",
                    "--eeprom-page-size", "32", "--flash-rbf-page-size", "264", "--flash",
                    os.path.join(work, "flash.bin"), "--eeprom", os.path.join(work, "eeprom.bin")],
                   check=True, stdout=subprocess.DEVNULL)
    _, late = run(1, True)
    late.sort()
    print("%d ports transferring, one viewer: %d progress events, late p50 %.1f ms, p95 %.1f ms, max %.1f ms"
          % (args.ports, len(late), statistics.median(late), late[int(len(late) * 0.95)], late[-1]))
    alone, _ = run(0, False)
    watched, _ = run(args.viewers, False)
    a, w = statistics.mean(alone), statistics.mean(watched)
    print("a 64 KiB upgrade on %d ports: mean %.0f ms with no viewer, %.0f ms with %d viewers: %+.2f %%"
          % (args.ports, a, w, args.viewers, 100 * (w - a) / a))
finally:
    shutil.rmtree(work, ignore_errors=True)
