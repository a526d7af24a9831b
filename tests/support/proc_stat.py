"""What the Python tests and scripts read of /proc/<pid>/stat: the one reader of that file for them."""
import os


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


def process_tree(pid):
    """pid and every process below it, as /proc lists them now."""
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as listed:
                    todo += [int(child) for child in listed.read().split()]
        except OSError:
            pass
    return found


def cpu_seconds(pids):
    """The user and system time of the processes pids (their threads included), in seconds; a process
    that has gone counts nothing."""
    total = 0
    for pid in pids:
        try:
            fields = stat_fields(pid)
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")
