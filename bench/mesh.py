#!/usr/bin/env python3
"""Join to first remote audio in rooms of 2, 4 and 6 bots, and CPU seconds and peak RSS
per bot in a 6-person mesh over 30 s. Loopback only. Prints a table; raw results go to
build/bench/mesh.json."""
import sys
import time

from common import Bot, Server, median, save

REPEATS = 5


def join_latency(room_size):
    """Milliseconds from the last bot's start until it hears its first peer, and all peers."""
    server = Server()
    bots = []
    try:
        for i in range(room_size - 1):
            bots.append(Bot(server, f"bot{i}", "--tone", str(300 + 100 * i)))
            bots[-1].wait_for(lambda e: e["event"] == "login-success")
        for bot in bots:
            if room_size > 2:
                bot.wait_for(lambda e, b=bot: b.count("first-audio") >= room_size - 2)
        newcomer = Bot(server, "newcomer", "--tone", "1500")
        bots.append(newcomer)
        heard = newcomer.wait_for(lambda e: e["event"] == "first-audio")
        newcomer.wait_for(lambda e: newcomer.count("first-audio") >= room_size - 1)
        times = sorted(e["ms"] for e in newcomer.events if e["event"] == "first-audio")
        return times[0], times[-1]
    finally:
        for bot in bots:
            bot.leave()
        server.stop()


def mesh_cost(room_size=6, seconds=30):
    server = Server()
    bots = [Bot(server, f"bot{i}", "--tone", str(300 + 100 * i)) for i in range(room_size)]
    try:
        for bot in bots:
            bot.wait_for(lambda e, b=bot: b.count("first-audio") >= room_size - 1, timeout=30)
        before = [bot.cpu_seconds() for bot in bots]
        time.sleep(seconds)
        cpu = [bot.cpu_seconds() - start for bot, start in zip(bots, before)]
        rss = [bot.peak_rss_mb() for bot in bots]
        return cpu, rss
    finally:
        for bot in bots:
            bot.leave()
        server.stop()


def main():
    results = {"join_ms": {}, "mesh6": {}}
    print(f"{'figure':44} {'median':>8} {'min':>8} {'max':>8}")
    for size in (2, 4, 6):
        runs = [join_latency(size) for _ in range(REPEATS)]
        first = [r[0] for r in runs]
        everyone = [r[1] for r in runs]
        results["join_ms"][size] = {"first": first, "all": everyone}
        print(f"{f'join to first remote audio, room of {size} (ms)':44} {median(first):8.0f} {min(first):8.0f} {max(first):8.0f}")
        print(f"{f'join to hearing all, room of {size} (ms)':44} {median(everyone):8.0f} {min(everyone):8.0f} {max(everyone):8.0f}")
    cpu, rss = mesh_cost()
    results["mesh6"] = {"cpu_seconds_per_30s": cpu, "peak_rss_mb": rss}
    print(f"{'CPU s per bot, 6-mesh over 30 s':44} {median(cpu):8.2f} {min(cpu):8.2f} {max(cpu):8.2f}")
    print(f"{'peak RSS per bot, 6-mesh (MB)':44} {median(rss):8.1f} {min(rss):8.1f} {max(rss):8.1f}")
    print("raw results:", save("mesh", results))


if __name__ == "__main__":
    sys.exit(main())
