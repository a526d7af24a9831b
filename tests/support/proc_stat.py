"""What the Python tests read of /proc/<pid>/stat: the one reader of that file for them."""


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the name: [0] the state, [1] the parent, [2] the process
    group, [3] the session, [11] and [12] the user and system time in clock ticks. The name, which
    may hold anything, ends at the last ')'. Raises FileNotFoundError or ProcessLookupError when
    there is no such process."""
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def process_ended(pid):
    """Gone, or a zombie: ended, whether or not its parent has reaped it yet."""
    try:
        return stat_fields(pid)[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True
