"""Reads a CSV file with Python's C-accelerated csv module and prints MB/s.

Usage: csv_python_reader.py FILE [REPEATS]
Prints one line: the median throughput of REPEATS full reads (default 3)
after one untimed read that warms the heap as the other side is warmed, in
megabytes (10^6 bytes) per second, each read building every row as a list of
strings, as the parser under comparison does.
"""
import csv
import os
import sys
import time


def read_all(path):
    with open(path, newline="", encoding="utf-8") as handle:
        return list(csv.reader(handle))


def main():
    path = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    size = os.path.getsize(path)
    del_rows = read_all(path)
    del del_rows
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        rows = read_all(path)
        times.append(time.perf_counter() - start)
        del rows
    times.sort()
    median = times[len(times) // 2] if len(times) % 2 else (times[len(times) // 2 - 1] + times[len(times) // 2]) / 2
    print(f"{size / median / 1e6:.1f}")


if __name__ == "__main__":
    main()
