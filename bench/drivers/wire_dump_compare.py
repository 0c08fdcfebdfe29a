#!/usr/bin/env python3
"""Compares two wire dumps of bench/drivers/wire_dump.sh line by line.

   python3 bench/drivers/wire_dump_compare.py BEFORE AFTER

What differs from one daemon start to the next is masked first, in the
bytes as they stand (JSON escaped once in `rpc` and `client` lines, twice in
the tool texts of `mcp` lines): wall-clock instants and ages, elapsed times.
Prints "equal" and the number of lines compared, or each differing line's
request and the first difference; exits 1 when any line differs.
"""
import re
import sys

# Members whose values are instants or durations of the run that wrote them.
VOLATILE = [
    "observed_at_ms", "since_unix_ms", "blocked_for_ms", "elapsed_ms", "heartbeat_age_ms",
    "since_last_step_ms", "last_pass_ms", "heartbeat_ticks", "age_ms", "observed_ms",
    "started_at_unix_s", "uptime_s", "at_unix_s", "mtime_ms",
]
MEMBER = re.compile(r'(\\*"(?:' + "|".join(VOLATILE) + r')\\*":)(-?[0-9.eE+]+|null)')


def masked(line):
    return MEMBER.sub(r"\1#", line)


def read(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read().split("\n")


def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    before, after = read(sys.argv[1]), read(sys.argv[2])
    differing = 0
    if len(before) != len(after):
        print(f"line counts differ: {len(before)} against {len(after)}")
        differing += 1
    for number, (a, b) in enumerate(zip(before, after), start=1):
        ma, mb = masked(a), masked(b)
        if ma == mb:
            continue
        differing += 1
        if differing > 40:
            continue
        at = first_difference(ma, mb)
        request = "\t".join(a.split("\t")[:3])[:200]
        print(f"line {number}: {request}")
        print(f"  before: …{ma[max(0, at - 100):at + 100]}")
        print(f"  after:  …{mb[max(0, at - 100):at + 100]}")
    if differing:
        print(f"{differing} of {len(before)} lines differ")
        return 1
    print(f"equal: {len(before)} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
