#!/usr/bin/env python3
"""CPU seconds and peak RSS per participant in a 6-person mesh over 60 s: six bots; the
application with five bots; six browser participants (headless Chromium running the
browser page, every process of each browser counted). Every participant sends a tone and
hears the other five. Run it through scripts/test-environment. Raw results go to
build/bench/mesh_cost.json."""
import sys
import time

from common import App, Bot, Browser, Server, median, save

SIZE = 6
SECONDS = 60


def measure(start_participants):
    """CPU seconds over the window and peak RSS of each participant that is measured."""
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
        rss = [p.peak_rss_mb() for p in measured]
        return {"cpu_seconds": cpu, "peak_rss_mb": rss}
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
    results = {"bot": measure(bots), "app": measure(application), "browser": measure(browsers)}
    save("mesh_cost", results)
    return results


def main():
    results = run()
    print(f"{'6-person mesh over 60 s':30} {'CPU s':>8} {'peak RSS MB':>12}")
    for kind, figures in results.items():
        print(f"{kind:30} {median(figures['cpu_seconds']):8.2f} {median(figures['peak_rss_mb']):12.1f}")


if __name__ == "__main__":
    sys.exit(main())
