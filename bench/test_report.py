#!/usr/bin/env python3
"""The bench report's own rules, on made-up rounds: a chart bar left of its
target line is always a met figure, a row judged on every round is judged on
its worst round, every row's name appears whole in the chart, the idle
host is judged against the client that does its work, and each kind of
message's stages make a table of their own."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def fig(kind, op, target, judge, rounds, name=None):
    return bench.summarise({"name": name or f"{kind} {op} {target} {judge} {rounds}", "unit": "u", "kind": kind,
                            "op": op, "target": target, "judge": judge, "anchor": "a", "rounds": rounds})


# (kind, op, target, judge, rounds, met)
CASES = [
    ("rate", ">=", 0.95, "median", [[90, 100], [99, 100], [80, 100]], False),
    ("rate", ">=", 0.95, "median", [[96, 100], [99, 100], [50, 100]], True),
    ("rate", ">=", 0.9, "every", [[96, 100], [99, 100], [85, 100]], False),
    ("rate", ">=", 0.9, "every", [[96, 100], [99, 100], [91, 100]], True),
    ("time", "<=", 1.1, "median", [[105, 100], [120, 100], [108, 100]], True),
    ("time", "<=", 1.1, "median", [[112, 100], [120, 100], [108, 100]], False),
    ("count", "<=", 1.05, "median", [[8.0, 8.0], [8.5, 8.0], [8.1, 8.0]], True),
    ("count", "<=", 1.05, "median", [[13.4, 8.7], [12.0, 9.0], [8.1, 8.0]], False),
    ("value", "<=", 0.04, "median", [[0.03, 0.01], [0.05, 0.01], [0.02, 0.01]], True),
    ("value", "<=", 0.04, "median", [[0.05, 0.01], [0.05, 0.01], [0.02, 0.01]], False),
    ("value", "<=", 1.1, "max", [[0.3, None], [1.2, None], [0.4, None]], False),
    ("value", "<=", 1.1, "max", [[0.3, None], [1.0, None], [0.4, None]], True),
]


class Report(unittest.TestCase):
    def test_bar_left_of_line_is_met(self):
        for kind, op, target, judge, rounds, met in CASES:
            with self.subTest(kind=kind, judge=judge, rounds=rounds):
                f = fig(kind, op, target, judge, rounds)
                self.assertEqual(f["met"], met)
                bar, line, lo, hi, _ = bench.chart_row(f)
                self.assertEqual(bar <= line, met)
                self.assertLessEqual(lo, hi)

    def test_every_round_rows_show_the_worst_round(self):
        f = fig("rate", ">=", 0.9, "every", [[96, 100], [99, 100], [85, 100]])
        self.assertAlmostEqual(f["judged"], 0.85)
        self.assertAlmostEqual(bench.chart_row(f)[0], 1 / 0.85)
        f = fig("time", "<=", 1.5, "every", [[100, 100], [160, 100], [110, 100]])
        self.assertAlmostEqual(f["judged"], 1.6)

    def test_names_are_whole_in_the_chart(self):
        long_name = "a figure whose name is much longer than any label column would hold, " * 2 + "end"
        figures = [fig("time", "<=", 1.1, "median", [[1, 1]], name=long_name),
                   fig("value", "<=", None, "median", [[1, None]], name="no target")]
        svg = bench.svg_chart(figures, None, "t")
        self.assertIn(bench.esc(long_name), svg)
        self.assertNotIn("no target", svg)

    def test_x64_rows_stand_beside_their_32_bit_rows(self):
        x86 = [fig("rate", ">=", 0.95, "median", [[1, 1]], name=n) for n in ("posts", "idle", "notifications")]
        x64 = [fig("rate", ">=", 0.95, "median", [[2, 1]], name=n) for n in ("notifications", "posts", "x64 only")]
        rows = bench.beside(x86, x64)
        self.assertEqual([f["name"] for f in rows],
                         ["posts", "posts, x64", "idle", "notifications", "notifications, x64", "x64 only, x64"])
        self.assertEqual(rows[1]["rounds"], x64[1]["rounds"])
        self.assertEqual(x64[0]["name"], "notifications")  # the x64 run's own figures are left as they were

    def test_idle_host_is_judged_against_the_client_that_checks_a_window(self):
        # Switches/s and % of a core per process, two windows: the host does
        # one IsWindow a second more than the plain client.
        w = {"rez_bench.exe": (10.0, 0.03), "rezidodora.exe": (9.0, 0.02),
             "rez_bench_pair_client.exe": (9.0, 0.01), "rez_bench_pair_server.exe": (9.0, 0.01),
             "rez_bench_check_client.exe": (9.6, 0.01), "rez_bench_check_server.exe": (9.0, 0.01)}
        rows = {f["name"]: bench.summarise(f) for f in bench.idle_figures([w, w], lambda name, n: name)}
        host = rows["idle connected host, switches (/proc)"]
        self.assertEqual(host["anchor_name"], "minimal client with IsWindow")
        self.assertAlmostEqual(host["ratio_median"], 10.0 / 9.6)
        self.assertTrue(host["met"])
        plain = rows["idle connected host, against the plain minimal client, switches (/proc)"]
        self.assertAlmostEqual(plain["ratio_median"], 10.0 / 9.0)
        self.assertIsNone(plain["met"])  # a reference row
        self.assertTrue(rows["idle reference service, switches (/proc)"]["met"])
        self.assertEqual(sorted(n for n in rows if "CPU" in n),
                         ["idle connected host, CPU (/proc)", "idle reference service, CPU (/proc)"])

    def test_each_kind_of_message_has_its_stage_table_and_its_own_whole(self):
        stages = [fig("value", "<=", None, "median", [[v, None]], name=n) for n, v in (
            ("stage: the decoder", 1.0), ("stage: a notification as measured, per message", 4.0),
            ("stage of a post: the lookup", 3.0), ("stage of a post: as measured, per message", 100.0),
            ("stage of a post: the lookup, x64", 2.0), ("stage of a post: as measured, per message, x64", 50.0))]
        tables = bench.stage_table(stages).split("\n\n")
        self.assertEqual([t.splitlines()[0].split(" | ")[0].strip() for t in tables],
                         ["Stage of a counts notification", "Stage of a post", "Stage of a post, x64"])
        # Each stage's share is of its own message: 1 of 4, 3 of 100, 2 of 50.
        self.assertEqual([t.splitlines()[2].split("|")[-1].strip() for t in tables], ["25 %", "3 %", "4 %"])


if __name__ == "__main__":
    unittest.main()
