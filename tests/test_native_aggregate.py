"""aggregate_batch: one word per group, combine's rule over any number of words; and
aggregate_columns: the same for several columns that share their group keys."""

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


def test_the_tracked_layer_exports_them():
    import tallyra.utilities.korval32 as kv

    for name in ("aggregate_batch", "aggregate_columns"):
        assert getattr(kv, name) is getattr(k, name)
        assert name in kv.__all__


# ---- aggregate_columns -----------------------------------------------------------------------------

def calls_per_column(tracker, columns, keys, groups, n_groups, op):
    """What aggregate_columns stands for: one aggregate_batch call per column, in turn, over the
    column's words followed by the keys', with the group codes repeated to match."""
    codes = np.tile(np.asarray(groups, dtype=np.int64), 1 + len(keys))
    return [k.aggregate_batch(tracker, np.concatenate([column, *keys]).astype(np.uint32), codes,
                              n_groups, op) for column in columns]


def test_each_column_gets_its_words_and_the_keys_words(tracker):
    a, b, key = (tracker.encode([i], i, i, i == 2, 0) for i in (1, 2, 3))
    columns = [u32(a, 0, a, b, a), u32(b, b, 0, 0, b)]
    keys = [u32(key, key, 0, key, key)]
    out = k.aggregate_columns(tracker, columns, keys, i64(0, 1, 1, 2, -1), 4, AGG)
    ak, bk = tracker.combine(a, key, AGG), tracker.combine(b, key, AGG)
    assert [r.tolist() for r in out] == [[ak, ak, bk, 0], [bk, bk, tracker.update_chain(key, AGG), 0]]


@pytest.mark.parametrize(("n_columns", "n_keys"), [(0, 0), (0, 2), (1, 0), (3, 0), (1, 1), (3, 2)])
def test_results_are_new_arrays_of_n_groups_words(tracker, n_columns, n_keys):
    words = u32(*every_mode(tracker))
    groups = np.arange(len(words), dtype=np.int64) % 3
    columns = [np.roll(words, i) for i in range(n_columns)]
    keys = [np.roll(words, -i) for i in range(1, n_keys + 1)]
    before = [a.copy() for a in (*columns, *keys, groups)]
    out = k.aggregate_columns(tracker, columns, keys, groups, 5, AGG)
    assert type(out) is list and len(out) == n_columns
    for result in out:
        assert type(result) is np.ndarray and result.dtype == np.uint32 and result.shape == (5,)
        assert result.flags.writeable and result.flags.owndata and result.flags.c_contiguous
        assert result[3:].tolist() == [0, 0]
    assert len({id(result) for result in out}) == n_columns
    for array, copy in zip((*columns, *keys, groups), before):
        np.testing.assert_array_equal(array, copy)
    twin = k.NativeProvenanceTracker()
    assert every_mode(twin) == words.tolist()  # the same dense entries
    assert [r.tolist() for r in out] == [
        r.tolist() for r in calls_per_column(twin, columns, keys, groups, 5, AGG)]


def test_zero_rows_give_empty_groups(tracker):
    out = k.aggregate_columns(tracker, (u32(), u32()), (u32(),), i64(), 2, AGG)
    assert [r.tolist() for r in out] == [[0, 0], [0, 0]]
    assert k.aggregate_columns(tracker, [], [], i64(), 0, AGG) == []


def test_a_dense_result_explains_every_source_of_column_and_keys(tracker):
    ids = tracker.register_table("loans", ["age", "income", "debt", "region", "term"], False)
    age, income, debt, region, term = (k.encode_source_column(tracker, pid, u32(9, 8), False)
                                       for pid in ids)
    out = k.aggregate_columns(tracker, [income, debt], [age, region], i64(0, 1), 2, AGG)
    assert tracker.explain(int(out[0][0])) == [("loans", c) for c in ("age", "income", "region")]
    assert tracker.explain(int(out[1][1])) == [("loans", c) for c in ("age", "debt", "region")]
    more = k.aggregate_columns(tracker, [np.concatenate([income, term])], [np.concatenate([age, debt])],
                               i64(0, 0, 0, 0), 1, AGG)
    assert tracker.decode_full(int(more[0][0]))["mode"] == "DENSE"
    assert tracker.explain(int(more[0][0])) == [("loans", c) for c in ("age", "income", "debt", "term")]


def test_a_foreign_dense_word_stays_unknown_in_every_column(tracker):
    # `foreign` is a dense word this tracker does not hold, whose signature column 0's result is
    # about to take. Every word is read before any result is stored, so column 1 still reads it as
    # a word of no pairs; a separate aggregate_batch call after column 0's would read it as that
    # result. This is the one case where the call and one call per column in turn differ.
    five = [tracker.encode([i], i, i, False, 0) for i in range(1, 6)]
    made = k.aggregate_batch(k.NativeProvenanceTracker(), u32(*five), i64(0, 0, 0, 0, 0), 1, AGG)[0]
    foreign = 0xC0000000 | int(made) & 0x03FFFFFF
    columns = [u32(*five[:4], 0), u32(foreign, 0, 0, 0, 0)]
    keys = [u32(0, 0, 0, 0, five[4])]
    groups = i64(0, 0, 0, 0, 0)
    # a fresh tracker stands in for this one: exact words need no registered pairs
    calls = calls_per_column(k.NativeProvenanceTracker(), columns, keys, groups, 1, AGG)
    out = k.aggregate_columns(tracker, columns, keys, groups, 1, AGG)
    assert out[0][0] == calls[0][0] == made
    assert out[1][0] == tracker.update_chain(five[4], AGG)
    assert calls[1][0] != out[1][0]
    assert tracker.decode(foreign) == [1, 2, 3, 4, 5]  # from now on it names the new entry


@settings(max_examples=150)
@given(seeds=st.lists(word_parts, min_size=1, max_size=10),
       steps=st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 10**6), ops), max_size=8),
       op=ops, data=st.data())
def test_aggregate_columns_matches_aggregate_batch_per_column(seeds, steps, op, data):
    multi, calls, model = k.NativeProvenanceTracker(), k.NativeProvenanceTracker(), Model()
    pool = [0, 0xC1234567]
    for parts in seeds:
        pool.append(multi.encode(*parts))
        assert calls.encode(*parts) == model.encode(*parts) == pool[-1]
    for i, j, step_op in steps:
        a, b = pool[i % len(pool)], pool[j % len(pool)]
        pool.append(multi.combine(a, b, step_op))
        assert calls.combine(a, b, step_op) == model.combine(a, b, step_op) == pool[-1]
    n_groups = data.draw(st.integers(0, 6))
    rows = data.draw(st.integers(0, 30))
    arrays = st.lists(st.one_of(st.sampled_from(pool), u32s), min_size=rows, max_size=rows)
    columns = data.draw(st.lists(arrays, max_size=3))
    keys = data.draw(st.lists(arrays, max_size=3))
    groups = data.draw(st.lists(st.integers(-3, n_groups - 1), min_size=rows, max_size=rows))
    unknown = {w & 0x03FFFFFF for words in (*columns, *keys) for w in words
               if w >> 30 == 3 and multi.decode(w) == []}

    out = k.aggregate_columns(multi, [u32(*c) for c in columns], [u32(*x) for x in keys],
                              i64(*groups), n_groups, op)

    got = [r.tolist() for r in out]
    assert got == model.aggregate_columns(columns, keys, groups, n_groups, op)
    # one call per column gives the same, unless a result took an unknown word's signature
    if all(multi.decode(0xC0000000 | sig) == [] for sig in unknown):
        per_column = calls_per_column(calls, [u32(*c) for c in columns], [u32(*x) for x in keys],
                                      groups, n_groups, op)
        assert got == [r.tolist() for r in per_column]


def test_a_million_rows_three_columns_one_key(tracker):
    rng = np.random.default_rng(6)
    n, n_groups = 1_000_000, 100_000
    ids = tracker.register_table("loans", ["age", "income", "debt", "region"], False)
    entity = rng.integers(0, 2**32, n, dtype=np.uint32)
    age, income, debt, region = (k.encode_source_column(tracker, pid, entity, pid == ids[0])
                                 for pid in ids)
    columns = [income, k.combine_batch(tracker, age, debt, k.OP_MUL), debt]
    columns[2][rng.random(n) < 0.05] = 0
    groups = rng.integers(-1, n_groups, n)
    groups[:1000] = n_groups - 1  # one large group

    out = k.aggregate_columns(tracker, columns, [region], groups, n_groups, AGG)

    per_column = calls_per_column(tracker, columns, [region], groups, n_groups, AGG)
    for result, expected in zip(out, per_column, strict=True):
        np.testing.assert_array_equal(result, expected)


# ---- aggregate_columns: arguments --------------------------------------------------------------------

def columns_call(columns=None, keys=None, groups=None, n_groups=3, op=AGG):
    def call(t):
        return k.aggregate_columns(t, [u32(1, 2, 3)] if columns is None else columns,
                                   [] if keys is None else keys,
                                   i64(0, 1, 2) if groups is None else groups, n_groups, op)
    return call


@pytest.mark.parametrize(("call", "exc", "message"), [
    (columns_call(columns="abc"), TypeError,
     "aggregate_columns() argument 'columns' must be a sequence of uint32 arrays (a list or tuple), "
     "not str"),
    (columns_call(columns=b"abc"), TypeError, "argument 'columns' must be a sequence"),
    (columns_call(columns={1, 2}), TypeError, "argument 'columns' must be a sequence"),
    (columns_call(columns=iter([u32(1, 2, 3)])), TypeError, "argument 'columns' must be a sequence"),
    (columns_call(columns=u32(1, 2, 3)), TypeError,
     "aggregate_columns() argument 'columns' item 0 must be a 1-D numpy.ndarray of dtype uint32, "
     "not uint32"),
    (columns_call(columns=[u32(1, 2, 3), i64(1, 2, 3)]), TypeError,
     "argument 'columns' item 1 must be a 1-D numpy.ndarray of dtype uint32, not an array of "
     "dtype int64"),
    (columns_call(keys=[[1, 2, 3]]), TypeError,
     "argument 'keys' item 0 must be a 1-D numpy.ndarray of dtype uint32, not list"),
    (columns_call(keys=u32(1, 2, 3)), TypeError, "argument 'keys' item 0 must be a 1-D numpy.ndarray"),
    (lambda t: k.aggregate_columns(t, [], None, i64(), 0, AGG), TypeError,
     "argument 'keys' must be a sequence of uint32 arrays (a list or tuple), not NoneType"),
    (columns_call(groups=np.arange(3, dtype=np.int32)), TypeError,
     "argument 'groups' must be a 1-D numpy.ndarray of dtype int64"),
    (columns_call(columns=[u32(1, 2, 3), u32(1, 2)]), ValueError,
     "aggregate_columns() argument 'columns' item 1 and argument 'groups' differ in length (2 and 3)"),
    (columns_call(keys=[u32(1, 2, 3), u32(1, 2, 3, 4)]), ValueError,
     "aggregate_columns() argument 'keys' item 1 and argument 'groups' differ in length (4 and 3)"),
    (columns_call(groups=i64(0, 5, 1), n_groups=5), ValueError,
     "aggregate_columns() argument 'groups': group code 5 at row 1 is not below n_groups (5)"),
    # a key's zero word counts for nothing, and no columns give no results, but the codes are
    # checked all the same
    (columns_call(columns=[], keys=[u32(0, 0, 0)], groups=i64(-1, 0, 3)), ValueError,
     "aggregate_columns() argument 'groups': group code 3 at row 2 is not below n_groups (3)"),
    (columns_call(columns=[], groups=i64(-1, 0, 2**62)), ValueError,
     f"group code {2**62} at row 2 is not below n_groups (3)"),
    (columns_call(n_groups=-1), OverflowError, "aggregate_columns() argument 'n_groups' out of range"),
    (columns_call(n_groups=2**61), OverflowError, "aggregate_columns() argument 'n_groups' out of range"),
    (columns_call(n_groups=3.0), TypeError,
     "aggregate_columns() argument 'n_groups' must be int, not float"),
    (columns_call(op=2**32), OverflowError, "aggregate_columns() argument 'op' out of range"),
    (lambda t: k.aggregate_columns(t, [], [], i64(), 1), TypeError,
     "missing required argument 'op' (pos 6)"),
    (columns_call(columns=[u32(0, 1, 2, 3, 4, 5)[::2]]), TypeError, "The given array is not contiguous"),
    (columns_call(keys=[u32(0, 1, 2, 3, 4, 5)[::2]]), TypeError, "The given array is not contiguous"),
    (columns_call(groups=i64(0, 0, 1, 1, 2, 2)[::2]), TypeError, "The given array is not contiguous"),
])
def test_aggregate_columns_argument_errors(tracker, call, exc, message):
    with pytest.raises(exc) as info:
        call(tracker)
    assert message in str(info.value)


def test_aggregate_columns_bad_group_code_leaves_no_dense_entry(tracker):
    # column 0's group 0 would come out dense; the bad code stops the call before anything is stored
    words = u32(*(tracker.encode([i], 0, 0, False, 0) for i in range(4)), 0)
    with pytest.raises(ValueError):
        k.aggregate_columns(tracker, [words, words], [words], i64(0, 0, 0, 0, 1), 1, AGG)
    dense = k.aggregate_batch(k.NativeProvenanceTracker(), words, i64(0, 0, 0, 0, -1), 1, AGG)
    assert tracker.decode(int(dense[0])) == []


def test_aggregate_columns_arguments_by_keyword_and_sequence_types(tracker):
    a, b = tracker.encode([1], 2, 3, False, 0), tracker.encode([2], 4, 5, True, 1)
    expected = [[tracker.combine(a, b, AGG), 0]]
    out = k.aggregate_columns(op=np.uint8(AGG), n_groups=np.int64(2), groups=i64(0),
                              keys=(u32(b),), columns=(u32(a),), tracker=tracker)
    assert [r.tolist() for r in out] == expected
    read_only = u32(a)
    read_only.flags.writeable = False
    codes = np.zeros(1, dtype=np.intp)
    stacked = np.array([[a], [a]], dtype=np.uint32)  # a 2-D array is a sequence of its rows
    out = k.aggregate_columns(tracker, stacked, [u32(b)], codes, 2, AGG)
    assert [r.tolist() for r in out] == expected * 2
    assert [r.tolist() for r in k.aggregate_columns(tracker, [read_only], [u32(b)], codes, 2, AGG)] == expected
