"""Runs the property-based campaign (tests/fuzz_campaign.py) in a process of
its own: a crash or a hang fails this test with the example that caused it.
`make fuzz` runs a longer campaign."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = int(os.environ.get("VANTEL_FUZZ_EXAMPLES", "1500"))


def test_no_input_crashes_or_hangs(tmp_path):
    log = tmp_path / "fuzz.log"

    def last_examples():
        return "".join(log.read_text().splitlines(True)[-6:]) if log.exists() else "(no log)"

    try:
        proc = subprocess.run(
            [sys.executable, os.path.join(HERE, "fuzz_campaign.py"), "--examples", str(EXAMPLES), "--log", str(log)],
            capture_output=True, text=True, timeout=max(300, EXAMPLES // 5), cwd=str(tmp_path),
        )
    except subprocess.TimeoutExpired:
        raise AssertionError("the campaign hung; last examples:\n" + last_examples())
    assert proc.returncode == 0, (
        f"exit code {proc.returncode}; last examples:\n{last_examples()}\n--- stdout\n{proc.stdout[-3000:]}\n"
        f"--- stderr\n{proc.stderr[-3000:]}"
    )
    assert "no crash" in proc.stdout
