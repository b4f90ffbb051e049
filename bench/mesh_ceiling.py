#!/usr/bin/env python3
"""The mesh's ceiling on this machine: rooms of growing size, every participant sending a
tone of its own, until a room in which not everyone hears everyone. Two kinds of room: all
bots, and the application with bots.

A bot hears a peer when, over the window, at most 2 % of the samples it played from that
peer were made up by its receiver (concealed: late or lost packets), read from its
statistics. The application hears a bot when the bot's tone stands out in at least 98 % of
the 20 ms blocks of what it plays, recorded from the sound server (a concealed packet
leaves noise in the gap beside the tone).

Per room: each participant's CPU (cores over the window), each bot's uplink (kbit/s of
every transport together, from its statistics: RTP, RTCP and SRTP, without UDP and IP
headers), the whole machine's share of its cores that the participants used, and the
worst pair. Run it through scripts/test-environment. Raw results go to
build/bench/mesh_ceiling.json."""
import math
import sys
import time

from common import App, Bot, PlaybackRecording, Server, median, save

SIZES = (2, 4, 6, 7, 8, 9, 10, 11, 12)
SECONDS = 30
SETTLE_SECONDS = 3
CONCEALED_AT_MOST = 0.02
HEARD_BLOCKS_AT_LEAST = 0.98
CORES = 2

# What the application plays, recorded at a low rate: every tone lies below 3 kHz. In a
# block of 20 ms the analysis sees in steps of 50 Hz; tones 200 Hz apart leave a clean gap
# 100 Hz above each.
RECORDING_RATE = 8000
BLOCK = RECORDING_RATE // 50
HANN = [0.5 - 0.5 * math.cos(2 * math.pi * i / BLOCK) for i in range(BLOCK)]
TONE_ABOVE_GAP = 100  # power ratio of a tone to the gap above it


def tone(index):
    return 300 + 200 * index


def last(participant, event):
    found = [e for e in list(participant.events) if e["event"] == event]
    return found[-1] if found else None


def concealed_shares(before, after, peers):
    """For each peer, the share of the samples played from it that were concealed over the
    window; a peer that played no samples counts as all concealed."""
    shares = {}
    for peer in peers:
        start = before["peers"].get(peer, {}) if before else {}
        end = after["peers"].get(peer, {}) if after else {}
        played = end.get("totalSamplesReceived", 0) - start.get("totalSamplesReceived", 0)
        concealed = end.get("concealedSamples", 0) - start.get("concealedSamples", 0)
        shares[peer] = concealed / played if played > 0 else 1.0
    return shares


def power(samples, hz):
    """Goertzel: the power of one frequency in a block, Hann-windowed against the others."""
    coefficient = 2 * math.cos(2 * math.pi * hz / RECORDING_RATE)
    previous = before = 0.0
    for sample, weight in zip(samples, HANN):
        previous, before = sample * weight + coefficient * previous - before, previous
    return previous * previous + before * before - coefficient * previous * before


def heard_blocks(pcm, frequencies):
    """For each frequency, the share of 20 ms blocks in which it stands out of the gap
    100 Hz above it."""
    blocks = [pcm[i:i + BLOCK] for i in range(0, len(pcm) - BLOCK + 1, BLOCK)]
    shares = {}
    for hz in frequencies:
        heard = sum(1 for b in blocks if power(b, hz) > TONE_ABOVE_GAP * power(b, hz + 100))
        shares[hz] = heard / len(blocks) if blocks else 0.0
    return shares


def measure(size, with_app):
    """One room: whether everyone connected and heard everyone, and the figures."""
    server = Server()
    bots = [Bot(server, f"bot{i}", "--tone", str(tone(i))) for i in range(size - 1 if with_app else size)]
    app = None
    try:
        if with_app:
            for bot in bots:
                bot.wait_for(lambda e: e["event"] == "login-success")
            app = App(microphone_tone=tone(len(bots)))
            app.join(server, "app")
        participants = [*bots, *([app] if app else [])]
        try:
            for bot in bots:
                bot.wait_for(lambda e, b=bot: b.count("first-audio") >= size - 1, timeout=30 + 5 * size)
        except TimeoutError:
            return {"size": size, "connected": False, "all_hear_all": False}
        time.sleep(SETTLE_SECONDS)
        recording = PlaybackRecording(RECORDING_RATE) if app else None
        cpu_before = [p.cpu_seconds() for p in participants]
        heard_before = [last(b, "reception") for b in bots]
        sent_before = [last(b, "traffic") for b in bots]
        time.sleep(SECONDS)
        cpu = [(p.cpu_seconds() - start) / SECONDS for p, start in zip(participants, cpu_before)]
        heard_after = [last(b, "reception") for b in bots]
        sent_after = [last(b, "traffic") for b in bots]
        pcm = recording.stop() if recording else None

        ids = [b.wait_for(lambda e: e["event"] == "login-success")[0]["id"] for b in bots]
        if app:
            # The application's id: the one peer every bot has that is not a bot.
            ids_seen = set(heard_after[0]["peers"]) if heard_after[0] else set()
            ids += sorted(ids_seen - set(ids))
        worst_concealed = max(
            (share for i, bot in enumerate(bots)
             for share in concealed_shares(heard_before[i], heard_after[i],
                                           [peer for peer in ids if peer != ids[i]]).values()),
            default=1.0)
        app_heard = min(heard_blocks(pcm, [tone(i) for i in range(len(bots))]).values()) if app else None
        uplink = [(a["bytesSent"] - b["bytesSent"]) * 8 / SECONDS / 1000
                  for b, a in zip(sent_before, sent_after) if a and b]
        everyone_present = len(ids) == size
        return {
            "size": size, "connected": True,
            "all_hear_all": (everyone_present and worst_concealed <= CONCEALED_AT_MOST
                             and (app_heard is None or app_heard >= HEARD_BLOCKS_AT_LEAST)),
            "worst_concealed_share": worst_concealed,
            "app_worst_tone_blocks_heard": app_heard,
            "bot_cpu_cores": cpu[:len(bots)],
            "app_cpu_cores": cpu[-1] if app else None,
            "machine_busy_share": sum(cpu) / CORES,
            "bot_uplink_kbps": uplink,
        }
    finally:
        for participant in [*bots, *([app] if app else [])]:
            participant.leave()
        server.stop()


def climb(with_app):
    """Rooms of growing size up to the first in which not everyone hears everyone."""
    rooms = []
    for size in SIZES:
        rooms.append(measure(size, with_app))
        print(describe(rooms[-1], with_app), flush=True)
        if not rooms[-1]["all_hear_all"]:
            break
    return rooms


def ceiling(rooms):
    """The largest room in which everyone heard everyone, every smaller one too."""
    largest = None
    for room in rooms:
        if not room["all_hear_all"]:
            break
        largest = room["size"]
    return largest


def describe(room, with_app):
    kind = "application and bots" if with_app else "bots"
    head = f"{kind + ', room of ' + str(room['size']):28}"
    if not room["connected"]:
        return f"{head} not everyone connected"
    app = (f" app {room['app_cpu_cores']:.2f} cores, hears {100 * room['app_worst_tone_blocks_heard']:.0f} %"
           if with_app else "")
    return (f"{head} {'all hear all' if room['all_hear_all'] else 'NOT all hear all':16}"
            f" worst concealed {100 * room['worst_concealed_share']:5.1f} %"
            f"  bot {median(room['bot_cpu_cores']):.2f} cores, uplink {median(room['bot_uplink_kbps']):4.0f} kbit/s"
            f"  machine {100 * room['machine_busy_share']:3.0f} %{app}")


def run():
    results = {"bots": climb(False), "app": climb(True)}
    save("mesh_ceiling", results)
    return results


def print_table(results, origin=""):
    print(f"mesh ceiling on this machine ({CORES} cores, every participant on it){origin}")
    for kind, rooms in results.items():
        for room in rooms:
            print(describe(room, kind == "app"))


def main():
    results = run()
    print()
    print_table(results)
    for kind, rooms in results.items():
        print(f"{kind}: largest room where all hear all: {ceiling(rooms)}")


if __name__ == "__main__":
    sys.exit(main())
