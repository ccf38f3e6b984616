"""Inputs past the native core's limits raise a Python exception: the process never aborts and
no pair id is cut to fit."""

import subprocess
import sys
import textwrap

import pytest

# ---- sequences too long to hold ------------------------------------------------------------

# Each case runs in its own process, so that an abort fails the test instead of ending pytest.
# `Claims(n, item)` is a sequence whose len() is n and whose every item is `item`.
PRELUDE = textwrap.dedent("""
    import resource
    from tallyra._korval32 import NativeProvenanceTracker

    class Claims:
        def __init__(self, n, item):
            self.n, self.item = n, item
        def __len__(self):
            return self.n
        def __getitem__(self, i):
            if not 0 <= i < self.n:
                raise IndexError(i)
            return self.item

    def cap_memory(extra):
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + extra, resource.RLIM_INFINITY))

    t = NativeProvenanceTracker()
""")

OVERSIZED = [
    pytest.param("t.encode(range(10**12), 0, 0, False, 0)",
                 "OverflowError: encode() argument 'pairs' item 512 out of range (0 to 511)",
                 id="encode-range"),
    pytest.param("t.register_table('x', range(2**62), False)",
                 "OverflowError: register_table() argument 'columns' has too many items",
                 id="register_table-range"),
    pytest.param("t.encode(Claims(2**63 - 1, 0), 0, 0, False, 0)",
                 "OverflowError: encode() argument 'pairs' has too many items",
                 id="encode-claims"),
    pytest.param("t.register_table('x', Claims(2**63 - 1, 'c'), False)",
                 "OverflowError: register_table() argument 'columns' has too many items",
                 id="register_table-claims"),
    # Long enough to hold, but not in the memory left: each column is copied as it is read.
    pytest.param("cap_memory(64 * 2**20); t.register_table('x', Claims(10**9, 'c' * 10**4), False)",
                 "MemoryError", id="register_table-out-of-memory"),
]


@pytest.mark.parametrize(("call", "expected"), OVERSIZED)
def test_oversized_sequences_raise_instead_of_aborting(tmp_path, call, expected):
    script = PRELUDE + textwrap.dedent(f"""
        try:
            {call}
            print("no error")
        except BaseException as e:
            print(type(e).__name__ + (": " + str(e) if str(e) else ""))
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        # nothing was registered, and the tracker still works
        assert t.get_name(0) is None
        assert t.register_table("y", ["a", "b"], False) == [0, 1]
        assert t.decode(t.encode([5, 1, 5], 0, 0, False, 0)) == [1, 5]
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(expected), proc.stdout
