#!/usr/bin/env python3
"""CPU seconds and memory per participant in a 6-person mesh over 60 s: six bots; the
application with five bots; six browser participants (headless Chromium running the
browser page, every process of each browser counted). Every participant sends a tone and
hears the other five. Memory is the proportional set size (PSS, the largest of three
readings after the CPU window), which counts a page shared between a browser's processes
once, and the peak RSS.
Each kind runs three times. Run it through scripts/test-environment. Raw results go to
build/bench/mesh_cost.json."""
import sys
import time

from common import App, Bot, Browser, Server, median, save

SIZE = 6
SECONDS = 60
PSS_READINGS = 3
REPEATS = 3


def measure(start_participants):
    """CPU seconds over the window and memory of each participant that is measured."""
    server = Server()
    participants, measured = start_participants(server)
    try:
        for participant in participants:
            if not isinstance(participant, App):  # it reports no events; the others hear it
                participant.wait_for(lambda e, p=participant: p.count("first-audio") >= SIZE - 1, timeout=60)
        time.sleep(2)
        before = [p.cpu_seconds() for p in measured]
        time.sleep(SECONDS)
        cpu = [p.cpu_seconds() - start for p, start in zip(measured, before)]
        # After the CPU window, as reading a browser's memory takes a while.
        pss = [0.0] * len(measured)
        for _ in range(PSS_READINGS):
            pss = [max(peak, p.pss_mb()) for peak, p in zip(pss, measured)]
            time.sleep(1)
        rss = [p.peak_rss_mb() for p in measured]
        return {"cpu_seconds": cpu, "peak_pss_mb": pss, "peak_rss_mb": rss}
    finally:
        for participant in participants:
            participant.leave()
        server.stop()


def bots(server):
    everyone = [Bot(server, f"bot{i}", "--tone", str(300 + 100 * i)) for i in range(SIZE)]
    return everyone, everyone


def application(server):
    others = [Bot(server, f"bot{i}", "--tone", str(300 + 100 * i)) for i in range(SIZE - 1)]
    for bot in others:
        bot.wait_for(lambda e: e["event"] == "login-success")
    app = App(microphone_tone=900)
    app.join(server, "app")
    return [app, *others], [app]


def browsers(server):
    everyone = [Browser(server, f"browser{i}", tone=300 + 100 * i) for i in range(SIZE)]
    return everyone, everyone


def run():
    """Each kind's runs; in each, a figure per measured participant."""
    results = {kind: [measure(start) for _ in range(REPEATS)]
               for kind, start in (("bot", bots), ("app", application), ("browser", browsers))}
    save("mesh_cost", results)
    return results


def per_run(runs, figure):
    """The median participant's `figure` in each run."""
    return [median(run[figure]) for run in runs]


def main():
    results = run()
    print(f"{'6-person mesh over 60 s':30} {'CPU s':>8} {'peak PSS MB':>12} {'peak RSS MB':>12}")
    for kind, runs in results.items():
        print(f"{kind:30} {median(per_run(runs, 'cpu_seconds')):8.2f} {median(per_run(runs, 'peak_pss_mb')):12.1f}"
              f" {median(per_run(runs, 'peak_rss_mb')):12.1f}")


if __name__ == "__main__":
    sys.exit(main())
