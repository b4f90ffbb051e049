#!/usr/bin/env python3
"""Join to first remote audio in rooms of 2, 4, 6 and 8: a bot joins, and for reference a
browser participant (headless Chromium running the browser page). Either way the room is
the same, bots that already hear each other, so only the newcomer differs. The figure is
the time from its start until it first hears somebody (bot: since its process started,
engine start included; browser: since the page began loading, the browser's own start-up
not included). Raw results go to build/bench/join.json; a run whose room never came
together stays in them as null."""
import sys

from common import Bot, Browser, Server, median, save, succeeded

SIZES = (2, 4, 6, 8)
REPEATS = {"bot": 5, "browser": 3}


def join_latency(kind, room_size):
    server = Server()
    members = []
    try:
        for i in range(room_size - 1):
            members.append(Bot(server, f"member{i}", "--tone", str(300 + 100 * i)))
            members[-1].wait_for(lambda e: e["event"] == "login-success", timeout=30)
        for member in members:
            member.wait_for(lambda e, m=member: m.count("first-audio") >= room_size - 2, timeout=30)
        newcomer = Bot(server, "newcomer", "--tone", "1500") if kind == "bot" else Browser(server, "newcomer", tone=1500)
        members.append(newcomer)
        return min(e["ms"] for e in newcomer.wait_for(lambda e: e["event"] == "first-audio", timeout=30))
    except TimeoutError:
        return None  # the room never came together: counted as a failed run
    finally:
        for member in members:
            member.leave()
        server.stop()


def run():
    results = {kind: {str(size): [join_latency(kind, size) for _ in range(repeats)] for size in SIZES}
               for kind, repeats in REPEATS.items()}
    save("join", results)
    return results


def main():
    results = run()
    print(f"{'join to first remote audio (ms)':34} {'bot':>8} {'browser':>8}")
    for size in SIZES:
        figures = [succeeded(results[kind][str(size)]) for kind in ("bot", "browser")]
        print(f"{f'room of {size}':34}", *(f"{median(ms):8.0f}" if ms else f"{'none':>8}" for ms in figures))


if __name__ == "__main__":
    sys.exit(main())
