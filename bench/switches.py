"""Counting thread hand-offs from inside a benchmark: the voluntary context
switches of all of this process's threads (a thread that blocks until another
wakes it makes one)."""
import os


def voluntary_switches():
    """The voluntary context switches of this process's threads so far."""
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/status" % task) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that has ended
    return total
