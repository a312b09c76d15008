#!/usr/bin/env python3
"""Runs commands in turn, round after round, and writes each round's times as JSON.

usage: paired_runs.py ROUNDS WARMUP OUTPUT.json NAME=COMMAND...

Each round runs every command once, in the order given, so that a figure taken round by
round (the median of the per-round ratios or differences) compares runs made moments
apart: a load spike on a shared machine then moves one round, not a whole command's
mean. COMMAND is split as a shell splits words and started without a shell (no start-up
of its own in the times); its standard input and output are /dev/null, its standard
error is kept. Wall time is read around the start and the reaping of the process, CPU
time (user + system) is the kernel's accounting of it. A command that exits non-zero
stops the run with its status.

OUTPUT holds {"names": [...], "wall": [[seconds per command] per round], "cpu": [...]}.
"""
import json
import os
import shlex
import sys
import time


def run_once(argv):
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{shlex.join(argv)}: exit status {code}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__.strip().splitlines()[2])
    rounds, warmup, output = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    names, commands = [], []
    for spec in sys.argv[4:]:
        name, _, command = spec.partition("=")
        names.append(name)
        commands.append(shlex.split(command))
    for _ in range(warmup):
        for argv in commands:
            run_once(argv)
    wall, cpu = [], []
    for _ in range(rounds):
        times = [run_once(argv) for argv in commands]
        wall.append([t[0] for t in times])
        cpu.append([t[1] for t in times])
    with open(output, "w") as out:
        json.dump({"names": names, "wall": wall, "cpu": cpu}, out)


if __name__ == "__main__":
    main()
