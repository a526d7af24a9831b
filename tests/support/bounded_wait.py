"""The Python tests' one bounded wait for a condition."""
import time


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate every interval seconds until it holds or timeout seconds have passed; returns
    whether it held at last."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
