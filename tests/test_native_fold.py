"""fold_columns, unite_folds and encode_folds: a groupby aggregation over the parts of a frame.

Each part folds its rows by group codes of its own, the folds are united under maps to the
frame's group codes, and the united fold is encoded on a copy of the tracker: the words and the
dense entries are those of one aggregate_columns call over all the rows."""

import numpy as np
import pytest

import tallyra._korval32 as k

AGG = k.OP_AGG
HELD, TAINT = 0x8000, 0x2000


def u32(*words):
    return np.array(words, dtype=np.uint32)


def i64(*codes):
    return np.array(codes, dtype=np.int64)


def depth(d):
    return d << 10


def remap(codes, table):
    """codes with each code g >= 0 replaced by table[g]; negative codes kept."""
    out = codes.astype(np.int64)
    held = out >= 0
    out[held] = table[out[held]]
    return out


def copy_of(tracker):
    """A new tracker holding the tracker's dense entries: the copy a worker is given."""
    twin = k.NativeProvenanceTracker()
    twin.adopt_dense_many(tracker.dense_entries())
    return twin


def assert_same_fold(got, want):
    assert len(got) == len(want) == 5
    for name, a, b in zip(("header", "entity", "chain", "offsets", "ids"), got, want):
        assert a.dtype == b.dtype, name
        np.testing.assert_array_equal(a, b, err_msg=name)


def word_pool(tracker, rng, bound):
    """Words of every kind made in `tracker`: no pair but other bits, one to three pairs, dense
    ones of four to nine pairs, combinations of them, a dense word it does not hold, and past a
    bound of 64 ids a single-id word for each of 64 ids more, so that a column names more than
    64 ids (the bucketed route)."""
    pool = [0x04000000, 0x20000001, 0xC1234567]
    for _ in range(40):
        n = int(rng.integers(4, 10)) if rng.random() < 0.35 else int(rng.integers(1, 4))
        ids = rng.choice(bound, n, replace=False).tolist()
        pool.append(tracker.encode(ids, int(rng.integers(2**32)), int(rng.integers(2**32)),
                                   bool(rng.random() < 0.25), int(rng.integers(8))))
    for _ in range(20):
        a, b = rng.choice(pool[3:], 2)
        pool.append(tracker.combine(int(a), int(b), k.OP_ADD))
    if bound > 64:
        pool += [tracker.encode([bound - 1 - i], i, i, False, 0) for i in range(64)]
    return np.array(pool, dtype=np.uint32)


def runs_with_an_empty_second(rng, rows, groups, parts):
    cuts = np.sort(rng.integers(0, rows + 1, parts - 1))
    if parts >= 3:
        cuts[1] = cuts[0]
    return np.searchsorted(cuts, np.arange(rows), side="right")


SPLITS = {
    "whole": lambda rng, rows, groups, parts: np.zeros(rows, dtype=np.int64),
    "runs": runs_with_an_empty_second,
    "round_robin": lambda rng, rows, groups, parts: np.arange(rows) % parts,
    "random": lambda rng, rows, groups, parts: rng.integers(0, parts, rows),
    # a group's rows in one part: each part lacks most groups
    "by_group": lambda rng, rows, groups, parts: np.where(groups >= 0, groups % parts,
                                                          rng.integers(0, parts, rows)),
    "last_part_only": lambda rng, rows, groups, parts: np.full(rows, parts - 1),
}


def fold_parts(tracker, columns, keys, groups, part_of, parts, unite_code, local, rng):
    """Each part's folds with its own group codes, and each part's map to the frame's codes.
    `local` "compact": a part numbers the groups it holds, in a shuffled order; "frame": it keeps
    the frame's codes, so that most of its groups hold nothing."""
    folds, maps = [], []
    for p in range(parts):
        rows = np.flatnonzero(part_of == p)
        codes = groups[rows]
        if local == "frame":
            to_frame = unite_code
        else:
            present = np.unique(codes[codes >= 0])
            order = rng.permutation(len(present))
            local_of = np.full(len(unite_code), -1, dtype=np.int64)
            local_of[present] = order
            codes = remap(codes, local_of)
            to_frame = np.empty(len(present), dtype=np.int64)
            to_frame[order] = unite_code[present]
        folds.append(k.fold_columns(tracker, [c[rows] for c in columns], [x[rows] for x in keys],
                                    codes, len(to_frame)))
        maps.append(to_frame.astype(np.int64))
    return folds, maps


def unite_in_pairs(parts, maps, n_groups):
    """Parts 2j and 2j + 1 united into the groups either holds, then those united: a two-level
    tree."""
    middle, middle_maps = [], []
    for p in range(0, len(parts), 2):
        frame_of = np.unique(np.concatenate([m[m >= 0] for m in maps[p:p + 2]] + [i64()]))
        local_of = {int(g): j for j, g in enumerate(frame_of)}
        codes = [i64(*(local_of.get(int(g), -1) for g in m)) for m in maps[p:p + 2]]
        middle.append(k.unite_folds(parts[p:p + 2], codes, len(frame_of)))
        middle_maps.append(frame_of.astype(np.int64))
    return k.unite_folds(middle, middle_maps, n_groups)


CASES = [
    # name, pair-id bound, columns, keys, rows, groups, split, parts, local codes, drop, op
    ("one_part_is_all_rows", 10, 2, 1, 300, 100, "whole", 1, "compact", False, AGG),
    ("halves_without_keys", 10, 3, 0, 400, 200, "runs", 2, "compact", False, AGG),
    ("runs_with_an_empty_part", 10, 2, 1, 500, 150, "runs", 4, "compact", False, AGG),
    ("round_robin_two_keys", 10, 2, 2, 600, 13, "round_robin", 3, "compact", False, AGG),
    ("random_parts_past_64_ids", 512, 3, 1, 800, 300, "random", 5, "compact", False, AGG),
    ("large_groups_past_64_ids", 512, 2, 0, 2000, 7, "random", 3, "compact", False, AGG),
    ("parts_lacking_most_groups", 512, 2, 1, 700, 230, "by_group", 4, "compact", False, AGG),
    ("frame_codes_in_every_part", 10, 2, 1, 400, 120, "random", 3, "frame", False, AGG),
    ("frame_codes_past_64_ids", 512, 2, 0, 400, 120, "by_group", 3, "frame", False, AGG),
    ("dropped_groups", 10, 2, 1, 500, 100, "random", 4, "compact", True, AGG),
    ("dropped_groups_past_64_ids", 512, 2, 1, 500, 100, "random", 4, "frame", True, AGG),
    ("one_full_part_among_empty_ones", 512, 2, 1, 300, 60, "last_part_only", 4, "compact", False,
     AGG),
    ("a_part_per_row", 512, 2, 1, 40, 5, "round_robin", 40, "compact", False, AGG),
    ("many_groups", 512, 2, 1, 20000, 5000, "random", 3, "compact", False, AGG),
    ("no_columns", 10, 0, 1, 100, 4, "random", 3, "compact", False, AGG),
    ("no_rows", 10, 2, 1, 0, 4, "random", 3, "compact", False, AGG),
    ("no_groups", 10, 2, 1, 50, 0, "random", 2, "compact", False, AGG),
    ("any_op_value", 512, 2, 1, 300, 7, "random", 3, "compact", False, 2**32 - 1),
]


@pytest.mark.parametrize(("bound", "n_columns", "n_keys", "rows", "n_groups", "split", "parts",
                          "local", "drop", "op"),
                         [pytest.param(*case[1:], id=case[0]) for case in CASES])
def test_united_part_folds_encode_as_one_aggregate_of_all_rows(
        tracker, bound, n_columns, n_keys, rows, n_groups, split, parts, local, drop, op):
    rng = np.random.default_rng([bound, n_columns, n_keys, rows, n_groups, parts])
    pool = word_pool(tracker, rng, bound)

    def random_words():
        words = rng.choice(pool, rows)
        words[rng.random(rows) < 0.2] = 0
        return words

    columns = [random_words() for _ in range(n_columns)]
    keys = [random_words() for _ in range(n_keys)]
    groups = rng.integers(-2, n_groups, rows)
    unite_code = np.arange(n_groups, dtype=np.int64)  # each frame group's code in the result
    if drop:
        unite_code[1::3] = -1
    part_of = SPLITS[split](rng, rows, groups, parts)

    entries = tracker.dense_entries()
    folds, maps = fold_parts(tracker, columns, keys, groups, part_of, parts, unite_code, local, rng)
    assert tracker.dense_entries() == entries  # folding stores nothing

    frame_groups = remap(groups, unite_code)
    whole = k.fold_columns(tracker, columns, keys, frame_groups, n_groups)
    worker = copy_of(tracker)
    expected = k.aggregate_columns(tracker, columns, keys, frame_groups, n_groups, op)
    assert len(whole) == len(expected) == n_columns
    for c in range(n_columns):
        column_parts = [f[c] for f in folds]
        united = k.unite_folds(column_parts, maps, n_groups)
        assert_same_fold(united, whole[c])
        assert_same_fold(unite_in_pairs(column_parts, maps, n_groups), united)
        np.testing.assert_array_equal(k.encode_folds(worker, united, op), expected[c])
    assert worker.dense_entries() == tracker.dense_entries()


# ---- what a fold holds ------------------------------------------------------------------------------

def test_a_fold_holds_each_groups_header_entity_chain_and_ids(tracker):
    a = tracker.encode([3], 0x12, 0x34, False, 0)
    b = tracker.encode([5, 9], 0x07, 0x02, True, 2)
    dense = tracker.encode([1, 2, 4, 8], 0xABCDEF01, 0x12345, False, 5)
    columns = [u32(a, b, 0, a, dense), u32(0, 0, 0, 0, 0)]
    groups = i64(0, 0, 1, -1, 2)
    folds = k.fold_columns(tracker, columns, [], groups, 4)
    assert type(folds) is list and len(folds) == 2
    assert_same_fold(folds[0], (
        u32(HELD | TAINT | depth(2), 0, HELD | depth(5), 0),  # group 1: only a zero word
        u32(0x12 ^ 0x07, 0, 0xABCDEF01, 0),
        u32(0x34 ^ 0x02, 0, 0x2345, 0),  # chains keep 16 bits
        i64(0, 3, 3, 7, 7),
        u32(3, 5, 9, 1, 2, 4, 8)))
    assert_same_fold(folds[1], (u32(0, 0, 0, 0), u32(0, 0, 0, 0), u32(0, 0, 0, 0),
                                i64(0, 0, 0, 0, 0), u32()))
    for fold in folds:
        assert type(fold) is tuple
        for array in fold:
            assert type(array) is np.ndarray and array.ndim == 1
            assert array.flags.writeable and array.flags.owndata and array.flags.c_contiguous
    expected = k.aggregate_columns(copy_of(tracker), columns, [], groups, 4, AGG)
    for fold, words in zip(folds, expected):
        np.testing.assert_array_equal(k.encode_folds(tracker, fold, AGG), words)


def test_unite_takes_union_xor_or_and_max_and_drops_negative_codes():
    first = (u32(HELD | TAINT | depth(2), HELD), u32(0x0F0F0F0F, 0x11), u32(0x1234, 0x22),
             i64(0, 2, 2), u32(1, 4))
    second = (u32(0, HELD | depth(5)), u32(0, 2**32 - 1), u32(0, 0xFFFF), i64(0, 0, 3),
              u32(2, 3, 9))
    united = k.unite_folds([first, second], [i64(0, 2), i64(1, 2)], 4)
    assert_same_fold(united, (u32(HELD | TAINT | depth(2), 0, HELD | depth(5), 0),
                              u32(0x0F0F0F0F, 0, 0x11 ^ (2**32 - 1), 0),
                              u32(0x1234, 0, 0x22 ^ 0xFFFF, 0),
                              i64(0, 2, 2, 5, 5), u32(1, 4, 2, 3, 9)))
    twice = k.unite_folds([first, list(first)], [i64(0, -1), i64(0, -7)], 1)
    assert_same_fold(twice, (u32(HELD | TAINT | depth(2)), u32(0), u32(0), i64(0, 2), u32(1, 4)))
    assert_same_fold(k.unite_folds([], [], 2), (u32(0, 0), u32(0, 0), u32(0, 0), i64(0, 0, 0), u32()))


def test_the_tracked_layer_exports_them():
    import tallyra.utilities.korval32 as kv

    for name in ("fold_columns", "unite_folds", "encode_folds"):
        assert getattr(kv, name) is getattr(k, name)
        assert name in kv.__all__


# ---- arguments ------------------------------------------------------------------------------------

FOLD = (u32(HELD | TAINT | depth(2), HELD), u32(5, 0x11), u32(7, 0x22), i64(0, 3, 3), u32(1, 4, 9))


def spoiled(**fields):
    names = ("header", "entity", "chain", "offsets", "ids")
    return tuple(fields.get(name, array) for name, array in zip(names, FOLD))


def fold_call(columns=None, keys=(), groups=None, n_groups=3):
    return lambda t: k.fold_columns(t, [u32(1, 2, 3)] if columns is None else columns, keys,
                                    i64(0, 1, 2) if groups is None else groups, n_groups)


def unite_call(parts=None, codes=None, n_groups=3):
    return lambda t: k.unite_folds([FOLD] if parts is None else parts,
                                   [i64(0, 1)] if codes is None else codes, n_groups)


def encode_call(fold=FOLD, op=AGG):
    return lambda t: k.encode_folds(t, fold, op)


PARTS_SEQUENCE = "(header, entity, chain, offsets, ids)"


@pytest.mark.parametrize(("call", "exc", "message"), [
    # fold_columns: aggregate_columns' checks
    (fold_call(columns=[i64(1, 2, 3)]), TypeError,
     "fold_columns() argument 'columns' item 0 must be a 1-D numpy.ndarray of dtype uint32, "
     "not an array of dtype int64"),
    (fold_call(keys="abc"), TypeError,
     "fold_columns() argument 'keys' must be a sequence of uint32 arrays (a list or tuple), not str"),
    (fold_call(groups=np.arange(3, dtype=np.int32)), TypeError,
     "fold_columns() argument 'groups' must be a 1-D numpy.ndarray of dtype int64"),
    (fold_call(columns=[u32(1, 2)]), ValueError,
     "fold_columns() argument 'columns' item 0 and argument 'groups' differ in length (2 and 3)"),
    (fold_call(keys=[u32(1, 2, 3, 4)]), ValueError,
     "fold_columns() argument 'keys' item 0 and argument 'groups' differ in length (4 and 3)"),
    (fold_call(groups=i64(0, 1, 3)), ValueError,
     "fold_columns() argument 'groups': group code 3 at row 2 is not below n_groups (3)"),
    (fold_call(columns=[], keys=[u32(0, 0, 0)], groups=i64(-1, 0, 2**62)), ValueError,
     f"fold_columns() argument 'groups': group code {2**62} at row 2 is not below n_groups (3)"),
    (fold_call(n_groups=-1), OverflowError, "fold_columns() argument 'n_groups' out of range"),
    (fold_call(columns=[u32(0, 1, 2, 3, 4, 5)[::2]]), TypeError, "The given array is not contiguous"),
    (lambda t: k.fold_columns(t, [], [], i64()), TypeError,
     "fold_columns() missing required argument 'n_groups' (pos 5)"),
    (lambda t: k.fold_columns(t, [], [], i64(), 0, AGG), TypeError,
     "fold_columns() takes at most 5 arguments (6 given)"),
    # unite_folds: the shape of its arguments
    (unite_call(parts=FOLD[0]), TypeError,
     f"unite_folds() argument 'parts' item 0 must be a {PARTS_SEQUENCE} tuple, not uint32"),
    (unite_call(parts=None, codes=None, n_groups=3.0), TypeError,
     "unite_folds() argument 'n_groups' must be int, not float"),
    (lambda t: k.unite_folds(None, [], 1), TypeError,
     f"unite_folds() argument 'parts' must be a sequence of {PARTS_SEQUENCE} tuples (a list or "
     "tuple), not NoneType"),
    (unite_call(parts=[FOLD[:4]]), ValueError,
     f"unite_folds() argument 'parts' item 0 must have 5 items {PARTS_SEQUENCE}, not 4"),
    (unite_call(parts=[spoiled(header=FOLD[0].astype(np.int64))]), TypeError,
     "unite_folds() argument 'parts' item 0 field 'header' must be a 1-D numpy.ndarray of dtype "
     "uint32, not an array of dtype int64"),
    (unite_call(parts=[FOLD, spoiled(offsets=FOLD[3].astype(np.uint32))]), TypeError,
     "unite_folds() argument 'parts' item 1 field 'offsets' must be a 1-D numpy.ndarray of dtype "
     "int64, not an array of dtype uint32"),
    (unite_call(parts=[spoiled(ids=FOLD[4].astype(np.uint16))]), TypeError,
     "unite_folds() argument 'parts' item 0 field 'ids' must be a 1-D numpy.ndarray of dtype uint32"),
    (unite_call(parts=[spoiled(ids=[1, 4, 9])]), TypeError,
     "unite_folds() argument 'parts' item 0 field 'ids' must be a 1-D numpy.ndarray of dtype "
     "uint32, not list"),
    (unite_call(codes=[np.array([0, 1], dtype=np.int32)]), TypeError,
     "unite_folds() argument 'codes' item 0 must be a 1-D numpy.ndarray of dtype int64, not an "
     "array of dtype int32"),
    (unite_call(codes=i64(0, 1)), TypeError,
     "unite_folds() argument 'codes' item 0 must be a 1-D numpy.ndarray of dtype int64, not int64"),
    (unite_call(codes=b"ab"), TypeError,
     "unite_folds() argument 'codes' must be a sequence of int64 arrays (a list or tuple), not bytes"),
    (unite_call(parts=[spoiled(entity=u32(5, 0x11, 0, 0)[::2])]), TypeError,
     "The given array is not contiguous"),
    # unite_folds: codes against parts
    (unite_call(codes=[i64(0, 1), i64(0, 1)]), ValueError,
     "unite_folds() arguments 'parts' and 'codes' differ in length (1 and 2)"),
    (unite_call(codes=[i64(0)]), ValueError,
     "unite_folds() argument 'codes' item 0 has 1 codes for the 2 groups of argument 'parts' item 0"),
    (unite_call(codes=[i64(0, 3)]), ValueError,
     "unite_folds() argument 'codes': code 3 for group 1 of part 0 is not below n_groups (3)"),
    (unite_call(parts=[FOLD, FOLD], codes=[i64(0, 1), i64(2**63 - 1, -1)]), ValueError,
     f"unite_folds() argument 'codes': code {2**63 - 1} for group 0 of part 1 is not below "
     "n_groups (3)"),
    (unite_call(n_groups=-1), OverflowError, "unite_folds() argument 'n_groups' out of range"),
    # unite_folds: parts that are not folds
    (unite_call(parts=[FOLD, spoiled(offsets=i64(0, 3))], codes=[i64(0, 1), i64(0, 1)]), ValueError,
     "unite_folds() argument 'parts' item 1: offsets has 2 entries for 2 groups (3 expected)"),
    (unite_call(parts=[spoiled(offsets=i64(0, 3, 1))]), ValueError,
     "unite_folds() argument 'parts' item 0: offsets decrease at group 1 (3 to 1)"),
    (unite_call(parts=[spoiled(offsets=i64(0, 2**62, 3))]), ValueError,
     f"unite_folds() argument 'parts' item 0: offsets pass the 3 ids at group 0 ({2**62})"),
    (unite_call(parts=[spoiled(offsets=i64(-1, 3, 3))]), ValueError,
     "unite_folds() argument 'parts' item 0: offsets start at -1, not 0"),
    (unite_call(parts=[spoiled(offsets=i64(0, 2, 2))]), ValueError,
     "unite_folds() argument 'parts' item 0: offsets end at 2 for 3 ids"),
    (unite_call(parts=[spoiled(chain=u32(7))]), ValueError,
     "unite_folds() argument 'parts' item 0: header, entity and chain differ in length (2, 2 and 1)"),
    (unite_call(parts=[spoiled(ids=u32(1, 9, 4))]), ValueError,
     "unite_folds() argument 'parts' item 0: group 0: pair ids are not ascending and distinct "
     "(9 before 4)"),
    (unite_call(parts=[spoiled(ids=u32(1, 4, 70000))]), ValueError,
     "unite_folds() argument 'parts' item 0 field 'ids' item 2 is 70000, not a pair id (0 to 65535)"),
    (unite_call(parts=[spoiled(header=u32(TAINT, HELD))]), ValueError,
     "unite_folds() argument 'parts' item 0: group 0 is not held (no held bit in its header) but "
     "has taint or depth bits"),
    (unite_call(parts=[spoiled(header=u32(HELD | 0x4000, HELD))]), ValueError,
     "unite_folds() argument 'parts' item 0: group 0: header 49152 has bits other than the held, "
     "taint and depth bits"),
    (unite_call(parts=[spoiled(chain=u32(7, 0x10000))]), ValueError,
     "unite_folds() argument 'parts' item 0: group 1: chain 65536 has more than 16 bits"),
    # encode_folds
    (encode_call(fold=None), TypeError,
     f"encode_folds() argument 'fold' must be a {PARTS_SEQUENCE} tuple, not NoneType"),
    (encode_call(fold=spoiled(header=u32(0, HELD))), ValueError,
     "encode_folds() argument 'fold': group 0 is not held (no held bit in its header) but has "
     "pair ids"),
    (encode_call(fold=spoiled(chain=i64(7, 0x22))), TypeError,
     "encode_folds() argument 'fold' field 'chain' must be a 1-D numpy.ndarray of dtype uint32"),
    (encode_call(op=2**32), OverflowError, "encode_folds() argument 'op' out of range"),
    (lambda t: k.encode_folds(t, FOLD), TypeError,
     "encode_folds() missing required argument 'op' (pos 3)"),
])
def test_argument_errors(tracker, call, exc, message):
    with pytest.raises(exc) as info:
        call(tracker)
    assert message in str(info.value)


def test_tracker_argument_must_be_the_native_tracker(tracker):
    class Facade:
        _native = tracker

    for call in (fold_call(), encode_call()):
        with pytest.raises(TypeError, match="'tracker' must be NativeProvenanceTracker, not Facade"):
            call(Facade())


def test_a_refused_fold_stores_no_dense_entry(tracker):
    # group 0 would come out dense; group 1's ids are out of order
    fold = (u32(HELD, HELD), u32(1, 2), u32(3, 4), i64(0, 5, 7), u32(1, 2, 3, 4, 5, 8, 7))
    with pytest.raises(ValueError, match="group 1: pair ids are not ascending"):
        k.encode_folds(tracker, fold, AGG)
    assert tracker.dense_entries() == []
    fold = fold[:4] + (u32(1, 2, 3, 4, 5, 7, 8),)
    words = k.encode_folds(tracker, fold, AGG)
    assert tracker.decode(int(words[0])) == [1, 2, 3, 4, 5]
    assert tracker.decode(int(words[1])) == [7, 8]


def test_arguments_by_keyword_and_read_only_arrays(tracker):
    a = tracker.encode([1], 2, 3, False, 0)
    read_only = u32(a)
    read_only.flags.writeable = False
    codes = np.zeros(1, dtype=np.intp)  # what pandas' factorize gives on 64-bit platforms
    (fold,) = k.fold_columns(n_groups=2, groups=codes, keys=(), columns=(read_only,),
                             tracker=tracker)
    for array in fold:
        array.flags.writeable = False
    united = k.unite_folds(n_groups=np.int64(2), codes=(i64(1, 0),), parts=(fold,))
    out = k.encode_folds(op=np.uint8(AGG), fold=list(united), tracker=tracker)
    assert out.tolist() == [0, tracker.update_chain(a, AGG)]

