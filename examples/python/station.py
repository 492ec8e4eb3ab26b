#!/usr/bin/env python3
"""station.py FILE.fw PORT [PORT...]: the upgrade on three (or any number of)
ports at once, a progress line per port, each board recorded in line.db.

    PYTHONPATH=build/linux/python KELVO_LIBRARY=build/linux/lib/libkelvo.so.1 \\
        python3 examples/python/station.py release.fw /dev/ttyUSB0 /dev/ttyUSB1 /dev/ttyUSB2
"""
import sys

import kelvo


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    file, ports = sys.argv[1], sys.argv[2:]
    pages = {}
    with kelvo.Job("upgrade", file, ports, results="line.db", lot="L1") as job:
        for event in job.events():
            if event["event"] == "progress":
                pages[event.get("port", ports[0])] = (event["memory"], event["page"], event["pages"])
                line = "  ".join(f"{p}: {m} {n}/{t}" for p, (m, n, t) in sorted(pages.items()))
                print("\r" + line, end="", flush=True)
            elif event["event"] == "result":
                print(f"\n{event['port']}: {event['status']} (exit {event['exit']})")
        result = job.wait()
    return result.exit


if __name__ == "__main__":
    sys.exit(main())
