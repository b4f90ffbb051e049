#!/usr/bin/env python3
"""What one participant costs beside the same room of bots, each kind in turn: a bot, the
application, and a browser participant (headless Chromium running the browser page of the
system tests, every process it starts counted). Nothing else differs between the kinds:
the room is the same bots, each sending a tone, and the measured participant sends one too.

- "fair": one participant of each kind beside five bots (a room of 6).
- "peers": the bot and the application in rooms of 2, 4 and 6 (beside 1, 3 and 5 bots); the
  cost of a further peer is the slope of a straight line through the rooms, per repeat. The
  rooms of 6 are the fair part's.

Every repeat runs each room once, the kinds in a rotated order (bot, app, browser; then app,
browser, bot; ...), so that each kind sees the same spells of a shared machine: read a kind
against another of the same run, not against an earlier run. Once everyone hears everyone,
CPU (user and system, over the window, as CPU-seconds a minute) of the participant and of
each bot of the room; then memory: the proportional set size (PSS, the largest of three
readings after the CPU window, as reading a browser's takes a while), which counts a page
shared between processes once, and the peak RSS.

Run it through scripts/test-environment (or `bench/run mesh_cost`). Options choose a part:
--kinds bot,app,browser  --sizes 2,4,6  --seconds 40  --repeats 3. Raw results (every run,
with its settings, commit and date) go to build/bench/mesh_cost.json."""
import argparse
import sys
import time

from common import App, Bot, Browser, Server, median, save, succeeded as ok

KINDS = ("bot", "app", "browser")
SIZES = (2, 4, 6)
FAIR_SIZE = 6
SECONDS = 40
PSS_READINGS = 3
REPEATS = 3

IN_THE_WAY_CPU = (
    "what a bot does not do: the microphone's processing (echo cancellation, noise suppression and gain, "
    "which a browser applies too; switched off for a trial: about 1.3 CPU-s a minute less, 0.27 of what a "
    "bot of the room costs) and the window (0.4). In the breakdown the application's network thread costs what a "
    "bot's does (2.5 against 2.3 CPU-s a minute); its audio device, processing included, 2.1. Done: the "
    "audio-rate task queues of every connection on one thread, packets sent on the worker, the network "
    "thread as the worker, one Opus encoding for every connection (a bot from 13.4 to 7.0 CPU-s a minute in "
    "a room of six); the audio device's two directions as callbacks on one PulseAudio main loop instead of "
    "two blocking threads (the application from 1.78 to 1.51 times a bot of its room); without a GPU, Qt "
    "Quick's software renderer instead of OpenGL through llvmpipe; the speaking levels measured on the "
    "voices themselves instead of a statistics request to every connection four times a second, the pings "
    "and losses asked for every 2 s (a trial with the whole poll off had taken about 0.75 off; before it 0.59 "
    "and 0.58 of the browser repeat by repeat in two runs, after it 0.55 and 0.51). Tried: "
    "processing at 32 kHz (no change), no adaptive gain (0.09 of a bot less). Not taken: 40 ms Opus frames "
    "(20 ms more delay), an unprocessed microphone.")
IN_THE_WAY_PEER = (
    "each further peer brings 50 packets a second each way through the network thread, a jitter buffer and "
    "a decoder, and its share of the statistics poll.")
IN_THE_WAY_PSS = (
    "Qt Quick, the engine and a call's buffers. Done: without a GPU, Qt Quick's software renderer, with a "
    "video item of our own (no Qt Multimedia), loads no GL driver; LLVM "
    "alone was 54 MB of RSS (161 to 73 MB of PSS, bench/renderer.py). Tried: capping malloc arenas changed "
    "nothing.")


def tone(i):
    return 300 + 100 * i


def measure(start_participants, seconds=SECONDS):
    """CPU-seconds a minute over the window, and memory, of each participant that
    `start_participants(server)` returns as measured (it returns everyone, and those)."""
    server = Server()
    try:
        participants, measured = start_participants(server)
    except BaseException:
        server.stop()
        raise
    try:
        for participant in participants:
            if not isinstance(participant, App):  # it reports no events; the others hear it
                participant.wait_for(lambda e, p=participant: p.count("first-audio") >= len(participants) - 1,
                                     timeout=60)
        time.sleep(2)
        before = [p.cpu_seconds() for p in measured]
        time.sleep(seconds)
        cpu = [(p.cpu_seconds() - start) * 60 / seconds for p, start in zip(measured, before)]
        pss = [0.0] * len(measured)
        for _ in range(PSS_READINGS):
            pss = [max(peak, p.pss_mb()) for peak, p in zip(pss, measured)]
            time.sleep(1)
        rss = [p.peak_rss_mb() for p in measured]
        return {"cpu_per_minute": cpu, "peak_pss_mb": pss, "peak_rss_mb": rss}
    finally:
        for participant in participants:
            participant.leave()
        server.stop()


def leaving(participants):
    """Ends `participants` if what follows raises: a room that did not come together must
    not stay behind to load the next one."""
    class Guard:
        def __enter__(self):
            return participants

        def __exit__(self, kind, *_):
            if kind is not None:
                for participant in participants:
                    participant.leave()
    return Guard()


def room_of_bots(server, count, *args):
    bots = []
    with leaving(bots):
        bots += [Bot(server, f"bot{i}", "--tone", str(tone(i)), *args) for i in range(count)]
        for bot in bots:
            bot.wait_for(lambda e: e["event"] == "login-success")
    return bots


def newcomer(kind, server, index):
    """A participant of `kind` with the tone after the room's `index` bots."""
    if kind == "bot":
        return Bot(server, "measured", "--tone", str(tone(index)))
    if kind == "browser":
        return Browser(server, "measured", tone=tone(index))
    app = App(microphone_tone=tone(index))
    with leaving([app]):
        app.join(server, "measured")
    return app


def beside_bots(kind, size):
    """Starts a room of `size`: `size` - 1 bots, then one participant of `kind`; measures
    that participant first and the room's bots after it."""
    def start(server):
        room = room_of_bots(server, size - 1)
        with leaving(room):
            participant = newcomer(kind, server, size - 1)
        return [participant, *room], [participant, *room]
    return start


def application(server):
    """The application beside five bots, alone measured (for bench/renderer.py)."""
    everyone, _ = beside_bots("app", FAIR_SIZE)(server)
    return everyone, everyone[:1]


def rooms(kinds, sizes):
    """The (kind, size) rooms of one repeat: the fair room of each kind, then the smaller
    rooms of the bot and the application; the browser only in the fair room."""
    fair = [(kind, FAIR_SIZE) for kind in kinds]
    peers = [(kind, size) for size in sizes if size != FAIR_SIZE for kind in kinds if kind != "browser"]
    return fair, peers


def rotated(items, by):
    by %= len(items) or 1
    return items[by:] + items[:by]


def run(kinds=KINDS, sizes=SIZES, seconds=SECONDS, repeats=REPEATS):
    """Every room of every repeat, in the order run; a room that did not come together keeps
    its place with the reason."""
    fair, peers = rooms(kinds, sizes)
    runs = []
    for repeat in range(repeats):
        for kind, size in rotated(fair, repeat) + rotated(peers, repeat):
            entry = {"kind": kind, "size": size, "repeat": repeat,
                     "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
            print(f"mesh cost: {kind} in a room of {size}, repeat {repeat + 1} of {repeats}", file=sys.stderr,
                  flush=True)
            try:
                figures = measure(beside_bots(kind, size), seconds)
                entry.update({name: values[0] for name, values in figures.items()})
                entry["room_cpu_per_minute"] = figures["cpu_per_minute"][1:]
            except TimeoutError as error:
                entry["error"] = str(error)
            runs.append(entry)
    results = {"seconds": seconds, "repeats": repeats, "kinds": list(kinds),
               "sizes": sorted({FAIR_SIZE, *sizes}), "runs": runs}
    save("mesh_cost", results)
    return results


def figures(results, kind, size, figure):
    """`figure` of `kind` in the room of `size`, one per repeat (None where it failed)."""
    return [r.get(figure) for r in results["runs"] if r["kind"] == kind and r["size"] == size]


def room_figures(results, kind, size):
    """The median bot of the room beside `kind`, one per repeat."""
    return [median(r["room_cpu_per_minute"]) if "room_cpu_per_minute" in r else None
            for r in results["runs"] if r["kind"] == kind and r["size"] == size]


def paired_ratios(results, kind, reference):
    """`kind`'s CPU over `reference`'s in the fair room, one per repeat: the two ran minutes
    apart, on the same spell of the machine."""
    ratios = []
    for repeat in range(results["repeats"]):
        pair = [r.get("cpu_per_minute") for k in (kind, reference) for r in results["runs"]
                if r["kind"] == k and r["size"] == FAIR_SIZE and r["repeat"] == repeat]
        ratios.append(pair[0] / pair[1] if len(pair) == 2 and None not in pair and pair[1] else None)
    return ratios


def slope(points):
    """Least-squares slope of (x, y) points."""
    mean_x = sum(x for x, _ in points) / len(points)
    mean_y = sum(y for _, y in points) / len(points)
    spread_x = sum((x - mean_x) ** 2 for x, _ in points)
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / spread_x


def per_peer(results, kind):
    """CPU-seconds a minute that each further peer adds to `kind`, one per repeat: the
    slope through its rooms (peers = size - 1); None where a room of the repeat failed or
    fewer than two rooms were run."""
    slopes = []
    for repeat in range(results["repeats"]):
        points = [(r["size"] - 1, r.get("cpu_per_minute")) for r in results["runs"]
                  if r["kind"] == kind and r["repeat"] == repeat]
        complete = len(points) >= 2 and all(y is not None for _, y in points)
        slopes.append(slope(points) if complete else None)
    return slopes


def add_rows(table, results):
    has = lambda kind, size: any(r["kind"] == kind and r["size"] == size for r in results["runs"])
    seconds = results["seconds"]
    browser_cpu = figures(results, "browser", FAIR_SIZE, "cpu_per_minute") if has("browser", FAIR_SIZE) else None
    browser_pss = figures(results, "browser", FAIR_SIZE, "peak_pss_mb") if has("browser", FAIR_SIZE) else None
    for kind, label in (("bot", "bot"), ("app", "application")):
        if not has(kind, FAIR_SIZE):
            continue
        cpu = figures(results, kind, FAIR_SIZE, "cpu_per_minute")
        met = None
        if kind == "app" and browser_cpu and ok(cpu) and ok(browser_cpu):
            met = median(ok(cpu)) <= median(ok(browser_cpu)) / 2
        table.add(f"CPU-s a minute, one participant beside the same 5 bots, {seconds} s: {label} "
                  f"(ref: browser, same run)", cpu, browser_cpu,
                  "<= half the browser's" if kind == "app" else "", met, 1, IN_THE_WAY_CPU)
    if has("browser", FAIR_SIZE):
        table.add(f"CPU-s a minute, one participant beside the same 5 bots, {seconds} s: browser", browser_cpu,
                  digits=1)
        for kind, label in (("bot", "bot"), ("app", "application")):
            if has(kind, FAIR_SIZE):
                table.add(f"CPU beside the same 5 bots: the {label}'s over the browser's, repeat by repeat",
                          paired_ratios(results, kind, "browser"), digits=2)
    for kind, label in (("bot", "bot"), ("app", "application"), ("browser", "browser")):
        if has(kind, FAIR_SIZE):
            table.add(f"CPU-s a minute of the median bot of the room beside the {label}",
                      room_figures(results, kind, FAIR_SIZE), digits=1)
    for kind, label in (("bot", "bot"), ("app", "application")):
        if not has(kind, FAIR_SIZE):
            continue
        pss = figures(results, kind, FAIR_SIZE, "peak_pss_mb")
        goal, met = ("< 150 MB", bool(ok(pss)) and median(ok(pss)) < 150) if kind == "app" else ("", None)
        table.add(f"peak PSS beside the same 5 bots: {label} (MB; ref: browser, same run)", pss, browser_pss,
                  goal, met, in_the_way=IN_THE_WAY_PSS)
    for kind, label in (("bot", "bot"), ("app", "application")):
        if len([size for size in results["sizes"] if has(kind, size)]) < 2:
            continue
        goal, met = ("", None)
        slopes = per_peer(results, kind)
        if kind == "bot":
            goal, met = "<= 1", bool(ok(slopes)) and median(ok(slopes)) <= 1
        sizes = ", ".join(str(size) for size in results["sizes"] if has(kind, size))
        table.add(f"CPU-s a minute for each further peer: {label} (slope over rooms of {sizes})", slopes,
                  goal=goal, met=met, digits=2, in_the_way=IN_THE_WAY_PEER)


def print_rooms(results, origin=""):
    """Each kind's CPU by room size, with the room's median bot beside it."""
    sizes = sorted({r["size"] for r in results["runs"]})
    kinds = [kind for kind in KINDS if any(r["kind"] == kind for r in results["runs"])]
    print(f"CPU-s a minute by room, {results['seconds']} s windows{origin}: median [range] of the repeats")
    print(f"{'':48} " + " ".join(f"{'room of ' + str(size):>26}" for size in sizes))
    for kind in kinds:
        for label, values in ((kind, lambda s: figures(results, kind, s, "cpu_per_minute")),
                              (f"  the room's median bot", lambda s: room_figures(results, kind, s))):
            cells = []
            for size in sizes:
                got = ok(values(size))
                cells.append(f"{median(got):.1f} [{min(got):.1f}-{max(got):.1f}]" if got else "")
            print(f"{label:48} " + " ".join(f"{cell:>26}" for cell in cells))


def arguments(argv):
    parser = argparse.ArgumentParser(description="The mesh's cost of one participant beside the same bots.")
    parser.add_argument("--kinds", default=",".join(KINDS), help="of bot,app,browser (default all)")
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)),
                        help="room sizes for the bot and the application (default 2,4,6; 6 is the fair room)")
    parser.add_argument("--seconds", type=int, default=SECONDS, help="CPU window (default %(default)s)")
    parser.add_argument("--repeats", type=int, default=REPEATS, help="default %(default)s")
    options = parser.parse_args(argv)
    kinds = [k for k in options.kinds.split(",") if k]
    sizes = sorted({int(s) for s in options.sizes.split(",") if s})
    if not kinds or any(k not in KINDS for k in kinds):
        parser.error(f"--kinds takes some of {','.join(KINDS)}")
    if not sizes or any(s < 2 for s in sizes) or options.seconds < 1 or options.repeats < 1:
        parser.error("rooms hold 2 or more; --seconds and --repeats at least 1")
    return {"kinds": kinds, "sizes": sizes, "seconds": options.seconds, "repeats": options.repeats}


def main(argv=None):
    from table import Table
    results = run(**arguments(sys.argv[1:] if argv is None else argv))
    table = Table()
    add_rows(table, results)
    table.print()
    print()
    print_rooms(results)


if __name__ == "__main__":
    sys.exit(main())
