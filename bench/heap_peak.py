"""Peak anonymous memory of this process, for the Python benches: the
database file's mapped pages are page cache, not a statement's heap, so only
RssAnon counts."""
import threading
import time


def anon_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


class PeakSampler(threading.Thread):
    """Samples the anonymous resident size every millisecond."""

    def __init__(self):
        super().__init__(daemon=True)
        self.peak = anon_kib()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, anon_kib())
            time.sleep(0.001)

    def stop(self):
        self.done.set()
        self.join()
        self.peak = max(self.peak, anon_kib())
        return self.peak
