"""A worker stalled on its output (a FIFO nobody reads yet) with its queue
full: stopping or releasing the writer must return at once and leave the rest
of the interpreter running, and once the output moves again the file must be
finished with every cycle that was accepted."""

import os
import subprocess
import sys
import threading

import pytest
from recording import read_recording, record, to_json

from kiv_rs import McapWriter

# Opens the FIFO only once GATE exists, or once its patience has run out; then
# copies everything to COPY and says which of the two let it in.
LATE_READER = """
import os, sys, time
fifo, copy, gate, patience_s = sys.argv[1:5]
give_up = time.monotonic() + float(patience_s)
while not os.path.exists(gate) and time.monotonic() < give_up:
    time.sleep(0.005)
let_in_by = "gate" if os.path.exists(gate) else "patience"
with open(fifo, "rb") as source, open(copy, "wb") as target:
    target.write(source.read())
print(let_in_by)
"""


def fill_queue(writer):
    """write_cycle until the queue refuses; the numbers it accepted."""
    accepted = []
    with pytest.raises(RuntimeError, match="^McapWriter queue full; dropping cycle$"):
        for n in range(2000):
            accepted.append(writer.write_cycle(to_json(record(n, n * 0.001))))
    return accepted


@pytest.mark.parametrize("end", ["stop", "release"])
def test_stop_with_the_worker_stalled_returns_at_once_and_loses_nothing(tmp_path, end):
    fifo, copy, gate = tmp_path / "stalled.fifo", tmp_path / "copy.mcap", tmp_path / "gate"
    os.mkfifo(fifo)
    reader = subprocess.Popen(
        [sys.executable, "-c", LATE_READER, str(fifo), str(copy), str(gate), "20"], stdout=subprocess.PIPE, text=True
    )
    writer = McapWriter()
    writer.start(str(fifo))  # the worker waits in open() for a reader
    accepted = fill_queue(writer)

    # Only a thread of this interpreter lets the reader in: it can do so only
    # if stopping leaves the interpreter running.
    opener = threading.Timer(0.05, gate.touch)
    opener.start()
    if end == "stop":
        writer.stop()
    else:
        del writer
    opener.join()
    let_in_by, _ = reader.communicate(timeout=120)
    assert let_in_by.strip() == "gate", "stopping held the interpreter until the reader stopped waiting"
    assert [m.sequence for m in read_recording(copy).on("/kiv/cycle")] == accepted
