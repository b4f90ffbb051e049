#!/usr/bin/env python3
"""Screen share across a link that loses packets at random, both ways (RTCP included), and
delays each by 20 ms each way: at 0, 5 and 15 % loss, the frames per second a watching
bot's video sink gets and the longest the picture stands still there, with a bot sharing
its moving test pattern at 640x360@15 and, as the reference, the browser page sharing its
moving canvas of the same size and rate. The watcher sits behind talvoro-impaired-link
(signaling aside, so that only the media crosses the loss); the sharer is outside it, so
every media packet between them crosses it. Raw results go to
build/bench/screen_share_loss.json."""
import os
import sys
import tempfile
import time

from common import BUILD, HEADLESS, Bot, Browser, Server, median, save, succeeded as ok
from screen_share import per_second, screen_rates

LOSSES = (0.0, 0.05, 0.15)
SHARERS = ("bot", "browser")
SETTLE_SECONDS = 5  # after the loss begins: the estimate and the encoder find their rate
SECONDS = 20
REPEATS = 5
DELAY_MS = 20  # each way: a round trip of 40 ms, as across a city, so that a retransmission costs time
LINK = os.path.join(BUILD, "tests", "talvoro-impaired-link")


def impair(control, line):
    fd = os.open(control, os.O_WRONLY)
    os.write(fd, (line + "\n").encode())
    os.close(fd)


def share_once(sharer_kind, loss, share="640x360@15", *bot_args):
    """One sharer, one watcher behind a link that loses `loss` of the packets: what the
    watcher's sink gets over SECONDS, or None when no picture came at all."""
    with tempfile.TemporaryDirectory() as directory:
        server = Server()
        port = server.address.rsplit(":", 1)[1]
        control = os.path.join(directory, "link")
        os.mkfifo(control, 0o600)
        link = [LINK, "--signaling-aside", "1", control, port, "--"]
        watcher = Bot(server, "watcher", "--watch", "sharer", launcher=link, address="127.0.0.1:" + port)
        sharer = None
        try:
            watcher.wait_for(lambda e: e["event"] == "login-success", timeout=30)
            sharer = (Bot(server, "sharer", "--share", share, *bot_args, environment=HEADLESS, loopback_only=False)
                      if sharer_kind == "bot" else Browser(server, "sharer", share="1"))
            watcher.wait_for(lambda e: e["event"] == "video" and e["frames"] > 0, timeout=60)
            impair(control, f"delay {DELAY_MS}")
            impair(control, f"loss {loss}")
            time.sleep(SETTLE_SECONDS)
            mark, sharer_mark = len(watcher.events), len(sharer.events)
            time.sleep(SECONDS)
            reports = [e for e in watcher.events[mark:] if e["event"] == "video"]
            stills = [e["longestStillMs"] for e in reports if "longestStillMs" in e]
            received = screen_rates(watcher, mark, "received")
            sent = screen_rates(sharer, sharer_mark, "sent")
            return {"fps": per_second(reports, lambda e: e["frames"]) or 0.0,
                    "longest_still_ms": max(stills) if stills else SECONDS * 1000,
                    "received_per_second": next(iter(received.values()), {}),
                    "sent_per_second": next(iter(sent.values()), {})}
        except TimeoutError:
            return None
        finally:
            for participant in (watcher, sharer):
                if participant:
                    participant.leave()
            server.stop()


def run():
    results = {kind: {str(loss): [] for loss in LOSSES} for kind in SHARERS}
    for _ in range(REPEATS):  # kinds and losses interleaved, so that a slow minute hits all alike
        for loss in LOSSES:
            for kind in SHARERS:
                results[kind][str(loss)].append(share_once(kind, loss))
    save("screen_share_loss", results)  # failed runs stay in, as None
    return results


def figures(runs, key):
    return [r[key] if r else None for r in runs]


def main():
    results = run()
    print(f"{'sharer':8} {'loss':>5} {'frames/s':>22} {'longest still (ms)':>24} {'NACKs/s':>8} {'PLIs/s':>7}")
    for kind in SHARERS:
        for loss in LOSSES:
            runs = results[kind][str(loss)]
            fps, still = ok(figures(runs, "fps")), ok(figures(runs, "longest_still_ms"))
            nacks = ok([r["received_per_second"].get("nackCount") for r in runs if r])
            plis = ok([r["received_per_second"].get("pliCount") for r in runs if r])
            fps_text = f"{median(fps):.1f} [{min(fps):.1f}-{max(fps):.1f}]" if fps else "none"
            still_text = f"{median(still):.0f} [{min(still):.0f}-{max(still):.0f}]" if still else "none"
            print(f"{kind:8} {loss * 100:4.0f}% {fps_text:>22} {still_text:>24} "
                  f"{median(nacks) if nacks else 0:8.1f} {median(plis) if plis else 0:7.2f}")


if __name__ == "__main__":
    sys.exit(main())
