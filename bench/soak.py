#!/usr/bin/env python3
"""A long call: six participants (five bots and the application, or six bots with
--no-app) for 20 minutes, two of them sharing a screen that the others watch, and the
server restarted halfway. Every 10 s the resident memory of each participant is read; the
report gives each one's slope after the warm-up (MB per hour) and whether, at the end,
every participant still hears every other. Run it through scripts/test-environment:

    scripts/test-environment bench/soak.py [--minutes 20] [--no-app]

Raw readings go to build/bench/soak.json."""
import argparse
import array
import math
import subprocess
import sys
import time

from common import HEADLESS, App, Bot, Server, save, status_mb

WARM_UP_S = 180  # or a quarter of a shorter run
SAMPLE_S = 10
APP_TONE = 900


def bot_tone(i):
    return 300 + 100 * i


def slope_mb_per_hour(samples):
    """Least-squares slope of (seconds, MB) readings."""
    n = len(samples)
    if n < 2:
        return float("nan")
    mean_t = sum(t for t, _ in samples) / n
    mean_m = sum(m for _, m in samples) / n
    covariance = sum((t - mean_t) * (m - mean_m) for t, m in samples)
    variance = sum((t - mean_t) ** 2 for t, _ in samples)
    return covariance / variance * 3600


def bot_hears(bot, peer_ids, window_s=10):
    """Whether each peer's audio level was above silence in the bot's last seconds."""
    recent = [e for e in list(bot.events) if e["event"] == "stats"][-window_s:]
    return {peer: any(e["levels"].get(peer, 0) > 0.01 for e in recent) for peer in peer_ids}


def speaker_tones(hz_list, seconds=3):
    """Share of the speaker's energy at each tone, from the sound server's "spk" monitor."""
    rate = 16000
    raw = subprocess.run(["timeout", str(seconds), "parec", "--device=spk.monitor", "--format=s16le",
                          f"--rate={rate}", "--channels=1", "--raw"], capture_output=True).stdout
    samples = array.array("h", raw[: len(raw) // 2 * 2])
    total = sum(s * s for s in samples) or 1
    shares = {}
    for hz in hz_list:  # Goertzel
        coefficient = 2 * math.cos(2 * math.pi * hz / rate)
        previous = before = 0.0
        for s in samples:
            previous, before = s + coefficient * previous - before, previous
        power = previous * previous + before * before - coefficient * previous * before
        shares[hz] = 2 * power / len(samples) / total if samples else 0
    return shares


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--no-app", action="store_true")
    args = parser.parse_args()
    duration = args.minutes * 60

    server = Server()
    port = server.address.rsplit(":", 1)[1]
    bot_count = 6 if args.no_app else 5
    bots = []
    for i in range(bot_count):
        role = ["--share", "640x360@10"] if i < 2 else ["--watch", "all"]
        bots.append(Bot(server, f"bot{i}", "--tone", str(bot_tone(i)), *role, environment=HEADLESS))
        bots[-1].wait_for(lambda e: e["event"] == "login-success")
    app = None
    if not args.no_app:
        app = App(microphone_tone=APP_TONE)
        app.join(server, "app")
    members = [(f"bot{i}", bot) for i, bot in enumerate(bots)] + ([("app", app)] if app else [])
    samples = {name: [] for name, _ in members}
    restarted = False
    started = time.monotonic()
    try:
        while (elapsed := time.monotonic() - started) < duration:
            if not restarted and elapsed >= duration / 2:
                print(f"{elapsed:6.0f} s: restarting the server", flush=True)
                server.stop()
                server = Server("--listen", f"127.0.0.1:{port}")
                restarted = True
            crashed = [name for name, member in members if member.process.poll() is not None]
            if crashed:
                raise RuntimeError(f"ended during the call: {', '.join(crashed)}")
            for name, member in members:
                samples[name].append((elapsed, status_mb(member.process.pid, "VmRSS")))
            time.sleep(SAMPLE_S)

        ids = {f"bot{i}": bot.wait_for(lambda e: e["event"] == "login-success")[-1]["id"]
               for i, bot in enumerate(bots)}
        app_id = None
        if app:
            peers_seen = set().union(*(e["levels"].keys() for e in bots[0].events if e["event"] == "stats"))
            app_id = next(iter(peers_seen - set(ids.values())), None)
        hearing = {}
        for i, bot in enumerate(bots):
            others = [peer for name, peer in ids.items() if name != f"bot{i}"] + ([app_id] if app_id else [])
            hearing[f"bot{i}"] = bot_hears(bot, others)
        if app:
            # Against frequencies nobody sends: a loaded machine smears the tones, but a
            # tone that arrives still stands far above those.
            unused = [1150, 1450]
            shares = speaker_tones([bot_tone(i) for i in range(bot_count)] + unused)
            floor = max(max(shares[hz] for hz in unused), 1e-6)
            hearing["app"] = {f"bot{i}": shares[bot_tone(i)] > 20 * floor for i in range(bot_count)}
    finally:
        for bot in bots:
            bot.leave()
        if app:
            app.leave()
        server.stop()

    report = {}
    for name, readings in samples.items():
        after_warm_up = [(t, m) for t, m in readings if t >= min(WARM_UP_S, duration / 4)]
        report[name] = {
            "rss_mb_start": after_warm_up[0][1] if after_warm_up else None,
            "rss_mb_end": readings[-1][1],
            "slope_mb_per_hour": slope_mb_per_hour(after_warm_up),
            "hears_everyone": all(hearing.get(name, {}).values()) and bool(hearing.get(name)),
        }
    save("soak", {"minutes": args.minutes, "samples": samples, "hearing": hearing, "report": report})

    print(f"soak of {args.minutes:g} min, server restarted at {args.minutes / 2:g} min")
    print(f"{'participant':12} {'RSS after warm-up':>18} {'RSS at end':>11} {'slope MB/h':>11} {'hears all':>10}")
    for name, row in report.items():
        print(f"{name:12} {row['rss_mb_start']:18.1f} {row['rss_mb_end']:11.1f} "
              f"{row['slope_mb_per_hour']:11.2f} {'yes' if row['hears_everyone'] else 'NO':>10}")
    return 0 if all(row["hears_everyone"] for row in report.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
