#!/usr/bin/env python3
"""The desktop application's cost: CPU and peak RSS idle (login form) and in a call of
four (three bots, one of them sharing a screen that the application watches), and the
scene graph's frame times while the levels and pings update. Run it through
scripts/test-environment (display, sound server, isolated network). Raw results go to
build/bench/app.json."""
import re
import sys
import time

from common import HEADLESS, App, Bot, Server, cpu_seconds, median, peak_rss_mb, save

SECONDS = 15


def cpu_share(pid, seconds):
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds


def main():
    app = App("qt.scenegraph.time.renderloop=true")
    server = Server()
    bots = []
    try:
        time.sleep(1)
        idle_cpu = cpu_share(app.process.pid, SECONDS)
        idle_rss = peak_rss_mb(app.process.pid)

        bots.append(Bot(server, "sharer", "--tone", "600", "--share", "1280x720@15", environment=HEADLESS))
        bots[0].wait_for(lambda e: e["event"] == "login-success")
        bots += [Bot(server, f"bot{i}", "--tone", str(300 + 100 * i)) for i in range(2)]
        app.join(server, "app")
        bots[0].wait_for(lambda e: len({x["peer"] for x in bots[0].events if x["event"] == "remote-stream"}) >= 3,
                         timeout=30)
        tile_width = (app.width - 24) / 3
        app.click(2 * tile_width + 12 - 40, 90)  # "Watch" on the sharer's tile
        time.sleep(3)
        frames_before = len(app.log)
        call_cpu = cpu_share(app.process.pid, SECONDS)
        call_rss = peak_rss_mb(app.process.pid)
        frame_ms = [int(m.group(1)) for line in app.log[frames_before:]
                    if (m := re.search(r"[Ff]rame rendered (?:with '\w+' renderloop )?in (\d+)ms", line))]
    finally:
        for bot in bots:
            bot.leave()
        app.leave()
        server.stop()
    results = {"idle_cpu_cores": idle_cpu, "idle_peak_rss_mb": idle_rss, "call_cpu_cores": call_cpu,
               "call_peak_rss_mb": call_rss, "frame_ms": frame_ms}
    print(f"{'figure':52} {'value':>10}")
    print(f"{'application CPU, idle (cores busy)':52} {idle_cpu:10.3f}")
    print(f"{'application peak RSS, idle (MB)':52} {idle_rss:10.1f}")
    print(f"{'application CPU, call of 4 + watched screen (cores)':52} {call_cpu:10.3f}")
    print(f"{'application peak RSS, call of 4 + watched screen (MB)':52} {call_rss:10.1f}")
    if frame_ms:
        print(f"{'frame time while levels update, median (ms)':52} {median(frame_ms):10.1f}")
        print(f"{'frame time while levels update, max (ms)':52} {max(frame_ms):10.1f}")
        print(f"{'frames rendered per second':52} {len(frame_ms) / SECONDS:10.1f}")
    print("raw results:", save("app", results))


if __name__ == "__main__":
    sys.exit(main())
