#!/usr/bin/env python3
"""The mesh's ceiling on this machine: rooms of growing size, every participant sending a
tone of its own, until a room in which not everyone hears everyone. Two kinds of room: all
bots, and the application with bots.

A participant hears another when the other's tone stands out in at least 98 % of the 20 ms
blocks of what it plays over the window: a bot's recorded mix, and the application's output
recorded from the sound server. A packet that came late or not at all is made up by the
receiver (concealed), which leaves noise in the gap beside the tone; so does a voice the
mixer leaves out. The bots' statistics give the share of samples concealed as well. The
application's own voice is the exception: its noise suppression takes a steady tone out of
its microphone within seconds, as it would a fan's hum, so the bots hear it when their
statistics show at most 2 % of its samples concealed.

Per room: each participant's CPU (cores over the window), each bot's uplink (kbit/s of
every transport together, from its statistics: RTP, RTCP and SRTP, without UDP and IP
headers), the whole machine's share of its cores that the participants used, and the
worst pair. Run it through scripts/test-environment. Raw results go to
build/bench/mesh_ceiling.json."""
import array
import math
import os
import struct
import sys
import tempfile
import time

from common import App, Bot, PlaybackRecording, Server, median, save

SIZES = (2, 4, 6, 7, 8, 9, 10, 11, 12)
SECONDS = 30
SETTLE_SECONDS = 3
HEARD_BLOCKS_AT_LEAST = 0.98
CONCEALED_AT_MOST = 0.02
CORES = os.cpu_count()
# Left out at each end of a bot's recorded mix: it is cut by when the bot left.
MARGIN_SECONDS = 0.5

# What the application plays is recorded at a low rate: every tone lies below 3 kHz. In a
# block of 20 ms the analysis sees in steps of 50 Hz; tones 200 Hz apart leave a clean gap
# 100 Hz above each.
RECORDING_RATE = 8000
BLOCKS_PER_SECOND = 50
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


def hann(length):
    return [0.5 - 0.5 * math.cos(2 * math.pi * i / length) for i in range(length)]


def power(samples, hz, rate, window):
    """Goertzel: the power of one frequency in a block, Hann-windowed against the others."""
    coefficient = 2 * math.cos(2 * math.pi * hz / rate)
    previous = before = 0.0
    for sample, weight in zip(samples, window):
        previous, before = sample * weight + coefficient * previous - before, previous
    return previous * previous + before * before - coefficient * previous * before


def heard_blocks(pcm, rate, frequencies):
    """For each frequency, the share of 20 ms blocks in which it stands out of the gap
    100 Hz above it."""
    size = rate // BLOCKS_PER_SECOND
    window = hann(size)
    blocks = [pcm[i:i + size] for i in range(0, len(pcm) - size + 1, size)]
    shares = {}
    for hz in frequencies:
        heard = sum(1 for b in blocks if power(b, hz, rate, window) > TONE_ABOVE_GAP * power(b, hz + 100, rate, window))
        shares[hz] = heard / len(blocks) if blocks else 0.0
    return shares


def recorded_window(path, lag):
    """The window out of a bot's recorded mix, which ended `lag` seconds after the window
    did, when the bot was told to leave; and its rate. The bot's writer puts the samples
    after a 44-byte header."""
    raw = open(path, "rb").read()
    channels, rate = struct.unpack_from("<HI", raw, 22)
    pcm = array.array("h", raw[44:len(raw) - (len(raw) - 44) % (2 * channels)])[::channels]
    end = len(pcm) - int((lag + MARGIN_SECONDS) * rate)
    return pcm[max(0, end - int((SECONDS - 2 * MARGIN_SECONDS) * rate)):max(0, end)], rate


def measure(size, with_app):
    """One room: whether everyone connected and heard everyone, and the figures."""
    server = Server()
    mixes = tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    bots = [Bot(server, f"bot{i}", "--tone", str(tone(i)), "--record", os.path.join(mixes.name, str(i)))
            for i in range(size - 1 if with_app else size)]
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
        window_end = time.monotonic()
        heard_after = [last(b, "reception") for b in bots]
        sent_after = [last(b, "traffic") for b in bots]
        pcm = recording.stop() if recording else None
        lags = []
        for bot in bots:
            lags.append(time.monotonic() - window_end)
            bot.leave()

        ids = [b.wait_for(lambda e: e["event"] == "login-success")[0]["id"] for b in bots]
        if app:
            # The application's id: the one peer every bot has that is not a bot.
            ids_seen = set(heard_after[0]["peers"]) if heard_after[0] else set()
            ids += sorted(ids_seen - set(ids))
        heard = [min(heard_blocks(*recorded_window(os.path.join(mixes.name, str(i), "mix.wav"), lags[i]),
                                  [tone(j) for j in range(len(bots)) if j != i]).values(), default=1.0)
                 for i in range(len(bots))]
        if app:
            heard.append(min(heard_blocks(pcm, RECORDING_RATE, [tone(i) for i in range(len(bots))]).values()))
        concealed = [concealed_shares(heard_before[i], heard_after[i], [peer for peer in ids if peer != ids[i]])
                     for i in range(len(bots))]
        worst_concealed = max((share for shares in concealed for share in shares.values()), default=1.0)
        app_voice_concealed = max(shares.get(ids[-1], 1.0) for shares in concealed) if app else None
        uplink = [(a["bytesSent"] - b["bytesSent"]) * 8 / SECONDS / 1000
                  for b, a in zip(sent_before, sent_after) if a and b]
        everyone_present = len(ids) == size
        return {
            "size": size, "connected": True,
            "all_hear_all": (everyone_present and min(heard) >= HEARD_BLOCKS_AT_LEAST
                             and (app_voice_concealed is None or app_voice_concealed <= CONCEALED_AT_MOST)),
            # For each participant (the application last), the share of blocks in which
            # it heard the one it heard worst.
            "worst_heard_blocks": heard,
            "worst_concealed_share": worst_concealed,
            "app_voice_worst_concealed_share": app_voice_concealed,
            "bot_cpu_cores": cpu[:len(bots)],
            "app_cpu_cores": cpu[-1] if app else None,
            "machine_busy_share": sum(cpu) / CORES,
            "bot_uplink_kbps": uplink,
        }
    finally:
        for participant in [*bots, *([app] if app else [])]:
            participant.leave()
        server.stop()
        mixes.cleanup()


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
    app = f" app {room['app_cpu_cores']:.2f} cores, hears {100 * room['worst_heard_blocks'][-1]:.1f} %" if with_app else ""
    return (f"{head} {'all hear all' if room['all_hear_all'] else 'NOT all hear all':16}"
            f" worst heard {100 * min(room['worst_heard_blocks']):5.1f} % of blocks,"
            f" concealed {100 * room['worst_concealed_share']:4.1f} %"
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
