"""aggregate_batch: one word per group, combine's rule over any number of words."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tallyra._korval32 as k
from korval_model import Model

AGG = k.OP_AGG


def u32(*words):
    return np.array(words, dtype=np.uint32)


def i64(*codes):
    return np.array(codes, dtype=np.int64)


def every_mode(t):
    """Words of every kind: no pair with bits set, one to three pairs, dense, foreign dense."""
    return [0x04000000,
            t.encode([3], 0x12, 0x34, False, 0),
            t.encode([5], 0x56, 0x78, True, 2),
            t.encode([3, 9], 0x1F, 0xF, False, 1),
            t.encode([1, 4, 9], 0, 0, True, 3),
            t.encode([0, 1, 2, 3], 0x1234, 0x5678, False, 6),
            t.encode(list(range(20, 31)), 2**32 - 1, 0xFFFF, True, 7),
            0xC1234567]


# ---- what a group gets ---------------------------------------------------------------------------

def test_each_group_gets_its_words_combined(tracker):
    a = tracker.encode([3], 0x12, 0x34, False, 0)
    b = tracker.encode([5], 0x56, 0x78, True, 2)
    out = k.aggregate_batch(tracker, u32(a, b, 0, a, b, a), i64(0, 0, 1, 3, -1, -7), 5, AGG)
    assert out.tolist() == [tracker.combine(a, b, AGG), 0, 0, tracker.update_chain(a, AGG), 0]


def test_a_group_of_one_word_gets_update_chain(tracker):
    words = every_mode(tracker)
    for op in (0, AGG, 2**32 - 1):
        out = k.aggregate_batch(tracker, u32(*words), np.arange(len(words), dtype=np.int64),
                                len(words), op)
        assert out.tolist() == [tracker.update_chain(w, op) for w in words]


def test_a_group_of_two_nonzero_words_gets_combine(tracker):
    words = every_mode(tracker)
    pairs = [(a, b) for a in words for b in words]
    flat = u32(*(w for pair in pairs for w in pair))
    out = k.aggregate_batch(tracker, flat, np.repeat(np.arange(len(pairs)), 2), len(pairs), AGG)
    assert out.tolist() == [tracker.combine(a, b, AGG) for a, b in pairs]


def test_zero_words_are_skipped_not_combined(tracker):
    # combine(0, w) is w itself; in a group, the word 0 adds nothing and the step still counts
    w = tracker.encode([7], 1, 2, True, 3)
    out = k.aggregate_batch(tracker, u32(0, w, 0), i64(0, 0, 0), 1, AGG)
    assert out[0] == tracker.update_chain(w, AGG) != tracker.combine(0, w, AGG)


def test_a_word_present_twice_cancels_its_entity_and_chain(tracker):
    w = tracker.encode([4], 0x9A, 0x33, False, 2)
    out = k.aggregate_batch(tracker, u32(w, w, w, w, w), i64(0, 0, 1, 1, 1), 2, AGG)
    twice, thrice = (tracker.decode_full(int(x)) for x in out)
    assert (twice["entity"], twice["chain"], twice["depth"]) == (0, AGG, 3)
    assert (thrice["entity"], thrice["chain"]) == (0x9A, (AGG + 0x33 * 31) & 0xFF)


def test_words_are_read_as_the_registry_stood_when_the_call_began(tracker):
    # `foreign` is a dense word this tracker does not hold, whose signature group 0's result is
    # about to take: group 1 still reads it as a word of no pairs, not as group 0's sources.
    four = [tracker.encode([i], i, i, False, 0) for i in range(1, 5)]
    made = k.aggregate_batch(k.NativeProvenanceTracker(), u32(*four), i64(0, 0, 0, 0), 1, AGG)[0]
    foreign = 0xC0000000 | int(made) & 0x03FFFFFF
    assert tracker.decode(foreign) == []
    out = k.aggregate_batch(tracker, u32(*four, foreign, foreign), i64(0, 0, 0, 0, 0, 1), 2, AGG)
    assert out.tolist() == [made, 0x04000000 | AGG]
    assert tracker.decode(foreign) == [1, 2, 3, 4]  # from now on it names the new entry


def test_a_dense_result_explains_every_source(tracker):
    ids = tracker.register_table("loans", ["age", "income", "debt", "region", "term"], False)
    words = [int(k.encode_source_column(tracker, pid, u32(9), False)[0]) for pid in ids]
    out = k.aggregate_batch(tracker, u32(*words), i64(0, 0, 0, 0, 1), 2, AGG)
    assert tracker.decode_full(int(out[0]))["mode"] == "DENSE"
    assert tracker.explain(int(out[0])) == [("loans", c) for c in ("age", "income", "debt", "region")]
    assert tracker.explain(int(out[1])) == [("loans", "term")]


# ---- arguments -----------------------------------------------------------------------------------

BAD_GROUPS = [
    pytest.param(np.arange(3, dtype=np.int32), id="int32"),
    pytest.param(np.arange(3, dtype=np.uint64), id="uint64"),
    pytest.param(np.arange(3, dtype=np.float64), id="float64"),
    pytest.param(np.arange(3, dtype=np.dtype(np.int64).newbyteorder()), id="byteswapped"),
    pytest.param(np.zeros((3, 1), dtype=np.int64), id="2-D"),
    pytest.param([0, 1, 2], id="list"),
    pytest.param(np.int64(0), id="scalar"),
]


@pytest.mark.parametrize("groups", BAD_GROUPS)
def test_groups_must_be_a_1d_int64_ndarray(tracker, groups):
    with pytest.raises(TypeError) as info:
        k.aggregate_batch(tracker, u32(1, 2, 3), groups, 3, AGG)
    assert "'groups' must be a 1-D numpy.ndarray of dtype int64" in str(info.value)


@pytest.mark.parametrize(("call", "exc", "message"), [
    (lambda t: k.aggregate_batch(t, u32(1, 2, 3), i64(0, 0), 1, AGG), ValueError,
     "aggregate_batch() arguments 'words' and 'groups' differ in length (3 and 2)"),
    (lambda t: k.aggregate_batch(t, u32(), i64(0), 1, AGG), ValueError,
     "aggregate_batch() arguments 'words' and 'groups' differ in length (0 and 1)"),
    (lambda t: k.aggregate_batch(t, u32(1, 2), i64(0, 5), 5, AGG), ValueError,
     "aggregate_batch() argument 'groups': group code 5 at row 1 is not below n_groups (5)"),
    # a zero word counts for nothing, but its code is still checked
    (lambda t: k.aggregate_batch(t, u32(1, 0), i64(-1, 2**62), 3, AGG), ValueError,
     f"aggregate_batch() argument 'groups': group code {2**62} at row 1 is not below n_groups (3)"),
    (lambda t: k.aggregate_batch(t, u32(1), i64(0), 0, AGG), ValueError,
     "group code 0 at row 0 is not below n_groups (0)"),
    (lambda t: k.aggregate_batch(t, u32(1), i64(0), -1, AGG), OverflowError,
     "aggregate_batch() argument 'n_groups' out of range"),
    (lambda t: k.aggregate_batch(t, u32(1), i64(0), 2**61, AGG), OverflowError,
     "aggregate_batch() argument 'n_groups' out of range"),
    (lambda t: k.aggregate_batch(t, u32(1), i64(0), 1.0, AGG), TypeError,
     "aggregate_batch() argument 'n_groups' must be int, not float"),
    (lambda t: k.aggregate_batch(t, u32(1), i64(0), 1, 2**32), OverflowError,
     "aggregate_batch() argument 'op' out of range"),
    (lambda t: k.aggregate_batch(t, u32(1), i64(0), 1), TypeError,
     "missing required argument 'op' (pos 5)"),
    (lambda t: k.aggregate_batch(t, u32(0, 1, 2, 3)[::2], i64(0, 0, 0, 0)[::2], 1, AGG),
     TypeError, "The given array is not contiguous"),
    (lambda t: k.aggregate_batch(t, u32(0, 1), i64(0, 0, 0, 0)[::2], 1, AGG),
     TypeError, "The given array is not contiguous"),
])
def test_argument_errors(tracker, call, exc, message):
    with pytest.raises(exc) as info:
        call(tracker)
    assert message in str(info.value)


def test_a_bad_group_code_leaves_no_dense_entry(tracker):
    # Group 0 would come out dense; the bad code further on stops the call before it is encoded.
    words = u32(*(tracker.encode([i], 0, 0, False, 0) for i in range(4)), 0)
    with pytest.raises(ValueError):
        k.aggregate_batch(tracker, words, i64(0, 0, 0, 0, 1), 1, AGG)
    dense = k.aggregate_batch(k.NativeProvenanceTracker(), words, i64(0, 0, 0, 0, -1), 1, AGG)
    assert tracker.decode(int(dense[0])) == []


def test_arguments_by_keyword_and_index_types(tracker):
    w = tracker.encode([1], 2, 3, False, 0)
    expected = [tracker.update_chain(w, AGG), 0]
    out = k.aggregate_batch(op=np.uint8(AGG), n_groups=np.int64(2), groups=i64(0),
                            words=u32(w), tracker=tracker)
    assert out.tolist() == expected
    read_only = u32(w)
    read_only.flags.writeable = False
    codes = np.zeros(1, dtype=np.intp)  # what pandas' factorize gives on 64-bit platforms
    assert k.aggregate_batch(tracker, read_only, codes, 2, AGG).tolist() == expected


def test_output_is_a_new_array_of_n_groups_words(tracker):
    words = u32(*every_mode(tracker))
    groups = np.arange(len(words), dtype=np.int64) % 3
    before = (words.copy(), groups.copy())
    out = k.aggregate_batch(tracker, words, groups, 5, AGG)
    assert type(out) is np.ndarray and out.dtype == np.uint32 and out.shape == (5,)
    assert out.flags.writeable and out.flags.owndata and out.flags.c_contiguous
    assert not np.shares_memory(out, words) and not np.shares_memory(out, groups)
    np.testing.assert_array_equal(words, before[0])
    np.testing.assert_array_equal(groups, before[1])
    assert out[3:].tolist() == [0, 0]
    assert k.aggregate_batch(tracker, u32(), i64(), 0, AGG).shape == (0,)
    assert k.aggregate_batch(tracker, u32(), i64(), 3, AGG).tolist() == [0, 0, 0]


# ---- against the model -----------------------------------------------------------------------------

u32s = st.integers(0, 2**32 - 1)
ops = st.one_of(st.sampled_from([0, 1, 10, 11, 15]), u32s)
pair_sets = st.one_of(st.lists(st.integers(0, 12), max_size=7),
                      st.lists(st.integers(0, 511), max_size=6))
word_parts = st.tuples(pair_sets, u32s, u32s, st.booleans(), st.integers(0, 12))


@settings(max_examples=150)
@given(seeds=st.lists(word_parts, min_size=1, max_size=10),
       steps=st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 10**6), ops), max_size=8),
       op=ops, data=st.data())
def test_aggregate_matches_the_model(seeds, steps, op, data):
    tracker, model = k.NativeProvenanceTracker(), Model()
    pool = [0, 0xC1234567]  # the word 0 and a dense word neither side knows
    for parts in seeds:
        pool.append(tracker.encode(*parts))
        model.encode(*parts)
    for i, j, step_op in steps:  # derived words, dense ones among them
        a, b = pool[i % len(pool)], pool[j % len(pool)]
        pool.append(tracker.combine(a, b, step_op))
        assert model.combine(a, b, step_op) == pool[-1]
    n_groups = data.draw(st.integers(0, 6))
    rows = data.draw(st.integers(0, 40))
    words = data.draw(st.lists(st.one_of(st.sampled_from(pool), u32s), min_size=rows,
                               max_size=rows))
    groups = data.draw(st.lists(st.integers(-3, n_groups - 1), min_size=rows, max_size=rows))
    out = k.aggregate_batch(tracker, u32(*words), i64(*groups), n_groups, op)
    assert out.tolist() == model.aggregate(words, groups, n_groups, op)


# ---- a large call ------------------------------------------------------------------------------

def test_a_million_rows_in_a_hundred_thousand_groups(tracker):
    rng = np.random.default_rng(5)
    n, n_groups = 1_000_000, 100_000
    ids = tracker.register_table("loans", ["age", "income", "debt"], False)
    entity = rng.integers(0, 2**32, n, dtype=np.uint32)
    columns = [k.encode_source_column(tracker, pid, entity, pid == ids[0]) for pid in ids]
    which = rng.integers(0, 3, n)
    words = np.choose(which, columns).astype(np.uint32)
    words[rng.random(n) < 0.05] = 0
    groups = rng.integers(-1, n_groups, n)
    groups[:1000] = n_groups - 1  # one large group

    out = k.aggregate_batch(tracker, words, groups, n_groups, AGG)

    assert out.shape == (n_groups,)
    counted = (words != 0) & (groups >= 0)
    held = np.bincount(groups[counted], minlength=n_groups) > 0
    tainted = np.bincount(groups[counted & (which == 0)], minlength=n_groups) > 0
    np.testing.assert_array_equal(out == 0, ~held)
    np.testing.assert_array_equal(k.is_tainted_batch(out), tainted)
    np.testing.assert_array_equal((out[held] >> 26) & 7, 1)
    model = Model()  # three pairs at most: exact words, no registry needed
    for g in [*rng.choice(n_groups, 150, replace=False), n_groups - 1]:
        members = words[groups == g].tolist()
        assert out[g] == model.aggregate(members, [0] * len(members), 1, AGG)[0]


def test_the_tracked_layer_exports_it():
    import tallyra.utilities.korval32 as kv

    assert kv.aggregate_batch is k.aggregate_batch
    assert "aggregate_batch" in kv.__all__
