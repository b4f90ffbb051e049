#!/usr/bin/env python3
"""Screen share 1920x1080@30 from one bot to three watchers over 20 s, three times: frames
per second each watcher receives, the delay from drawing a frame to its delivery to the
watcher's video sink (the pattern carries its time), and the sharer's CPU. The sharer sends its generated
pattern (no display), so capture cost is the pattern's, not a desktop's. Loopback only;
raw results go to build/bench/screen_share.json."""
import sys
import time

from common import HEADLESS, Bot, Server, median, save

SECONDS = 20
REPEATS = 3


def share_once():
    server = Server()
    sharer = Bot(server, "sharer", "--share", "1920x1080@30", environment=HEADLESS)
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
        fps, delays = [], []
        for watcher, mark in zip(watchers, marks):
            reports = [e for e in watcher.events[mark:] if e["event"] == "video"]
            fps.append(sum(e["frames"] for e in reports) / max(1, len(reports)))
            delays += [e["delayMs"] for e in reports if "delayMs" in e]
        return {"fps_per_watcher": fps, "delay_ms_per_second": delays, "sharer_cpu_cores": sharer_cpu}
    finally:
        for bot in [sharer, *watchers]:
            bot.leave()
        server.stop()


def run():
    results = [share_once() for _ in range(REPEATS)]
    save("screen_share", results)
    return results


def main():
    results = run()
    fps = [median(r["fps_per_watcher"]) for r in results]
    cpu = [r["sharer_cpu_cores"] for r in results]
    delay = [median(r["delay_ms_per_second"]) for r in results]
    print(f"{'figure':48} {'median':>8} {'min':>8} {'max':>8}")
    print(f"{'frames per second received (median watcher)':48} {median(fps):8.1f} {min(fps):8.1f} {max(fps):8.1f}")
    print(f"{'capture to display (ms)':48} {median(delay):8.0f} {min(delay):8.0f} {max(delay):8.0f}")
    print(f"{'sharer CPU (cores busy)':48} {median(cpu):8.2f} {min(cpu):8.2f} {max(cpu):8.2f}")


if __name__ == "__main__":
    sys.exit(main())
