"""Who writes a run: enough about the writing process for a reader to tell whether it lives."""

from __future__ import annotations

import functools
import os
import socket
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Dict, Mapping, Optional

# A run records the process that created it: its host name, its pid and, on Linux, a text that
# names that very process, "<boot id>/<pid namespace>/<start time>". The start time (in clock
# ticks after boot, from /proc/<pid>/stat) tells a pid that was reused by another process from
# the writer itself; the boot id and the pid namespace tell whether this process sees the same
# pids as the writer did (not after a reboot, nor from another container on the same kernel).


@functools.lru_cache(maxsize=1)
def pid_space() -> Optional[str]:
    """The boot and pid namespace this process sees pids in, or None where /proc cannot say."""
    try:
        boot = Path("/proc/sys/kernel/random/boot_id").read_text().strip()
        namespace = os.readlink("/proc/self/ns/pid")  # "pid:[4026531836]"
    except OSError:
        return None
    return f"{boot}/{namespace.partition('[')[2].rstrip(']')}"


def process_identity(pid: int) -> Optional[str]:
    """The identity of the living process `pid`, or None when there is none (or /proc cannot
    tell). A process that was killed and not yet reaped by its parent is not living."""
    space = pid_space()
    if space is None:
        return None
    try:
        stat = Path(f"/proc/{int(pid)}/stat").read_bytes()
    except (OSError, ValueError):
        return None
    # The command name, between parentheses, may hold spaces and parentheses itself.
    fields = stat[stat.rindex(b")") + 2:].split()
    if fields[0] in (b"Z", b"X"):  # zombie or dead
        return None
    return f"{space}/{fields[19].decode()}"


def pid_exists(pid: int) -> bool:
    """Whether a process `pid` exists on this host (POSIX: signal 0 checks without sending)."""
    if pid <= 0:  # 0 and negatives name process groups, not a process
        return True
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError, ValueError):
        return True
    return True


def this_writer() -> Dict[str, Any]:
    """This process as the writer of a run: its pid, host name and identity."""
    pid = os.getpid()
    return {"pid": pid, "host": socket.gethostname(), "process": process_identity(pid)}


def judged_status(run: Mapping[str, Any], now: datetime, abandoned_after: float) -> str:
    """"abandoned" for a run stored as "running" whose writer is gone, else its status; `run`
    as the read-back API gives it (times as ISO 8601 text).

    On the writer's host, and where this process sees the writer's pids, the writer is gone
    when no living process has its pid and identity (a reused pid has another start time);
    without /proc, when no process has its pid. Elsewhere only the run's writes can tell:
    it is abandoned when it wrote nothing for `abandoned_after` seconds, by the clocks of
    the two hosts. Runs of older stores name no writer and keep their status."""
    status = run["status"]
    pid, host, identity = run["writer_pid"], run["writer_host"], run["writer_process"]
    if status != "running" or host is None:
        return status
    if host == socket.gethostname() and pid is not None:
        space = pid_space()
        if identity is not None and space is not None and identity.rpartition("/")[0] == space:
            return "running" if process_identity(pid) == identity else "abandoned"
        if identity is None and space is None and os.name == "posix" and not pid_exists(pid):
            return "abandoned"
    last = run["last_activity"] or run["created_at"]
    try:
        when = datetime.fromisoformat(last)
    except (TypeError, ValueError):
        return status
    if when.tzinfo is None:
        when = when.replace(tzinfo=timezone.utc)
    idle = (now - when).total_seconds()
    return "abandoned" if idle > abandoned_after else status
