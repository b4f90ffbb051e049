#!/usr/bin/env python3
"""The server's reading of a message against Debian's simdjson reading the same text:
microseconds per offer (2.5 KB, the size the server load sends) and per ICE candidate.
The program runs five times, five rounds each, and each run counts by its median round.
On this machine runs minutes apart have differed: once our reader took twice its usual
time and simdjson a quarter more, in every round of that run. Raw results go to
build/bench/json_reading.json."""
import json
import os
import subprocess
import sys

from common import BUILD, median, save

PROGRAM = os.path.join(BUILD, "bench", "json_reading", "json_reading_bench")
RUNS = 5


def run():
    results = {message: {"ours_us": [], "simdjson_us": [], "rounds": []} for message in ("offer", "candidate")}
    for _ in range(RUNS):
        lines = subprocess.run([PROGRAM], capture_output=True, text=True, check=True).stdout.splitlines()
        rounds = [json.loads(line) for line in lines]
        for message, figures in results.items():
            mine = [r for r in rounds if r["message"] == message]
            figures["bytes"] = mine[0]["bytes"]
            figures["simdjson"] = mine[0]["simdjson"]
            figures["ours_us"].append(median([r["ours_us"] for r in mine]))
            figures["simdjson_us"].append(median([r["simdjson_us"] for r in mine]))
            figures["rounds"].append(mine)
    save("json_reading", results)
    return results


def main():
    results = run()
    print(f"{'message':10} {'bytes':>6} {'ours (us)':>10} {'simdjson (us)':>14}")
    for message, figures in results.items():
        print(f"{message:10} {figures['bytes']:6} {median(figures['ours_us']):10.2f} "
              f"{median(figures['simdjson_us']):14.2f}")


if __name__ == "__main__":
    sys.exit(main())
