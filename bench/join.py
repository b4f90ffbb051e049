#!/usr/bin/env python3
"""Join to first remote audio in rooms of 2, 4, 6 and 8: a bot joins, the application
joins, and for reference a browser participant (headless Chromium running the browser
page). Whoever joins, the room is the same, bots that already hear each other, so only the
newcomer differs. The figure is the time from its start until it first hears somebody
(bot: since its process started, engine start included, to its first decoded frame above
silence; application: since its "Join Room" was clicked, the window already open, to the
first sound it plays, recorded from the sound server; browser: since the page began
loading, the browser's own start-up not included). Raw results go to build/bench/join.json;
a run whose room never came together stays in them as null."""
import sys

from common import App, Bot, Browser, PlaybackRecording, Server, median, save, succeeded

SIZES = (2, 4, 6, 8)
REPEATS = {"bot": 5, "app": 3, "browser": 3}
NEWCOMER_TONE = 1500


def join_latency(kind, room_size):
    server = Server()
    members = []
    try:
        for i in range(room_size - 1):
            members.append(Bot(server, f"member{i}", "--tone", str(300 + 100 * i)))
            members[-1].wait_for(lambda e: e["event"] == "login-success", timeout=30)
        for member in members:
            member.wait_for(lambda e, m=member: m.count("first-audio") >= room_size - 2, timeout=30)
        if kind == "app":
            return application_join_ms(server, members)
        newcomer = (Bot(server, "newcomer", "--tone", str(NEWCOMER_TONE)) if kind == "bot"
                    else Browser(server, "newcomer", tone=NEWCOMER_TONE))
        members.append(newcomer)
        return min(e["ms"] for e in newcomer.wait_for(lambda e: e["event"] == "first-audio", timeout=30))
    except TimeoutError:
        return None  # the room never came together: counted as a failed run
    finally:
        for member in members:
            member.leave()
        server.stop()


def application_join_ms(server, members):
    """The application's join, from the click to the first sound it plays; it is added to
    `members` so that it leaves with them."""
    newcomer = App(microphone_tone=NEWCOMER_TONE)
    members.append(newcomer)
    recording = PlaybackRecording()
    try:
        newcomer.join(server, "newcomer")
        return (recording.first_sound(after=newcomer.join_clicked) - newcomer.join_clicked) * 1000
    finally:
        recording.stop()


def run():
    results = {kind: {str(size): [join_latency(kind, size) for _ in range(repeats)] for size in SIZES}
               for kind, repeats in REPEATS.items()}
    save("join", results)
    return results


def main():
    results = run()
    print(f"{'join to first remote audio (ms)':34} {'bot':>8} {'app':>8} {'browser':>8}")
    for size in SIZES:
        figures = [succeeded(results[kind][str(size)]) for kind in ("bot", "app", "browser")]
        print(f"{f'room of {size}':34}", *(f"{median(ms):8.0f}" if ms else f"{'none':>8}" for ms in figures))


if __name__ == "__main__":
    sys.exit(main())
