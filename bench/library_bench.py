#!/usr/bin/env python3
"""library_bench.py KELVO KELVO_SIM [RUNS]: what driving kelvo from Python costs.

With PYTHONPATH and KELVO_LIBRARY naming the package and the library (a
Release build's: build/linux-release/python, build/linux-release/lib/libkelvo.so.1):
 - the same 64 KiB upgrade into a fresh kelvo-sim at line rate, RUNS times
   each, alternating `kelvo upgrade` and kelvo.upgrade(): the medians' ratio
   (the command's time over Python's: 1.00 is as fast, above is faster) and
   each one's CPU time (the command's process, quiet and with --json; the
   library's, that is the Python process's during its upgrades less its main
   thread's, which waits and reads the events; and the Python process's in
   all);
 - 16 jobs in one Python process on 16 simulated devices at once against
   one job alone: the ratio of their wall times.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import kelvo


def board(sim, folder, name):
    port = os.path.join(folder, name)
    process = subprocess.Popen([sim, "--line-rate", "--link", port, "--exit-on-restart"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(port):
            break
        time.sleep(0.05)
    return process, port


def main():
    kelvo_command, sim = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "flash.bin"), "wb") as f:
            f.write(os.urandom(64 * 1024 - 4096))
        with open(os.path.join(folder, "eeprom.bin"), "wb") as f:
            f.write(os.urandom(4096))
        fw = os.path.join(folder, "fw.fw")
        subprocess.run([kelvo_command, "pack", "-o", fw, "--device-id", "3", "--flash-page-size", "264",
                        "--eeprom-page-size", "32", "--flash-rbf-page-size", "264",
                        "--flash", os.path.join(folder, "flash.bin"), "--eeprom", os.path.join(folder, "eeprom.bin")],
                       check=True, stdout=subprocess.DEVNULL)
        command_times, python_times, command_cpu, json_cpu, python_cpu, library_cpu = [], [], [], [], [], []
        for run in range(runs):
            # The command as a technician runs it, then printing the events
            # the library delivers (its --json).
            for style, cpus in (("-q", command_cpu), ("--json", json_cpu)):
                sim_process, port = board(sim, folder, f"c{style}{run}")
                start = time.monotonic()
                command = subprocess.Popen([kelvo_command, "upgrade", style, "-p", port, fw], stdout=subprocess.DEVNULL)
                _, status, usage = os.wait4(command.pid, 0)  # the command's own CPU, not the simulator's
                command.returncode = os.waitstatus_to_exitcode(status)
                if style == "-q":
                    command_times.append(time.monotonic() - start)
                cpus.append(usage.ru_utime + usage.ru_stime)
                sim_process.wait()
            sim_process, port = board(sim, folder, f"p{run}")
            cpu, main_cpu = time.process_time(), time.thread_time()
            start = time.monotonic()
            kelvo.upgrade(port, fw)
            python_times.append(time.monotonic() - start)
            python_cpu.append(time.process_time() - cpu)
            # The run is on the job's own thread: all but the main thread's
            # share (which waits and reads the events) is the library's.
            library_cpu.append(python_cpu[-1] - (time.thread_time() - main_cpu))
            sim_process.wait()
        c, p = statistics.median(command_times), statistics.median(python_times)
        print(f"64 KiB upgrade, {runs} runs each: kelvo upgrade median {c:.2f} s, kelvo.upgrade() median {p:.2f} s, "
              f"ratio {c / p:.3f} (the command's time over Python's)")
        print(f"CPU: the library {statistics.median(library_cpu):.3f} s (its run's threads); kelvo upgrade -q "
              f"{statistics.median(command_cpu):.3f} s, with --json {statistics.median(json_cpu):.3f} s "
              f"(its process); kelvo.upgrade() in all "
              f"{statistics.median(python_cpu):.3f} s (the Python process, the interpreter's main thread included)")

        def jobs(count):
            boards = [board(sim, folder, f"j{count}-{i}") for i in range(count)]
            start = time.monotonic()
            threads = [threading.Thread(target=kelvo.upgrade, args=(port, fw)) for _, port in boards]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.monotonic() - start
            for process, _ in boards:
                process.wait()
            return took

        one, sixteen = jobs(1), jobs(16)
        print(f"one job {one:.2f} s; 16 jobs at once in one process {sixteen:.2f} s; ratio {sixteen / one:.3f}")


if __name__ == "__main__":
    main()
