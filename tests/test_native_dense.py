"""Dense entries between trackers: dense_entries, adopt_dense, adopt_dense_many, and the word
rewriting of dense_signature_batch and replace_dense_signatures."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tallyra._korval32 as k
from tallyra._korval32 import NativeProvenanceTracker as NPT

SIG_MASK = 0x03FFFFFF
DENSE = 0xC0000000
COLUMNS = [f"c{i}" for i in range(10)]

# Entries (P, 10 + j, 200 - 31 * j) all fold to the same first hash, so the order in which a
# tracker meets them decides which signature each one gets.
P = [1, 2, 3, 5]
SAME_FIRST_HASH = [(P, 10 + j, 200 - 31 * j) for j in range(4)]

# A child process with a tracker of its own: it makes dense words by encode, combine_batch and
# aggregate_batch, some of them colliding, and prints them with its dense entries and what every
# word decodes to there.
CHILD = textwrap.dedent("""
    import json
    import numpy as np
    import tallyra._korval32 as k

    t = k.NativeProvenanceTracker()
    ids = t.register_table("loans", COLUMNS, False)
    words = [t.encode(pairs, entity, chain, j % 2 == 0, j) for j, (pairs, entity, chain)
             in enumerate(SAME_FIRST_HASH)]
    rng = np.random.default_rng(4)
    for _ in range(300):
        pairs = sorted(rng.choice(10, size=int(rng.integers(4, 7)), replace=False).tolist())
        words.append(t.encode(pairs, int(rng.integers(0, 40)), int(rng.integers(0, 80)),
                              bool(rng.integers(0, 2)), int(rng.integers(0, 8))))
    rows = np.arange(50, dtype=np.uint32)
    cols = [k.encode_source_column(t, pid, rows * (pid + 1), pid % 3 == 0) for pid in ids]
    two = k.combine_batch(t, cols[0], cols[1], k.OP_ADD)
    four = k.combine_batch(t, two, k.combine_batch(t, cols[2], cols[3], k.OP_MUL), k.OP_SUB)
    five = k.combine_batch(t, four, cols[4], k.OP_DIV)
    groups = (rows % 7).astype(np.int64)
    agg = k.aggregate_batch(t, five, groups, 7, k.OP_AGG)
    words += four.tolist() + five.tolist() + agg.tolist()
    print(json.dumps({"words": words, "entries": t.dense_entries(),
                      "decoded": [t.decode_full(w) for w in words]}))
""")


@pytest.fixture(scope="module")
def child(tmp_path_factory):
    """What the child process made, read back from its JSON."""
    script = f"COLUMNS = {COLUMNS!r}\nSAME_FIRST_HASH = {SAME_FIRST_HASH!r}\n" + CHILD
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          cwd=tmp_path_factory.mktemp("child"), timeout=120)
    assert proc.returncode == 0, proc.stderr
    made = json.loads(proc.stdout)
    assert sum(w >> 30 == 3 for w in made["words"]) > 100
    return made


def bring_in(tracker, entries, words):
    """Words of another tracker, rewritten to decode here as they did there: each entry is
    adopted at its signature where it can be, and otherwise encoded here, its words taking the
    signature it has here (all adoptions first, so that no entry encoded here takes a signature
    that a later adoption needs). Returns the words and how many signatures changed."""
    elsewhere = []
    for entry in entries:
        try:
            tracker.adopt_dense(*entry)
        except ValueError:
            elsewhere.append(entry)
    old, new = [], []
    for sig, pairs, entity, chain in elsewhere:
        here = tracker.encode(pairs, entity, chain, False, 0) & SIG_MASK
        if here != sig:
            old.append(sig)
            new.append(here)
    rewritten = k.replace_dense_signatures(np.asarray(words, np.uint32), np.array(old, np.uint32),
                                           np.array(new, np.uint32))
    return rewritten, len(old)


def test_entries_adopted_from_another_process_decode_every_word_alike(child):
    t = NPT()
    t.register_table("loans", COLUMNS, False)
    entries = [tuple(e) for e in child["entries"]]
    t.adopt_dense_many(entries)
    assert [(s, tuple(p), e, c) for s, p, e, c in entries] == t.dense_entries()
    assert [t.decode_full(w) for w in child["words"]] == child["decoded"]
    # Encoding any of the entries here gives the signature it came with.
    for sig, pairs, entity, chain in entries:
        assert t.encode(pairs, entity, chain, True, 3) == DENSE | 0x2C000000 | sig
    assert len(t.dense_entries()) == len(entries)
    # Shipping them again changes nothing.
    t.adopt_dense_many(entries)
    assert len(t.dense_entries()) == len(entries)


def test_a_tracker_with_entries_of_its_own_takes_the_rest_and_rewrites(child):
    t = NPT()
    t.register_table("loans", COLUMNS, False)
    # This tracker met the colliding entries in the other order, and made words of its own.
    own = [t.encode(pairs, entity, chain, False, 1) for pairs, entity, chain in reversed(SAME_FIRST_HASH)]
    own += [t.encode([0, 4, 6, 8, e], e, 0, False, 0) for e in range(20)]
    own_decoded = [t.decode_full(w) for w in own]

    words, changed = bring_in(t, child["entries"], child["words"])
    # The first and last of them trade places: the last takes here the signature the first had
    # there, so the rewrite has to be simultaneous.
    assert changed >= 2
    first, last = child["words"][0] & SIG_MASK, own[0] & SIG_MASK
    assert first == last
    assert words[0] & SIG_MASK != first and words[3] & SIG_MASK == first
    assert [t.decode_full(int(w)) for w in words] == child["decoded"]
    assert [t.decode_full(w) for w in own] == own_decoded
    # Only signatures changed: the other bits of every word are as they were.
    np.testing.assert_array_equal(words & ~np.uint32(SIG_MASK),
                                  np.asarray(child["words"], np.uint32) & ~np.uint32(SIG_MASK))


def test_unregistered_ids_are_taken_as_encode_takes_them(tracker):
    tracker.adopt_dense(77, [0, 100, 200, 511], 5, 6)
    word = DENSE | 77
    assert tracker.decode_full(word)["pairs"] == [0, 100, 200, 511]
    assert tracker.explain(word) == []
    assert tracker.encode([511, 200, 100, 0, 0], 5, 6, False, 0) == word


def test_dense_entries_of_a_new_tracker_is_empty(tracker):
    assert tracker.dense_entries() == []
    tracker.encode([1, 2, 3], 0, 0, False, 0)  # exact: no entry
    assert tracker.dense_entries() == []


def test_arguments_by_keyword_and_any_sequence(tracker):
    tracker.adopt_dense(chain=2, entity=1, pairs=np.array([4, 5, 6, 7]), signature=np.uint32(9))
    tracker.adopt_dense_many(entries=([10, (4, 5, 6, 8), 1, 2],))
    assert tracker.dense_entries() == [(9, (4, 5, 6, 7), 1, 2), (10, (4, 5, 6, 8), 1, 2)]


# ---- refusals --------------------------------------------------------------------------------

HELD = (1234, [1, 2, 3, 4], 7, 8)
OTHER = [2, 3, 4, 5]


@pytest.mark.parametrize(("call", "exc", "message"), [
    pytest.param(lambda t: t.adopt_dense(1234, OTHER, 0, 0), ValueError,
                 "signature 1234 already holds a different entry (pairs [1, 2, 3, 4], entity 7, "
                 "chain 8)", id="signature-held"),
    pytest.param(lambda t: t.adopt_dense(99, [1, 2, 3, 4], 7, 8), ValueError,
                 "the entry (pairs [1, 2, 3, 4], entity 7, chain 8) is already held under "
                 "signature 1234, not 99", id="entry-elsewhere"),
    pytest.param(lambda t: t.adopt_dense(2**26, OTHER, 0, 0), ValueError,
                 "adopt_dense() argument 'signature' is 67108864, not a dense signature of this "
                 "tracker (0 to 67108863)", id="signature-too-large"),
    pytest.param(lambda t: t.adopt_dense(-1, OTHER, 0, 0), ValueError,
                 "adopt_dense() argument 'signature' is -1, not a dense signature", id="signature-negative"),
    pytest.param(lambda t: t.adopt_dense(5, [1, 2, 3], 0, 0), ValueError,
                 "a dense entry has at least 4 pairs, not 3", id="three-pairs"),
    pytest.param(lambda t: t.adopt_dense(5, [1, 3, 2, 4], 0, 0), ValueError,
                 "the pairs of a dense entry must be ascending and distinct, and 2 follows 3",
                 id="not-ascending"),
    pytest.param(lambda t: t.adopt_dense(5, [1, 2, 2, 4], 0, 0), ValueError,
                 "must be ascending and distinct, and 2 follows 2", id="repeated"),
    pytest.param(lambda t: t.adopt_dense(5, [1, 2, 3, 512], 0, 0), ValueError,
                 "adopt_dense() argument 'pairs' item 3 is 512, not a pair id (0 to 511)",
                 id="pair-id-512"),
    pytest.param(lambda t: t.adopt_dense(5, [-1, 2, 3, 4], 0, 0), ValueError,
                 "adopt_dense() argument 'pairs' item 0 is -1, not a pair id", id="pair-id-negative"),
    pytest.param(lambda t: t.adopt_dense(5, [1, 2, 3, 2**70], 0, 0), ValueError,
                 "item 3 is at least 2**63, not a pair id", id="pair-id-huge"),
    pytest.param(lambda t: t.adopt_dense(5, OTHER, 2**32, 0), OverflowError,
                 "adopt_dense() argument 'entity' out of range (0 to 4294967295)", id="entity"),
    pytest.param(lambda t: t.adopt_dense(5, OTHER, 0, -1), OverflowError,
                 "adopt_dense() argument 'chain' out of range", id="chain"),
    pytest.param(lambda t: t.adopt_dense("5", OTHER, 0, 0), TypeError,
                 "adopt_dense() argument 'signature' must be int, not str", id="signature-type"),
    pytest.param(lambda t: t.adopt_dense(5, "1234", 0, 0), TypeError,
                 "adopt_dense() argument 'pairs' must be a sequence", id="pairs-type"),
    pytest.param(lambda t: t.adopt_dense_many([(5, OTHER, 0, 0), (6, OTHER, 0, 0)]), ValueError,
                 "entry 1: the entry (pairs [2, 3, 4, 5], entity 0, chain 0) is already held "
                 "under signature 5, not 6", id="many-same-entry-twice"),
    pytest.param(lambda t: t.adopt_dense_many([(5, OTHER, 0, 0), (1234, OTHER, 1, 0)]), ValueError,
                 "entry 1: signature 1234 already holds a different entry", id="many-held"),
    pytest.param(lambda t: t.adopt_dense_many([(5, OTHER, 0, 0), (6, [1, 2], 0, 0)]), ValueError,
                 "entry 1: a dense entry has at least 4 pairs, not 2", id="many-short"),
    pytest.param(lambda t: t.adopt_dense_many([(5, OTHER, 0, 0), (6, OTHER, 0)]), ValueError,
                 "adopt_dense_many() argument 'entries' item 1 must have 4 items (signature, "
                 "pairs, entity, chain), not 3", id="many-three-fields"),
    pytest.param(lambda t: t.adopt_dense_many([(5, OTHER, 0, 0), 6]), TypeError,
                 "adopt_dense_many() argument 'entries' item 1 must be a (signature, pairs, "
                 "entity, chain) tuple, not int", id="many-not-a-tuple"),
    pytest.param(lambda t: t.adopt_dense_many([(5, [1, 2, 3, 600], 0, 0)]), ValueError,
                 "adopt_dense_many() argument 'entries' item 0 field 'pairs' item 3 is 600, not "
                 "a pair id (0 to 511)", id="many-pair-id"),
    pytest.param(lambda t: t.adopt_dense_many([(2**26, OTHER, 0, 0)]), ValueError,
                 "adopt_dense_many() argument 'entries' item 0 field 'signature' is 67108864",
                 id="many-signature"),
    pytest.param(lambda t: t.adopt_dense_many([(5, OTHER, 0, 2**32)]), OverflowError,
                 "adopt_dense_many() argument 'entries' item 0 field 'chain' out of range",
                 id="many-chain"),
    pytest.param(lambda t: t.adopt_dense_many({(5, tuple(OTHER), 0, 0)}), TypeError,
                 "adopt_dense_many() argument 'entries' must be a sequence", id="many-set"),
])
def test_refusals_name_the_fault_and_store_nothing(tracker, call, exc, message):
    tracker.adopt_dense(*HELD)
    before = tracker.dense_entries()
    with pytest.raises(exc) as info:
        call(tracker)
    assert message in str(info.value)
    assert tracker.dense_entries() == before


# ---- reading and rewriting signatures ----------------------------------------------------------

def test_dense_signature_of_each_kind_of_word():
    words = np.array([0, 0x0006AB12, 0x40001234, 0x80000002, 0xC0000000, 0xE4000005, 0xFFFFFFFF,
                      0x3FFFFFFF], np.uint32)
    assert k.dense_signature_batch(words).tolist() == [
        0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 5, SIG_MASK, 0xFFFFFFFF]
    # the same as read_header's mode and the low 26 bits
    for w in words.tolist():
        assert (NPT.read_header(w)[0] == 3) == (k.dense_signature_batch(np.array([w], np.uint32))[0]
                                                 != 0xFFFFFFFF)


@pytest.mark.parametrize(("old", "new", "words", "expected"), [
    pytest.param([5], [9], [0xC0000005, 0xFC000005, 0x00000005, 0x40000005, 0x80000005, 0xC0000006],
                 [0xC0000009, 0xFC000009, 0x00000005, 0x40000005, 0x80000005, 0xC0000006],
                 id="only-dense-words"),
    pytest.param([5, 9], [9, 5], [0xC0000005, 0xC0000009, 0xE0000009], [0xC0000009, 0xC0000005, 0xE0000005],
                 id="swap"),
    pytest.param([SIG_MASK], [0], [0xFFFFFFFF, 0xDFFFFFFF], [0xFC000000, 0xDC000000], id="highest"),
    pytest.param([7, 7], [8, 8], [0xC0000007], [0xC0000008], id="same-pair-twice"),
    pytest.param([], [], [0xC0000007, 1], [0xC0000007, 1], id="no-pairs"),
])
def test_replace_dense_signatures(old, new, words, expected):
    arr = np.array(words, np.uint32)
    out = k.replace_dense_signatures(arr, np.array(old, np.uint32), np.array(new, np.uint32))
    assert out.tolist() == expected
    assert arr.tolist() == words


def test_replace_keeps_every_other_bit_of_random_words():
    rng = np.random.default_rng(8)
    words = rng.integers(0, 2**32, size=20000, dtype=np.uint32)
    sigs = words & SIG_MASK
    dense = words >> 30 == 3
    old = np.unique(sigs[dense])[:300]
    new = rng.integers(0, 2**26, size=old.size, dtype=np.uint32)
    out = k.replace_dense_signatures(words, old, new)
    hit = dense & np.isin(sigs, old)
    assert hit.sum() >= 300
    np.testing.assert_array_equal(out[~hit], words[~hit])
    np.testing.assert_array_equal(out & ~np.uint32(SIG_MASK), words & ~np.uint32(SIG_MASK))
    np.testing.assert_array_equal(out[hit] & SIG_MASK, new[np.searchsorted(old, sigs[hit])])


@pytest.mark.parametrize(("old", "new", "message"), [
    ([1, 2], [3], "replace_dense_signatures() arguments 'old_sigs' and 'new_sigs' differ in length "
                  "(2 and 1)"),
    ([1, 2**26], [2, 3], "signature 67108864 at position 1 does not fit in 26 bits"),
    ([1], [2**32 - 1], "signature 4294967295 at position 0 does not fit in 26 bits"),
    ([1, 2, 1], [3, 4, 5], "old signature 1 is given two new ones (3 and 5)"),
])
def test_replace_refusals(old, new, message):
    with pytest.raises(ValueError) as info:
        k.replace_dense_signatures(np.array([DENSE | 1], np.uint32), np.array(old, np.uint32),
                                   np.array(new, np.uint32))
    assert message in str(info.value)


@pytest.mark.parametrize("arg", ["old_sigs", "new_sigs"])
def test_replace_signature_arrays_are_uint32_arrays(arg):
    good = {"words": np.zeros(1, np.uint32), "old_sigs": np.zeros(1, np.uint32),
            "new_sigs": np.zeros(1, np.uint32)}
    with pytest.raises(TypeError, match=f"'{arg}' must be a 1-D numpy.ndarray of dtype uint32"):
        k.replace_dense_signatures(**{**good, arg: np.zeros(1, np.int64)})
    with pytest.raises(TypeError, match="not contiguous"):
        k.replace_dense_signatures(**{**good, arg: np.zeros(4, np.uint32)[::2]})
