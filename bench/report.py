#!/usr/bin/env python3
"""Runs every benchmark and prints one table: figure, ours, reference, ratio, goal, and
whether the goal is met. Values are medians of the repeats, with the range in brackets.
Run through bench/run (or scripts/test-environment). The whole table is also saved as
build/bench/report.json. With --reuse NAME... the named figures (mouth_to_ear, join,
networks, mesh_cost, mesh_ceiling, screen_share, screen_share_loss, server_load, json_reading,
breakdown) are read from an earlier run's results instead, and their rows say which commit
and date they come from. With --only
NAME... only the named benchmarks run (or are reused), and only their rows are printed."""
import sys

import breakdown
import join
import json_reading
import mesh_ceiling
import mesh_cost
import mouth_to_ear
import networks
import screen_share
import screen_share_loss
import server_load
from common import load_raw, median, save, succeeded as ok
from table import Table


def names_after(flag):
    """The names that follow `flag` on the command line, up to the next flag."""
    if flag not in sys.argv:
        return []
    names = []
    for word in sys.argv[sys.argv.index(flag) + 1:]:
        if word.startswith("--"):
            break
        names.append(word)
    return names


REUSED = names_after("--reuse")
ONLY = names_after("--only")


def results(module, name, table):
    """The figures of one benchmark, measured now or reused; the table's rows added next
    say where reused ones come from."""
    raw = load_raw(name) if name in REUSED else None
    if raw is not None and name == "mesh_cost" and "runs" not in raw["results"]:
        raw = None  # from before each kind joined the same room of bots
    if raw is not None and name == "screen_share" and "sent_per_second" not in raw["results"][0]:
        raw = None  # from before the sharer's side was recorded
    if name in REUSED and raw is None:
        print(f"{name}: no raw results of this form with a commit and date to reuse; measuring them now",
              flush=True)
    table.origin = f" (reused: {raw['commit']}, {raw['date']})" if raw else ""
    return raw["results"] if raw else module.run()


# What stands in the way of each goal, and what was tried, as of the last full run.
IN_THE_WAY = {
    "loss": "at 0 %, not a packet late at the start but a 4 to 10 ms stretch now and then in the call: the bot's "
            "audio keeps real time, as the listener's playout does, so its jitter buffer sits at its floor and a packet "
            "held up on a busy machine leaves a gap; the browser's fake microphone runs 0.8 % fast (1.008 samples sent "
            "for each played, ours 1.002), so its buffer is always over-full and plays faster instead of running dry. "
            "The same wait in both; with 30 ms of jitter the buffer holds more and ours conceals nothing either. "
            "Elsewhere within the spread of the calls: 0.1 % of a 20 s call is one 20 ms frame. Done: three "
            "redundant frames in each packet (RED) and a jitter buffer that waits 80 ms for them while packets are "
            "lost, in-band FEC for the worst receiver's reported loss. Tried: two redundant frames (2 to 3.5 % at 30 % "
            "and in bursts, above the browser), no wait (about 2 % at 15 %). Not taken: more copies (more uplink), "
            "a higher floor for the jitter buffer at 0 % (mouth to ear is at its 85 ms).",
    "mouth to ear": "the jitter buffer holds 20 to 35 ms: libwebrtc's NetEq targets at least 20 ms (its delay "
                    "histogram has 20 ms steps) and a call settles anywhere in a window above that, most of the "
                    "spread between calls; then Opus's 20 ms frame and 6.5 ms look-ahead, 16 ms of the probe's "
                    "devices, 10 ms of capture and 20 ms queued for playout. Done: NetEq's stable playout delay "
                    "and a 20 ms playout queue (about 8 ms). Tried: 10 ms frames, 10 ms less but a third more "
                    "CPU in the mesh and a slower join in a room of 6; not kept.",
    "join": "in a room of 8 the newcomer's engine and seven connections compete with seven other engines for "
            "two cores. Done: first audio from the first decoded frame instead of the 250 ms statistics poll, and "
            "NSS kept up for the engine's life (libsrtp here is built on NSS and shut it down and loaded it "
            "again for each connection: about 200 ms of dynamic loading on the network thread when joining 5).",
    "screen": "four processes on two cores: the sharer encodes 1080p once and each watcher decodes it. "
              "Done: one encoder for all watchers instead of one per peer connection (10 to about 26 frames/s, "
              "capture to display from about 400 to 120 ms), and a cheaper test pattern; the watcher's "
              "once-a-second count on a precise timer (a coarse one fired about 950 ms apart).",
    "server": "the load generator needs a core of the two to produce the load, so the relay has one. "
              "Done: messages are checked in one pass over their text and relayed as received with the "
              "sender spliced in (no tree, no rewrite), which cut the relay's CPU per message by about a "
              "third. What remains is Qt's event loop polling all 1,000 sockets and its WebSocket framing; "
              "an epoll-based socket layer is the next step.",
}


# The Opus encoder's look-ahead; the frame length is measured, from the packets' rate.
OPUS_LOOKAHEAD_MS = 6.5


def print_delay_stages(ears, origin):
    """The bots' mouth-to-ear delay by stage, median call: what the receiver's statistics
    and the codec's configuration account for, and the rest."""
    total = median([median(run) for run in ears["bot"]])
    jitter = ok(ears.get("bot_jitter_buffer_ms", []))
    packet = ok(ears.get("bot_packet_ms", []))
    opus = (round(median(packet) / 10) * 10 if packet else 20) + OPUS_LOOKAHEAD_MS
    print(f"{'mouth to ear by stage, bots (ms)' + origin:78} {'median':>7}")
    print(f"{'all of it: click into the microphone to the speaker':78} {total:7.1f}")
    print(f"{'Opus frame (from the packet rate) and look-ahead':78} {opus:7.1f}")
    if jitter:
        label = "jitter buffer (the receiver's statistics, mean per call)"
        print(f"{label:78} {median(jitter):7.1f}")
    rest = total - opus - (median(jitter) if jitter else 0)
    print(f"{'the rest: device buffers on both sides, playout queue, network, processing':78} {rest:7.1f}")


def mouth_to_ear_rows(table, ears):
    origin = table.origin
    ours = [median(run) for run in ears["bot"]]
    browser = [median(run) for run in ears["browser"]]
    table.add("mouth to ear, median click per call (ms; ref: browser)", ours, browser, "<= 60, not above the browser",
              median(ours) <= 60 and median(ours) <= median(browser), in_the_way=IN_THE_WAY["mouth to ear"])
    table.add("mouth to ear, p95 click per call (ms; ref: browser)", [mouth_to_ear.p95(run) for run in ears["bot"]],
              [mouth_to_ear.p95(run) for run in ears["browser"]])
    for loss, lossy in ears.get("under_loss", {}).items():  # results from before have none
        table.add(f"mouth to ear at {loss} loss both ways, the listener behind the link: median click per call (ms; "
                  "ref: browser)", [median(run) for run in lossy["bot"] if run],
                  [median(run) for run in lossy["browser"] if run])
    return lambda: print_delay_stages(ears, origin)


def join_rows(table, joins):
    newcomers = {"bot": "", "app": ": the application, its click to the sound it plays"}
    for kind, label in newcomers.items():
        for size in join.SIZES if kind in joins else ():  # results from before the application joined have none
            ours, browser = joins[kind][str(size)], joins["browser"][str(size)]
            goal = "< 500 ms, below the browser" if size == 6 else "below the browser"
            met = (len(ok(ours)) == len(ours) and bool(ok(browser)) and median(ok(ours)) < median(ok(browser))
                   and (size != 6 or median(ok(ours)) < 500))
            table.add(f"join to first remote audio, room of {size}{label} (ms; ref: a browser joining the same bots)",
                      ours, browser, goal, met, in_the_way=IN_THE_WAY["join"])


def networks_rows(table, paths):
    table.add("join to first remote audio through a TURN relay, room of 2 (ms; ref: direct)",
              paths["join_relayed_ms"], paths["join_direct_ms"])
    # The figure before the restart on the system's notice, when a raw file carries it (its
    # "before" says how it was measured).
    before = paths.get("address_change_recovery_before_ms")
    recovered = ok(paths["address_change_recovery_ms"])
    table.add("voice back after an address change, by ICE restart (ms; ref: before, waiting for the old path to time out)",
              paths["address_change_recovery_ms"], before, "<= 2000",
              bool(recovered) and len(recovered) == len(paths["address_change_recovery_ms"]) and median(recovered) <= 2000)
    for name, under in paths.get("voice_under_loss", {}).items():
        loss, _, jitter = name.partition(" with ")  # "15 % with 30 ms of jitter"
        label = f"voice at {loss} loss both ways" + (f", with {jitter}" if jitter else "")
        ours = networks.loss_figures(under, "ours", "concealed")
        browser = networks.loss_figures(under, "browser", "concealed")
        table.add(f"{label}: samples the listener concealed, sender ours (%; ref: sender browser, same call)", ours,
                  browser, "not above the browser", bool(ours) and bool(browser) and median(ours) <= median(browser),
                  digits=1, in_the_way=IN_THE_WAY["loss"])
        table.add(f"{label}: packets the network lost, sender ours (%; ref: sender browser)",
                  networks.loss_figures(under, "ours", "lost"), networks.loss_figures(under, "browser", "lost"),
                  digits=1)
        table.add(f"{label}: the bot sender's CPU, to the listener and the browser (cores)",
                  [run["sender_cpu_cores"] for run in ok(under)], digits=3)


def mesh_cost_rows(table, cost):
    origin = table.origin
    mesh_cost.add_rows(table, cost)
    return lambda: mesh_cost.print_rooms(cost, origin)


def mesh_ceiling_rows(table, rooms):
    origin = table.origin
    table.add("mesh ceiling on this machine: largest room where all hear all, bots",
              [mesh_ceiling.ceiling(rooms["bots"])])
    table.add("mesh ceiling on this machine: largest room where all hear all, the application and bots",
              [mesh_ceiling.ceiling(rooms["app"])])
    return lambda: mesh_ceiling.print_table(rooms, origin)


def screen_share_rows(table, shares):
    fps = [median(r["fps_per_watcher"]) for r in shares]
    table.add("screen 1920x1080@30 to 3 watchers: frames/s received", fps, goal=">= 28", met=median(fps) >= 28, digits=1,
              in_the_way=IN_THE_WAY["screen"])
    table.add("screen share: frames/s the sharer sends each watcher", [screen_share.sent_frames(r) for r in shares],
              digits=1)
    delay = [median(r["delay_ms_per_second"]) for r in shares]
    table.add("screen share: capture to display (ms)", delay, goal="< 150", met=median(delay) < 150,
              in_the_way=IN_THE_WAY["screen"])
    table.add("screen share: sharer CPU (cores)", [r["sharer_cpu_cores"] for r in shares], digits=2)


def screen_share_loss_rows(table, shares):
    for loss in screen_share_loss.LOSSES:
        label = f"screen 640x360@15 across {loss * 100:.0f} % loss, 40 ms round trip"
        ours, browser = shares["bot"][str(loss)], shares["browser"][str(loss)]
        table.add(f"{label}: frames/s shown (ref: the browser sharing)", screen_share_loss.figures(ours, "fps"),
                  screen_share_loss.figures(browser, "fps"), digits=1)
        table.add(f"{label}: longest still (ms; ref: the browser sharing)",
                  screen_share_loss.figures(ours, "longest_still_ms"),
                  screen_share_loss.figures(browser, "longest_still_ms"))


def server_load_rows(table, relays):
    ours = [r["messagesPerSecond"] for r in relays["talvoro"]]
    node = [r["messagesPerSecond"] for r in relays["node"]]
    table.add("server, 1,000 clients: messages relayed/s (ref: Node ws relay)", ours, node, ">= 2x the reference",
              median(ours) >= 2 * median(node), in_the_way=IN_THE_WAY["server"])
    ours_p99 = [r["p99Ms"] for r in relays["talvoro"]]
    node_p99 = [r["p99Ms"] for r in relays["node"]]
    table.add("server, 1,000 clients: p99 relay latency (ms; ref: Node ws relay)", ours_p99, node_p99,
              "below the reference", median(ours_p99) < median(node_p99), 1, IN_THE_WAY["server"])
    table.add("server, 1,000 clients: CPU s per 1,000 messages relayed (ref: Node ws relay)",
              [r["cpuSecondsPer1000"] for r in relays["talvoro"]], [r["cpuSecondsPer1000"] for r in relays["node"]],
              digits=3)


def json_reading_rows(table, readings):
    for message in ("offer", "candidate"):
        figures = readings[message]
        table.add(f"server: reading one {message} of {figures['bytes']} bytes (us; ref: simdjson {figures['simdjson']})",
                  figures["ours_us"], figures["simdjson_us"], digits=2)


def breakdown_rows(table, threads):
    origin = table.origin
    return lambda: breakdown.print_table(threads, origin)


# In the table's order: the module, and what adds its rows (and returns what prints after the table).
PARTS = {
    "mouth_to_ear": (mouth_to_ear, mouth_to_ear_rows), "join": (join, join_rows),
    "networks": (networks, networks_rows), "mesh_cost": (mesh_cost, mesh_cost_rows),
    "mesh_ceiling": (mesh_ceiling, mesh_ceiling_rows), "screen_share": (screen_share, screen_share_rows),
    "screen_share_loss": (screen_share_loss, screen_share_loss_rows),
    "server_load": (server_load, server_load_rows), "json_reading": (json_reading, json_reading_rows),
    "breakdown": (breakdown, breakdown_rows),
}


def main():
    unknown = [name for name in ONLY + REUSED if name not in PARTS]
    if unknown:
        print(f"unknown benchmark {', '.join(unknown)}; the benchmarks: {' '.join(PARTS)}", file=sys.stderr)
        return 2
    table = Table()
    after = []
    for name, (module, rows) in PARTS.items():
        if ONLY and name not in ONLY:
            continue
        printer = rows(table, results(module, name, table))
        if printer:
            after.append(printer)
    table.print()
    if not ONLY:
        save("report", table.rows)  # the whole table only: a part alone would replace it
    for printer in after:
        print()
        printer()


if __name__ == "__main__":
    sys.exit(main())
