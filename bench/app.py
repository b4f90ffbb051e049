#!/usr/bin/env python3
"""The desktop application's cost: CPU and peak RSS idle (login form) and in a call of
four (three bots, one of them sharing a screen that the application watches), and the
scene graph's frame times while the levels and pings update. Runs under its own Xvfb when
there is no display; loopback only. Raw results go to build/bench/app.json."""
import os
import re
import subprocess
import sys
import threading
import time

from common import BUILD, Bot, Server, cpu_seconds, median, peak_rss_mb, save

APP = os.path.join(BUILD, "src", "talvoro")
SECONDS = 15


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def cpu_share(pid, seconds):
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds


def main():
    xvfb = None
    if not os.environ.get("DISPLAY"):
        xvfb = subprocess.Popen(["Xvfb", ":93", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stderr=subprocess.DEVNULL)
        os.environ["DISPLAY"] = ":93"
        time.sleep(1)
    environment = dict(os.environ, QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true")
    app = subprocess.Popen([APP], env=environment, stderr=subprocess.PIPE, text=True)
    frame_log = []
    threading.Thread(target=lambda: frame_log.extend(app.stderr), daemon=True).start()
    server = Server()
    bots = []
    try:
        window = ""
        while not window:
            time.sleep(0.2)
            window = xdotool("search", "--name", "^Talvoro$").split("\n")[0]
        time.sleep(3)
        idle_cpu = cpu_share(app.pid, SECONDS)
        idle_rss = peak_rss_mb(app.pid)

        os.environ.pop("DISPLAY")
        bots.append(Bot(server, "sharer", "--tone", "600", "--share", "1280x720@15"))
        bots[0].wait_for(lambda e: e["event"] == "login-success")
        bots += [Bot(server, f"bot{i}", "--tone", str(300 + 100 * i)) for i in range(2)]
        os.environ["DISPLAY"] = environment["DISPLAY"]
        geometry = xdotool("getwindowgeometry", window)
        width, height = map(int, re.search(r"Geometry: (\d+)x(\d+)", geometry).groups())
        click = lambda x, y: xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")
        click(width // 2, height // 2 - 15)
        xdotool("type", "app")
        click(width // 2, height // 2 + 44)
        xdotool("key", "ctrl+a")
        xdotool("type", server.address)
        click(width // 2, height // 2 + 110)
        bots[0].wait_for(lambda e: len({x["peer"] for x in bots[0].events if x["event"] == "remote-stream"}) >= 3,
                         timeout=30)
        tile_width = (width - 24) / 3
        click(int(2 * tile_width + 12 - 40), 90)  # "Watch" on the sharer's tile
        time.sleep(3)
        frames_before = len(frame_log)
        call_cpu = cpu_share(app.pid, SECONDS)
        call_rss = peak_rss_mb(app.pid)
        frame_ms = [int(m.group(1)) for line in frame_log[frames_before:]
                    if (m := re.search(r"frame rendered in (\d+)ms", line))]
    finally:
        for bot in bots:
            bot.leave()
        app.terminate()
        app.wait()
        server.stop()
        if xvfb:
            xvfb.terminate()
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
