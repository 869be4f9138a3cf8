#!/usr/bin/env python3
"""Runs a command with its stdout and stderr to OUT and appends one line
"wall cpu peak_kib" to TIMES: wall and CPU seconds to the microsecond (the
child's own rusage, user plus system) and its peak resident memory. Exits
with the command's status.

    rusage_run.py OUT TIMES COMMAND [ARG ...]
"""
import os
import sys
import time

out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
t0 = time.perf_counter()
pid = os.posix_spawnp(sys.argv[3], sys.argv[3:], os.environ,
                      file_actions=[(os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, out, 2)])
_, status, ru = os.wait4(pid, 0)
wall = time.perf_counter() - t0
with open(sys.argv[2], "a") as f:
    f.write("%.6f %.6f %d\n" % (wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
