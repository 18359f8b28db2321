"""The benchmarks' shared table: our rows first, peers strongest first, each peer with how
ours compares, and one section per benchmark in the results file, replaced on a rerun."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "bench"))
import _table  # noqa: E402


@pytest.mark.parametrize("lower_is_better, peers, expected", [
    # round trips in seconds: ours at 20 us
    (True, {"Queue": [100e-6, 90e-6, 300e-6], "Pipe": [40e-6, 45e-6, 50e-6]},
     [("Pipe", "ours 2.2x faster"), ("Queue", "ours 5.0x faster")]),
    # throughput in items per second: ours at 20
    (False, {"slow": [2, 2, 2], "fast": [40, 41, 39], "same": [20.5, 20, 19.5]},
     [("fast", "ours 2.0x slower"), ("same", "ours about the same"), ("slow", "ours 10x faster")]),
])
def test_rows_and_comparisons(lower_is_better, peers, expected):
    ours = [20e-6, 19e-6, 25e-6] if lower_is_better else [20, 19, 21]
    table = _table.Table("t", _table.seconds if lower_is_better else _table.per_second,
                         lower_is_better=lower_is_better)
    table.add("Channel", ours, ours=True)
    for label, samples in peers.items():
        table.add(label, samples)
    head, body = table.cells()
    assert body[0][0] == "ours: Channel" and body[0][3] == ""
    assert [(row[0], row[3]) for row in body[1:]] == expected
    assert "median of 3 runs" in table.text()


def test_results_file_keeps_one_section_per_benchmark(tmp_path, monkeypatch):
    results = tmp_path / "results.md"
    monkeypatch.setenv("QUENLOR_BENCH_RESULTS", str(results))
    first = _table.Table("first measurement").add("ours", [1.0], ours=True).add("peer", [2.0])
    second = _table.Table("second measurement").add("ours", [3.0], ours=True)
    _table.save("bench/a.py", [first], notes="a note")
    _table.save("bench/b.py", [second])
    _table.save("bench/a.py", [second])
    text = results.read_text()
    assert text.count("## a") == 1 and text.count("## b") == 1
    assert "first measurement" not in text and "a note" not in text
    assert text.index("## a") < text.index("## b")
    assert _table.machine() in text
    monkeypatch.setenv("QUENLOR_BENCH_RESULTS", "")
    _table.save("bench/c.py", [second])
    assert "## c" not in results.read_text()


def test_summary_follows_the_sections(tmp_path, monkeypatch):
    import summarize
    results = tmp_path / "results.md"
    monkeypatch.setenv("QUENLOR_BENCH_RESULTS", str(results))
    rate = _table.Table("items moved", _table.per_second)
    rate.add("Channel", [2e6], ours=True).add("Pipe", [1e6]).add("Queue", [1e5])
    _table.save("bench/a.py", [rate])
    _table.save("bench/b.py", [_table.Table("alone").add("ours", [3.0], ours=True)])
    text = results.read_text()
    assert text.index("## Summary") < text.index("## a") < text.index("## b")
    assert "| [a](#a) | items moved | Channel: 2 M/s | Pipe: 1 M/s | 2.0x faster |" in text
    assert "| [b](#b) | (no peer in this run) |" in text
    # A section edited by hand leaves the summary stale until the script runs again.
    results.write_text(text.replace("| Pipe | 1 M/s", "| Pipe | 4 M/s").replace("ours 2.0x faster", "ours 2.0x slower"))
    summarize.refresh(results)
    text = results.read_text()
    assert "| Pipe: 4 M/s | 2.0x slower |" in text and text.count("## Summary") == 1
