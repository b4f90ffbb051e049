#!/usr/bin/env python3
"""Where a participant's CPU goes in a 6-person call (the application, or a bot, beside
five bots, every participant sending a tone), thread by thread (threads of one name are
summed, and counted):
- CPU-seconds a minute, from /proc/PID/task/*/stat over the window;
- context switches a second (voluntary and involuntary, from /proc/PID/task/*/status), over
  the same window: each voluntary one is a wait that something had to end with a wakeup;
- the system calls a second behind them, in a separate, shorter window after it, so that
  counting them cannot touch the CPU figures: `perf stat --per-thread` counting the
  kernel's syscall tracepoints (counted in the kernel, nothing is traced to user space),
  in groups: futex, sends, receives, socket polls, reads and writes (eventfd and pipe
  wakeups among them), and all of them.
Threads are named by libwebrtc, Qt, PulseAudio and the engine; the components table below
groups the names by what the thread does ("other" when no pattern matches). The statistics
poll has no thread of its own (it runs on libwebrtc's threads and the UI thread): its cost
is measured on a 6-bot mesh as the CPU of a bot polling as the application does (levels
every 250 ms, statistics requests every 2 s), less that of a bot that does not poll.

Run it through scripts/test-environment (or `bench/run breakdown`), as root for perf's
tracepoints. Options: --kinds app,bot  --seconds 40  --syscall-seconds 10  --repeats 3
--no-poll (skips the statistics poll's measurement). Raw results (every thread name, every
run) go to build/bench/breakdown.json."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

import mesh_cost
from common import Bot, Server, median, save

SIZE = 6
SECONDS = 40
SYSCALL_SECONDS = 10
REPEATS = 3
KINDS = ("app", "bot")

# Thread names (as the kernel keeps them: 15 characters at most) to components, first match.
COMPONENTS = [
    (r"^talvoro$", "UI thread: QML, bindings, the statistics poll's results, event loop, and drawing "
                   "where there is no GPU (Qt Quick's software renderer)"),
    (r"^talvoro-bot$", "the bot's main thread: its event loop, signaling, the statistics poll's results"),
    (r"^QSGRenderThread$", "scene-graph rendering through OpenGL (a GPU's, or Mesa's llvmpipe)"),
    (r"^llvmpipe", "scene-graph rendering through OpenGL (a GPU's, or Mesa's llvmpipe)"),
    (r"^AudioEncoder", "Opus encoding, one queue per peer connection"),
    (r"^talvoro-sound$", "the call's audio device, one PulseAudio main loop: the microphone's echo cancellation "
                         "and other processing, the Opus decoding and mixing of what is played"),
    (r"^talvoro-devices$", "the sound server's device list and the microphone's level meter (a PulseAudio main loop)"),
    (r"^talvoro-cues$", "the call's cues, joining, leaving and muting (a PulseAudio main loop)"),
    (r"^threaded-ml$", "PulseAudio main loops of other libraries"),
    (r"^TestAudioDevice", "the bot's audio device thread (libwebrtc's test device): its tone, and the decoding "
                          "and mixing of what it plays"),
    (r"^talvoro-network$", "libwebrtc network and worker thread: sockets, SRTP, ICE, RTP/RTCP, "
                           "pacing, audio receive, statistics"),
    (r"^talvoro-worker$", "libwebrtc worker thread: RTP/RTCP, audio receive, statistics"),
    (r"^talvoro-audio$", "the shared audio-rate task queues: Opus encoding of every connection"),
    (r"^talvoro-signal", "libwebrtc signaling thread: the peer connections' API, statistics collection"),
    (r"^(rtp_send_contro|PacerThread|TaskQueuePacedS|ModuleProcessTh)", "libwebrtc pacing and RTP sending"),
    (r"^(IncomingVideoSt|DecodingQueue|EncoderQueue|VideoEncoderQue)", "video (no share: idle)"),
    (r"^(QXcbEventQueue|QDBusConnection|Qt bearer|QThread)", "Qt's helper threads"),
]

# The syscalls counted, by group; "all" counts every one.
SYSCALLS = {
    "futex": ["futex"],
    "sends": ["sendto", "sendmsg", "sendmmsg"],
    "receives": ["recvfrom", "recvmsg", "recvmmsg"],
    "polls": ["epoll_wait", "epoll_pwait", "poll", "ppoll"],
    "reads/writes": ["read", "write"],
}
FIGURES = ["cpu_per_minute", "switches_per_second", "voluntary_per_second"]
SYSCALL_FIGURES = [*SYSCALLS, "all"]


def component(thread):
    for pattern, name in COMPONENTS:
        if re.search(pattern, thread):
            return name
    return "other"


def threads(pid):
    """For each live thread of the process, by thread id: its name, CPU seconds so far, and
    voluntary and involuntary context switches so far."""
    ticks = os.sysconf("SC_CLK_TCK")
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            stat = open(f"/proc/{pid}/task/{task}/stat").read()
            status = open(f"/proc/{pid}/task/{task}/status").read()
        except OSError:
            continue  # ended meanwhile
        fields = stat.rsplit(")", 1)[1].split()
        switches = {key: int(value) for key, value in re.findall(r"^(\w+_ctxt_switches):\s+(\d+)", status, re.M)}
        found[task] = {"name": stat[stat.index("(") + 1:stat.rindex(")")],
                       "cpu": (int(fields[11]) + int(fields[12])) / ticks,
                       "voluntary": switches.get("voluntary_ctxt_switches", 0),
                       "involuntary": switches.get("nonvoluntary_ctxt_switches", 0)}
    return found


def by_name(before, after, seconds):
    """Each thread name's figures over the window: threads alive at both readings only (a
    thread's counts go with it), summed over the threads of that name."""
    named = {}
    for task, end in after.items():
        start = before.get(task)
        if start is None or start["name"] != end["name"]:
            continue
        figures = named.setdefault(end["name"], {"threads": 0, **{f: 0.0 for f in FIGURES}})
        figures["threads"] += 1
        figures["cpu_per_minute"] += (end["cpu"] - start["cpu"]) * 60 / seconds
        voluntary = end["voluntary"] - start["voluntary"]
        figures["voluntary_per_second"] += voluntary / seconds
        figures["switches_per_second"] += (voluntary + end["involuntary"] - start["involuntary"]) / seconds
    return named


def syscalls(pid, seconds):
    """Syscalls a second of each thread name over `seconds`, by group, counted by perf in
    the kernel; or the reason they could not be counted."""
    perf = shutil.which("perf")
    if not perf:
        return "perf is not installed (scripts/install-deps installs linux-perf)"
    events = {f"syscalls:sys_enter_{call}": group for group, calls in SYSCALLS.items() for call in calls}
    events["raw_syscalls:sys_enter"] = "all"
    names = {task: threads_name(pid, task) for task in os.listdir(f"/proc/{pid}/task")}
    done = subprocess.run([perf, "stat", "--per-thread", "-x", ";", "-e", ",".join(events), "-p", str(pid), "--",
                           "sleep", str(seconds)], capture_output=True, text=True)
    counted = {}
    for line in done.stderr.splitlines():
        fields = line.split(";")
        if len(fields) < 4 or fields[3] not in events:
            continue
        thread, count = fields[0], fields[1]
        tid = thread.rsplit("-", 1)[-1]
        name = names.get(tid) or thread.rsplit("-", 1)[0]
        figures = counted.setdefault(name, {group: 0.0 for group in SYSCALL_FIGURES})
        if count.isdigit():
            figures[events[fields[3]]] += int(count) / seconds
    if not counted:
        return f"perf counted nothing: {done.stderr.strip()[-300:]}"
    return counted


def threads_name(pid, task):
    try:
        return open(f"/proc/{pid}/task/{task}/comm").read().strip()
    except OSError:
        return None


def start_room(kind, server):
    """Five bots, then the measured participant (the application or a bot)."""
    return mesh_cost.beside_bots(kind, SIZE)(server)[0]


def measure(kind, seconds, syscall_seconds):
    server = Server()
    participants = []
    try:
        participants = start_room(kind, server)
        for participant in participants:
            if isinstance(participant, Bot):
                participant.wait_for(lambda e, p=participant: p.count("first-audio") >= SIZE - 1, timeout=60)
        pid = participants[0].process.pid
        time.sleep(2)
        before = threads(pid)
        time.sleep(seconds)
        result = {"threads": by_name(before, threads(pid), seconds)}
        result["syscalls"] = syscalls(pid, syscall_seconds) if syscall_seconds else "not counted"
        return result
    finally:
        for participant in participants:
            participant.leave()
        server.stop()


def bot_cpu_per_minute(stats_period_ms, seconds):
    """The median bot's CPU seconds a minute in a 6-bot mesh, polling statistics at the period."""
    def bots(server):
        everyone = [Bot(server, f"bot{i}", "--tone", str(mesh_cost.tone(i)), "--stats-period", str(stats_period_ms))
                    for i in range(SIZE)]
        return everyone, everyone
    return median(mesh_cost.measure(bots, seconds)["cpu_per_minute"])


def run(kinds=KINDS, seconds=SECONDS, syscall_seconds=SYSCALL_SECONDS, repeats=REPEATS, poll=True):
    results = {"seconds": seconds, "syscall_seconds": syscall_seconds, "repeats": repeats,
               "kinds": {kind: [] for kind in kinds}}
    for repeat in range(repeats):
        for kind in mesh_cost.rotated(list(kinds), repeat):
            print(f"breakdown: {kind}, repeat {repeat + 1} of {repeats}", file=sys.stderr, flush=True)
            results["kinds"][kind].append(measure(kind, seconds, syscall_seconds))
    if poll:
        results["statistics_poll"] = [bot_cpu_per_minute(250, seconds) - bot_cpu_per_minute(3_600_000, seconds)
                                      for _ in range(repeats)]
    save("breakdown", results)
    return results


def spread(values, digits=1):
    values = sorted(values)
    return f"{median(values):.{digits}f} [{values[0]:.{digits}f}-{values[-1]:.{digits}f}]"


def print_table(results, origin=""):
    if "kinds" not in results:
        print("breakdown: raw results from before it counted switches and syscalls; run it again")
        return
    for kind, runs in results["kinds"].items():
        if not runs:
            continue
        label = "the application" if kind == "app" else "a bot"
        print(f"{label} beside 5 bots, by component{origin}: CPU-s a minute, median [range] of {len(runs)} runs")
        grouped = []
        for r in runs:
            totals = {}
            for name, figures in r["threads"].items():
                totals[component(name)] = totals.get(component(name), 0) + figures["cpu_per_minute"]
            grouped.append(totals)
        components = sorted({c for g in grouped for c in g}, key=lambda c: -sum(g.get(c, 0) for g in grouped))
        for c in components:
            print(f"  {c:100} {spread([g.get(c, 0) for g in grouped]):>18}")
        print(f"  {'total':100} {spread([sum(g.values()) for g in grouped]):>18}")
        print()
        print_threads(kind, runs, origin, results)
        print()
    if "statistics_poll" in results:
        print(f"the statistics poll as the application's, on libwebrtc's threads (measured on a bot): CPU-s a minute "
              f"{spread(results['statistics_poll'], 2)}")


def print_threads(kind, runs, origin, results):
    """By thread name: the medians of the runs, and the window each figure comes from."""
    names = {n for r in runs for n in r["threads"]}
    names = sorted(names, key=lambda n: -sum(r["threads"].get(n, {}).get("cpu_per_minute", 0) for r in runs))
    counted = [r["syscalls"] for r in runs if isinstance(r["syscalls"], dict)]
    heading = (f"{kind} by thread{origin} (CPU and switches over {results['seconds']} s, syscalls a second over "
               f"{results['syscall_seconds']} s after it; medians of {len(runs)} runs)")
    print(heading)
    columns = ["threads", "CPU-s/min", "switches/s", "voluntary/s", *SYSCALL_FIGURES]
    print(f"  {'thread':16}" + "".join(f"{c:>13}" for c in columns))

    def med(values):
        return median(values) if values else 0

    rows = [*names, "all threads"]
    for name in rows:
        if name == "all threads":
            picks = [{f: sum(t[f] for t in r["threads"].values()) for f in ["threads", *FIGURES]} for r in runs]
            calls = [{g: sum(t[g] for t in c.values()) for g in SYSCALL_FIGURES} for c in counted]
        else:
            picks = [r["threads"][name] for r in runs if name in r["threads"]]
            calls = [c.get(name, {g: 0 for g in SYSCALL_FIGURES}) for c in counted]
        cells = [f"{med([p['threads'] for p in picks]):.0f}", f"{med([p['cpu_per_minute'] for p in picks]):.2f}",
                 f"{med([p['switches_per_second'] for p in picks]):.0f}",
                 f"{med([p['voluntary_per_second'] for p in picks]):.0f}"]
        cells += [f"{med([c[g] for c in calls]):.0f}" if counted else "" for g in SYSCALL_FIGURES]
        print(f"  {name[:16]:16}" + "".join(f"{c:>13}" for c in cells))
    problems = {r["syscalls"] for r in runs if not isinstance(r["syscalls"], dict)}
    for problem in problems:
        print(f"  syscalls not counted in {len(runs) - len(counted)} runs: {problem}")


def arguments(argv):
    parser = argparse.ArgumentParser(description="A participant's CPU, switches and syscalls by thread.")
    parser.add_argument("--kinds", default=",".join(KINDS), help="of app,bot (default both)")
    parser.add_argument("--seconds", type=int, default=SECONDS, help="CPU window (default %(default)s)")
    parser.add_argument("--syscall-seconds", type=int, default=SYSCALL_SECONDS,
                        help="syscall window, after the CPU one; 0 counts none (default %(default)s)")
    parser.add_argument("--repeats", type=int, default=REPEATS, help="default %(default)s")
    parser.add_argument("--no-poll", action="store_true", help="skip the statistics poll's cost")
    options = parser.parse_args(argv)
    kinds = [k for k in options.kinds.split(",") if k]
    if not kinds or any(k not in KINDS for k in kinds):
        parser.error(f"--kinds takes some of {','.join(KINDS)}")
    if options.seconds < 1 or options.repeats < 1 or options.syscall_seconds < 0:
        parser.error("--seconds and --repeats at least 1, --syscall-seconds at least 0")
    return {"kinds": kinds, "seconds": options.seconds, "syscall_seconds": options.syscall_seconds,
            "repeats": options.repeats, "poll": not options.no_poll}


def main(argv=None):
    print_table(run(**arguments(sys.argv[1:] if argv is None else argv)))


if __name__ == "__main__":
    sys.exit(main())
