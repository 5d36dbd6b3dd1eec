#!/usr/bin/python3
"""Reads rendered SAM lines with pysam and compares the modified bases that the
MM/ML tags of each read decode to with the ones the read carried.

usage: read_alignment_modbase_check.py <sam file> <expectations file>

Expectations, one line per read: the read name, then one tab-separated group
per modification channel, "<base>+<code>=<pos>:<prob>,<pos>:<prob>..." (an
empty list after "="). Positions count along the read as it was sequenced.
The first record of each read must decode to exactly these groups, and no
later record of the read may carry modified bases.
"""
import sys

import pysam


def parse_expectations(path):
    expected = {}
    with open(path) as handle:
        for line in handle:
            fields = line.rstrip("\n").split("\t")
            groups = {}
            for group in fields[1:]:
                key, _, calls = group.partition("=")
                base, _, code = key.partition("+")
                code = int(code) if code.isdigit() else code
                positions = []
                for call in filter(None, calls.split(",")):
                    pos, _, prob = call.partition(":")
                    positions.append((int(pos), int(prob)))
                if positions:
                    groups[(base, 0, code)] = sorted(positions)
            expected[fields[0]] = groups
    return expected


def main():
    sam_path, expectations_path = sys.argv[1:3]
    expected = parse_expectations(expectations_path)
    seen = set()
    failures = []
    with pysam.AlignmentFile(sam_path, "r") as sam:
        for record in sam:
            name = record.query_name
            decoded = record.modified_bases_forward or {}
            decoded = {key: sorted(calls) for key, calls in decoded.items() if calls}
            if name in seen:
                if decoded:
                    failures.append(f"{name}: a later record carries modified bases {decoded}")
                continue
            seen.add(name)
            if name not in expected:
                failures.append(f"{name}: no expectation")
            elif decoded != expected[name]:
                failures.append(f"{name}: decoded {decoded}, expected {expected[name]}")
    missing = set(expected) - seen
    if missing:
        failures.append(f"reads not found in the SAM file: {sorted(missing)}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
