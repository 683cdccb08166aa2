#!/usr/bin/env python3
"""The same four-step selection as selector_bench with lxml and cssselect, on the same file.

usage: selector_lxml.py <page file> <runs>
"""
import sys
import time

import lxml.html
from lxml.cssselect import CSSSelector


def main():
    path, runs = sys.argv[1], max(1, int(sys.argv[2]))
    data = open(path, "rb").read()
    select = CSSSelector("div.section div.row span.cell b")
    times, parse_times, value = [], [], ""
    for _ in range(runs):
        start = time.perf_counter()
        root = lxml.html.document_fromstring(data)
        parsed = time.perf_counter()
        found = select(root)
        value = " ".join(found[1000].text_content().split())
        times.append((time.perf_counter() - start) * 1000)
        parse_times.append((parsed - start) * 1000)
    times.sort()
    parse_times.sort()
    print(f"{len(data)} bytes -> {value}, median {times[len(times) // 2]:.1f} ms "
          f"(parse {parse_times[len(parse_times) // 2]:.1f} ms), best {times[0]:.1f} ms over {runs} runs")
    print(f"MEDIAN_MS {times[len(times) // 2]:.3f}")


main()
