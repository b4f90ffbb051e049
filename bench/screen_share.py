#!/usr/bin/env python3
"""Screen share 1920x1080@30 from one bot to three watchers over 20 s: frames per second
each watcher receives, and the sharer's CPU. The sharer sends a generated pattern (no X
display), so capture cost is the pattern's, not a desktop's. Loopback only; raw results go
to build/bench/screen_share.json."""
import os
import sys
import time

from common import Bot, Server, median, save

SECONDS = 20


def main():
    os.environ.pop("DISPLAY", None)  # the bots share a generated pattern
    server = Server()
    sharer = Bot(server, "sharer", "--share", "1920x1080@30")
    sharer.wait_for(lambda e: e["event"] == "login-success")
    watchers = [Bot(server, f"watcher{i}", "--watch", "all") for i in range(3)]
    try:
        for watcher in watchers:
            watcher.wait_for(lambda e: e["event"] == "video" and e["frames"] > 0, timeout=30)
        time.sleep(2)  # let the encoder settle
        start_cpu = sharer.cpu_seconds()
        start = time.monotonic()
        marks = [len(w.events) for w in watchers]
        time.sleep(SECONDS)
        sharer_cpu = (sharer.cpu_seconds() - start_cpu) / (time.monotonic() - start)
        fps = []
        for watcher, mark in zip(watchers, marks):
            reports = [e for e in watcher.events[mark:] if e["event"] == "video"]
            fps.append(sum(e["frames"] for e in reports) / max(1, len(reports)))
        sizes = {(e["width"], e["height"]) for w in watchers for e in w.events if e["event"] == "video"}
    finally:
        for bot in [sharer, *watchers]:
            bot.leave()
        server.stop()
    results = {"fps_per_watcher": fps, "sharer_cpu_cores": sharer_cpu, "frame_sizes": sorted(sizes)}
    print(f"{'figure':48} {'value':>10}")
    print(f"{'frames per second received (median watcher)':48} {median(fps):10.1f}")
    print(f"{'frames per second received (worst watcher)':48} {min(fps):10.1f}")
    print(f"{'sharer CPU (cores busy)':48} {sharer_cpu:10.2f}")
    print(f"{'frame sizes seen':48} {str(sorted(sizes)):>10}")
    print("raw results:", save("screen_share", results))


if __name__ == "__main__":
    sys.exit(main())
