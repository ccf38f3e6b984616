"""Inputs past the native core's limits raise a Python exception: the process never aborts and
no pair id is cut to fit."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tallyra._korval32 as k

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


# ---- pair ids ----------------------------------------------------------------------------------

OUT_OF_RANGE = [512, 1024, 1028, 65535, 65536, 2**64]


def _id_array(pid):
    return np.array([0, pid], dtype=np.uint64 if pid < 2**64 else object)


def _facade_encode(t, pid):
    from tallyra.utilities.korval32 import ProvenanceTracker

    return ProvenanceTracker().encode({pid}, 0, 0, False, 0)


PAIR_ID_CALLS = [
    pytest.param(lambda t, pid: t.encode([pid], 0, 0, False, 0), "'pairs' item 0", id="encode"),
    pytest.param(lambda t, pid: t.encode((3, 1, pid, 2), 0, 0, False, 0), "'pairs' item 2",
                 id="encode-dense"),
    pytest.param(lambda t, pid: t.encode(_id_array(pid), 0, 0, False, 0), "'pairs' item 1",
                 id="encode-array"),
    pytest.param(lambda t, pid: k.encode_source_column(t, pid, np.zeros(3, np.uint32), True),
                 "'pair_id'", id="encode_source_column"),
    pytest.param(_facade_encode, "'pairs' item 0", id="facade-encode"),
]


@pytest.mark.parametrize("pid", OUT_OF_RANGE)
@pytest.mark.parametrize(("call", "fragment"), PAIR_ID_CALLS)
def test_pair_ids_past_511_are_refused_not_cut(tracker, call, fragment, pid):
    with pytest.raises(OverflowError) as info:
        call(tracker, pid)
    assert fragment in str(info.value)
    assert tracker.decode(tracker.encode([0, 1, 2, 3], 0, 0, False, 0)) == [0, 1, 2, 3]


@pytest.mark.parametrize(("call", "fragment"), PAIR_ID_CALLS)
def test_pair_id_511_is_the_largest_accepted(tracker, call, fragment):
    word = call(tracker, 511)
    first = int(np.asarray(word).flat[0])
    assert 511 in tracker.decode(first)


def test_pair_id_1028_no_longer_explains_as_a_registered_pair(tracker):
    # 1028 + 1 cut to ten bits is 5: the word named pair 4, which is protected here.
    tracker.register_table("t", ["a", "b", "c", "d"], False)
    tracker.register("t", "e", True)
    with pytest.raises(OverflowError):
        tracker.encode([1028], 0, 0, False, 0)
    with pytest.raises(OverflowError):
        tracker.encode([1024], 0, 0, False, 0)  # was pair 0


# The queries answer for any 16-bit id and store nothing, so they keep the wider range: an id no
# pair has is simply absent.
@pytest.mark.parametrize(("call", "expected"), [
    (lambda t: t.get_name(512), None),
    (lambda t: t.get_name(65535), None),
    (lambda t: t.contains(t.encode([4], 0, 0, False, 0), 1028), False),
    (lambda t: t.contains(0x03FF0000, 1022), True),  # the largest id mode 00 can hold
])
def test_queries_take_any_16_bit_id(tracker, call, expected):
    assert call(tracker) is expected
