#!/usr/bin/env python3
"""Screen share 1920x1080@30 from one bot to three watchers over 20 s, three times: frames
per second each watcher receives (and, to tell where frames go, what the sharer sends each
and what each decodes or drops), the delay from drawing a frame to its delivery to the
watcher's video sink (the pattern carries its time), and the sharer's CPU. The sharer sends its generated
pattern (no display), so capture cost is the pattern's, not a desktop's. Loopback only;
raw results go to build/bench/screen_share.json."""
import sys
import time

from common import HEADLESS, Bot, Server, median, save, succeeded as ok

SECONDS = 20
REPEATS = 3


def per_second(reports, count):
    """What the reports after the first counted, over the time they cover: a report comes
    about once a second, but not to the millisecond. None without two reports."""
    if len(reports) < 2:
        return None
    seconds = (reports[-1]["ms"] - reports[0]["ms"]) / 1000
    return sum(count(e) for e in reports[1:]) / seconds


def screen_rates(bot, mark, direction):
    """Each peer's screen counters ("sent" or "received") per second since `mark`, for the
    peers in the first report and the last; a text (the sender's quality limitation) as last
    reported. A counter that went down (its stream began anew) has no rate."""
    reports = [e for e in bot.events[mark:] if e["event"] == "screen-traffic"]
    if len(reports) < 2:
        return {}
    first, last = reports[0][direction], reports[-1][direction]
    seconds = (reports[-1]["ms"] - reports[0]["ms"]) / 1000

    def rate(before, after):
        if not isinstance(after, (int, float)):
            return after
        return (after - before) / seconds if after >= before else None

    return {peer: {key: rate(first[peer].get(key, 0), value) for key, value in counters.items()}
            for peer, counters in last.items() if peer in first}


def sent_frames(result):
    """Frames per second the sharer sent its median watcher; None if it reported none."""
    sent = [p["framesSent"] for p in result["sent_per_second"].values() if p.get("framesSent") is not None]
    return median(sent) if sent else None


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
        sharer_mark = len(sharer.events)
        marks = [len(w.events) for w in watchers]
        time.sleep(SECONDS)
        sharer_cpu = (sharer.cpu_seconds() - start_cpu) / (time.monotonic() - start)
        fps, delays, received = [], [], []
        for watcher, mark in zip(watchers, marks):
            reports = [e for e in watcher.events[mark:] if e["event"] == "video"]
            shown = per_second(reports, lambda e: e["frames"])
            fps.append(shown if shown is not None else 0.0)  # a watcher whose screen went shows none
            delays += [e["delayMs"] for e in reports if "delayMs" in e]
            received.append(screen_rates(watcher, mark, "received"))
        sent = screen_rates(sharer, sharer_mark, "sent")
        return {"fps_per_watcher": fps, "delay_ms_per_second": delays, "sharer_cpu_cores": sharer_cpu,
                "sent_per_second": sent, "received_per_second": received}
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
    sent = ok([sent_frames(r) for r in results])
    print(f"{'frames per second sent (median watcher)':48} {median(sent):8.1f} {min(sent):8.1f} {max(sent):8.1f}")
    print(f"{'capture to display (ms)':48} {median(delay):8.0f} {min(delay):8.0f} {max(delay):8.0f}")
    print(f"{'sharer CPU (cores busy)':48} {median(cpu):8.2f} {min(cpu):8.2f} {max(cpu):8.2f}")


if __name__ == "__main__":
    sys.exit(main())
