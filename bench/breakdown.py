#!/usr/bin/env python3
"""Where the application's CPU goes in a 6-person call (the application with five bots,
every participant sending a tone): CPU seconds per minute of each of its threads, grouped
by what the thread does, read from /proc/PID/task/*/stat over the window. Threads are
named by libwebrtc, Qt, PulseAudio and the engine; a name not in the table below counts
under "other". The statistics poll has no thread of its own (it runs on libwebrtc's
threads and the UI thread): its cost is measured on a 6-bot mesh as the CPU of a bot
polling every 250 ms, as the application does, less that of a bot that does not poll.
Run it through scripts/test-environment. Raw results (every thread, by name) go to
build/bench/breakdown.json."""
import os
import re
import sys
import time

import mesh_cost
from common import App, Bot, Server, median, save

SIZE = 6
SECONDS = 60
REPEATS = 3

# Thread names (as the kernel keeps them: 15 characters at most) to components, first match.
COMPONENTS = [
    (r"^talvoro$", "UI thread: QML, bindings, the statistics poll's results, event loop, and drawing "
                   "where there is no GPU (Qt Quick's software renderer)"),
    (r"^QSGRenderThread$", "scene-graph rendering through OpenGL (a GPU's, or Mesa's llvmpipe)"),
    (r"^llvmpipe", "scene-graph rendering through OpenGL (a GPU's, or Mesa's llvmpipe)"),
    (r"^AudioEncoder", "Opus encoding, one queue per peer connection"),
    (r"^threaded-ml$", "sound server thread: echo cancellation and the other processing, Opus decoding, mixing"),
    (r"^talvoro-network$", "libwebrtc network and worker thread: sockets, SRTP, ICE, RTP/RTCP, "
                           "pacing, audio receive, statistics"),
    (r"^talvoro-worker$", "libwebrtc worker thread: RTP/RTCP, audio receive, statistics"),
    (r"^talvoro-audio$", "the shared audio-rate task queues: Opus encoding of every connection"),
    (r"^talvoro-signal", "libwebrtc signaling thread: the peer connections' API, statistics collection"),
    (r"^(rtp_send_contro|PacerThread|TaskQueuePacedS|ModuleProcessTh)", "libwebrtc pacing and RTP sending"),
    (r"^(IncomingVideoSt|DecodingQueue|EncoderQueue|VideoEncoderQue)", "video (no share: idle)"),
    (r"^(QXcbEventQueue|QDBusConnection|Qt bearer|QThread)", "Qt's helper threads"),
]


def component(thread):
    for pattern, name in COMPONENTS:
        if re.search(pattern, thread):
            return name
    return "other"


def threads(pid):
    """CPU seconds so far of each live thread of the process, summed by thread name."""
    ticks = os.sysconf("SC_CLK_TCK")
    totals = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            stat = open(f"/proc/{pid}/task/{task}/stat").read()
        except OSError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        totals[name] = totals.get(name, 0) + (int(fields[11]) + int(fields[12])) / ticks
    return totals


def measure():
    server = Server()
    others = [Bot(server, f"bot{i}", "--tone", str(300 + 100 * i)) for i in range(SIZE - 1)]
    app = None
    try:
        for bot in others:
            bot.wait_for(lambda e: e["event"] == "login-success")
        app = App(microphone_tone=900)
        app.join(server, "app")
        for bot in others:
            bot.wait_for(lambda e, b=bot: b.count("first-audio") >= SIZE - 1, timeout=60)
        time.sleep(2)
        before = threads(app.process.pid)
        time.sleep(SECONDS)
        after = threads(app.process.pid)
        return {name: (after[name] - before.get(name, 0)) * 60 / SECONDS for name in after}
    finally:
        for participant in [*others, app]:
            if participant:
                participant.leave()
        server.stop()


def bot_cpu_per_minute(stats_period_ms):
    """The median bot's CPU seconds a minute in a 6-bot mesh, polling statistics at the period."""
    def bots(server):
        everyone = [Bot(server, f"bot{i}", "--tone", str(300 + 100 * i), "--stats-period", str(stats_period_ms))
                    for i in range(SIZE)]
        return everyone, everyone
    return median(mesh_cost.measure(bots)["cpu_seconds"]) * 60 / mesh_cost.SECONDS


def by_component(per_thread):
    grouped = {}
    for name, seconds in per_thread.items():
        grouped[component(name)] = grouped.get(component(name), 0) + seconds
    return dict(sorted(grouped.items(), key=lambda item: -item[1]))


def run():
    results = {"threads": [measure() for _ in range(REPEATS)],
               "statistics_poll": [bot_cpu_per_minute(250) - bot_cpu_per_minute(3_600_000) for _ in range(REPEATS)]}
    save("breakdown", results)
    return results


def print_table(results, origin=""):
    grouped = [by_component(r) for r in results["threads"]]
    names = sorted({n for g in grouped for n in g}, key=lambda n: -sum(g.get(n, 0) for g in grouped))
    print(f"{'application, 6-person call: CPU s per minute' + origin:88} {'median':>7} {'range':>12}")
    for name in names:
        values = sorted(g.get(name, 0) for g in grouped)
        print(f"{name:88} {values[len(values) // 2]:7.2f} {values[0]:5.2f}-{values[-1]:.2f}")
    totals = sorted(sum(g.values()) for g in grouped)
    print(f"{'total':88} {totals[len(totals) // 2]:7.2f} {totals[0]:5.2f}-{totals[-1]:.2f}")
    poll = sorted(results["statistics_poll"])
    print(f"{'of which the statistics poll, on libwebrtc threads (measured on a bot)':88} "
          f"{poll[len(poll) // 2]:7.2f} {poll[0]:5.2f}-{poll[-1]:.2f}")


def main():
    print_table(run())


if __name__ == "__main__":
    sys.exit(main())
