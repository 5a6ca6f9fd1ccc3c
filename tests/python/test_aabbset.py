"""The AABBSet class: construction, item access through linked boxes,
item assignment, the stored global bound and the pair search."""
import copy
import gc
import pickle
import random
import traceback
import weakref

import numpy
import pytest

import colmesh

UNIT = (0.0, 1.0, 0.0, 1.0, 0.0, 1.0)
FLT_MAX = float(numpy.finfo(numpy.float32).max)
EMPTY = (FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX)


def last_frame(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


def filled_set(boxes, cls=colmesh.AABBSet):
    s = cls(len(boxes))
    for i, box in enumerate(boxes):
        s[i] = box
    return s


def overlap(a, b):
    return not (
        a[0] > b[1] or b[0] > a[1] or a[2] > b[3] or b[2] > a[3] or a[4] > b[5] or b[4] > a[5]
    )


def exhaustive_pairs(a, b):
    boxes_a = [box.bounds for box in a]
    boxes_b = [box.bounds for box in b]
    return {(i, j) for i, p in enumerate(boxes_a) for j, q in enumerate(boxes_b) if overlap(p, q)}


def random_boxes(rng, count, extent, size=2.0):
    boxes = []
    for _ in range(count):
        lo = [rng.uniform(-extent, extent) for _ in range(3)]
        span = [rng.uniform(0.0, size) for _ in range(3)]
        boxes.append((lo[0], lo[0] + span[0], lo[1], lo[1] + span[1], lo[2], lo[2] + span[2]))
    return boxes


# ---- docstrings ----------------------------------------------------------------


def test_docstrings():
    assert colmesh.AABBSet.__doc__ == (
        "Represents a collection of axis-aligned bounding boxes (AABBs)\n\n"
        "    :param count: number of bounding box\n    :type count: int"
    )
    assert colmesh.AABBSet.global_bounds.__doc__ == (
        "Gets the AABB for the entire collection\n\n"
        "        :return: bounding box of AABBSet\n        :rtype: AABB"
    )
    assert colmesh.AABBSet.find_intersections.__doc__ == (
        "Finds all intersections between this AABBs of this \n        AABBSet and those of another.\n\n"
        "        :param aabb_set: the other AABBSet\n        :type aabb_set: AABBSet\n"
        "        :return: A list of intersecting index pairs\n        :rtype: List[Tuple[int]]"
    )


# ---- construction -------------------------------------------------------------------


@pytest.mark.parametrize("count,expected", [(3, 3), (2.7, 2), (numpy.int64(5), 5), (True, 1), (0, 0)])
def test_count_conversion(count, expected):
    assert len(colmesh.AABBSet(count)) == expected


@pytest.mark.parametrize("flag", [None, 0, 1, "marker", object()])
def test_any_caller_flag_allocates(flag):
    s = colmesh.AABBSet(2, flag)
    assert len(s) == 2 and s[1].bounds == EMPTY


@pytest.mark.parametrize(
    "count,error,message",
    [
        (-1, ValueError, "^AABBSet count must not be negative$"),
        (-(2**31), ValueError, "^AABBSet count must not be negative$"),
        (-0.5 - 1, ValueError, "^AABBSet count must not be negative$"),
        (2**31, OverflowError, None),
        ("3", TypeError, "^an integer is required$"),
        (None, TypeError, "^an integer is required$"),
    ],
)
def test_bad_counts(count, error, message):
    with pytest.raises(error, match=message) as info:
        colmesh.AABBSet(count)
    assert last_frame(info) == "colmesh.AABBSet.__cinit__"


@pytest.mark.parametrize("count", [1, 599, 600, 700, 900])
def test_new_boxes_are_empty_and_pair_nothing(count):
    s = colmesh.AABBSet(count)
    assert s.global_bounds.bounds == EMPTY
    assert s[0].bounds == EMPTY and s[count - 1].bounds == EMPTY
    assert s.find_intersections(s) == []
    probe = filled_set([UNIT] * 700)
    assert s.find_intersections(probe) == [] and probe.find_intersections(s) == []


def test_partly_filled_large_set_pairs_only_its_assigned_boxes():
    s = colmesh.AABBSet(700)
    s[650] = UNIT
    other = filled_set([(0.5, 2, 0.5, 2, 0.5, 2)] * 700)
    assert sorted(s.find_intersections(other)) == [(650, j) for j in range(700)]


def test_empty_set():
    s = colmesh.AABBSet(0)
    assert len(s) == 0 and list(s) == []
    for key in (0, -1, 1):
        with pytest.raises(IndexError, match="^AABBSet index out of range$"):
            s[key]
        with pytest.raises(IndexError, match="^AABBSet index out of range$"):
            s[key] = UNIT
    other = filled_set([UNIT] * 3)
    assert s.find_intersections(other) == [] and other.find_intersections(s) == []
    assert s.find_intersections(s) == []
    assert s.global_bounds.bounds == EMPTY


# ---- item read -----------------------------------------------------------------------


def test_item_read_gives_a_new_linked_box_each_time():
    class Sub(colmesh.AABBSet):
        pass

    s = filled_set([UNIT, (2, 3, 2, 3, 2, 3)], Sub)
    first, again = s[1], s[1]
    assert first is not again
    assert type(first) is colmesh.AABB
    assert first.bounds == (2.0, 3.0, 2.0, 3.0, 2.0, 3.0)
    assert first._id() == again._id() == s._id()
    assert s[numpy.int32(0)].bounds == UNIT


@pytest.mark.parametrize(
    "key,error,message",
    [
        (-1, IndexError, "^AABBSet index out of range$"),  # negative keys do not count from the end
        (2, IndexError, "^AABBSet index out of range$"),
        (10**30, IndexError, "^AABBSet index out of range$"),
        ("a", TypeError, None),  # no comparison with integers
        (1.0, TypeError, None),  # comparable, but no index conversion
        (slice(0, 1), TypeError, None),
    ],
)
def test_bad_keys(key, error, message):
    s = filled_set([UNIT, UNIT])
    with pytest.raises(error, match=message) as info:
        s[key]
    assert last_frame(info) == "colmesh.AABBSet.__getitem__"
    with pytest.raises(error, match=message) as info:
        s[key] = (5, 6, 5, 6, 5, 6)
    assert last_frame(info) == "colmesh.AABBSet.__setitem__"
    assert [box.bounds for box in s] == [UNIT, UNIT]


def test_iteration_yields_every_box_linked():
    boxes = [(i, i + 1, 0, 1, 0, 1) for i in range(5)]
    s = filled_set(boxes)
    items = list(s)
    assert [box.bounds for box in items] == boxes
    assert all(box._id() == s._id() for box in items)
    items[3].max_y = 9
    assert s[3].max_y == 9.0


# ---- item write -------------------------------------------------------------------


def test_item_write_accepts_anything_indexable_by_0_to_5():
    other = filled_set([(7, 8, 7, 8, 7, 8)])
    values = [
        (1, 2, 3, 4, 5, 6),
        [1, 2, 3, 4, 5, 6],
        numpy.arange(1, 7, dtype=numpy.float64),
        colmesh.AABB(1, 2, 3, 4, 5, 6),
        {0: 1, 1: 2, 2: 3, 3: 4, 4: 5, 5: 6},
        (1, 2, 3, 4, 5, 6, "ignored"),
    ]
    for value in values:
        s = colmesh.AABBSet(2)
        s[1] = value
        assert s[1].bounds == (1, 2, 3, 4, 5, 6)
        assert s.global_bounds.bounds == (1, 2, 3, 4, 5, 6)
    s = colmesh.AABBSet(1)
    s[0] = other[0]  # linked to another set: its values are copied
    assert s[0].bounds == (7, 8, 7, 8, 7, 8)


def test_write_of_a_box_from_the_same_set_is_a_no_op():
    s = filled_set([UNIT, (2, 3, 2, 3, 2, 3)])
    s[1] = s[0]
    assert s[1].bounds == (2.0, 3.0, 2.0, 3.0, 2.0, 3.0)
    s[1] = s[0].clone()
    assert s[1].bounds == UNIT


def test_failed_write_keeps_the_fields_stored_before_the_failure():
    s = filled_set([UNIT, UNIT])
    with pytest.raises(TypeError) as info:
        s[0] = (5, 6, 7, "x", 9, 10)
    assert last_frame(info) == "colmesh.AABBSet.__setitem__"
    assert s[0].bounds == (5.0, 6.0, 7.0, 1.0, 0.0, 1.0)
    assert s.global_bounds.bounds == UNIT  # not refreshed

    class Short:
        def __getitem__(self, j):
            if j == 2:
                raise LookupError("short")
            return 20 + j

    with pytest.raises(LookupError):
        s[1] = Short()
    assert s[1].bounds == (20.0, 21.0, 0.0, 1.0, 0.0, 1.0)
    with pytest.raises(IndexError):
        s[1] = (1, 2, 3)
    assert s[1].bounds == (1.0, 2.0, 3.0, 1.0, 0.0, 1.0)


def test_writes_keep_the_global_bound_current():
    s = filled_set([UNIT, (2, 3, 2, 3, 2, 3), (-1, 0, 0, 1, 0, 4)])
    assert s.global_bounds.bounds == (-1.0, 3.0, 0.0, 3.0, 0.0, 4.0)
    bound = s.global_bounds
    assert bound._id() == 0  # a standalone copy
    s[1] = UNIT
    assert s.global_bounds.bounds == (-1.0, 1.0, 0.0, 1.0, 0.0, 4.0)
    assert bound.bounds == (-1.0, 3.0, 0.0, 3.0, 0.0, 4.0)
    with pytest.raises(AttributeError):
        s.global_bounds = bound


def test_item_write_on_a_large_set_resorts_it():
    a = filled_set([(2 * i, 2 * i + 1, 0, 1, 0, 1) for i in range(700)])
    b = filled_set([(2 * i, 2 * i + 1, 0, 1, 50, 51) for i in range(700)])
    assert a.find_intersections(b) == []
    b[699] = (10, 11, 0, 1, 0, 1)
    assert a.find_intersections(b) == [(5, 699)]
    assert b.global_bounds.bounds == (0.0, 1397.0, 0.0, 1.0, 0.0, 51.0)


def test_deletion_is_refused():
    s = filled_set([UNIT])
    with pytest.raises(NotImplementedError, match="^Subscript deletion not supported by colmesh.AABBSet$"):
        del s[0]

    class Sub(colmesh.AABBSet):
        pass

    with pytest.raises(NotImplementedError, match="^Subscript deletion not supported by Sub$"):
        del Sub(1)[0]


# ---- find_intersections -----------------------------------------------------------------


def test_small_sets_list_pairs_by_second_then_first_index():
    a = filled_set([(0, 1, 0, 1, 0, 1), (5, 6, 5, 6, 5, 6), (0.5, 5.5, 0.5, 5.5, 0.5, 5.5)])
    b = filled_set([(5.5, 7, 5.5, 7, 5.5, 7), (-1, 0, -1, 0, -1, 0), (0.9, 1, 0.9, 1, 0.9, 1)])
    pairs = a.find_intersections(b)
    assert pairs == [(1, 0), (2, 0), (0, 1), (0, 2), (2, 2)]
    assert all(type(p) is tuple and type(p[0]) is int for p in pairs)
    assert set(pairs) == exhaustive_pairs(a, b)


def test_a_set_against_itself_pairs_every_box_with_itself():
    s = filled_set([(0, 1, 0, 1, 0, 1), (1, 2, 0, 1, 0, 1), (3, 4, 0, 1, 0, 1), (2.5, 2.4, 0, 1, 0, 1)])
    # Box 3 is invalid (minimum above maximum) and pairs with nothing.
    assert s.find_intersections(s) == [(0, 0), (1, 0), (0, 1), (1, 1), (2, 2)]


def test_sets_whose_bounds_only_touch_pair_across_the_face():
    a = filled_set([(0, 1, 0, 1, 2 * i, 2 * i + 1) for i in range(700)])
    b = filled_set([(1, 2, 0, 1, 2 * i, 2 * i + 1) for i in range(700)])
    assert sorted(a.find_intersections(b)) == [(i, i) for i in range(700)]
    small_a, small_b = filled_set([a[0], a[1]]), filled_set([b[1], b[0]])
    assert small_a.find_intersections(small_b) == [(1, 0), (0, 1)]


@pytest.mark.parametrize("sizes,extent", [((700, 700), 5), ((700, 650), 5), ((700, 30), 3), ((30, 40), 2)])
def test_pairs_equal_the_exhaustive_search(sizes, extent):
    rng = random.Random(sum(sizes))
    a = filled_set(random_boxes(rng, sizes[0], extent))
    b = filled_set(random_boxes(rng, sizes[1], extent))
    pairs = a.find_intersections(b)
    expected = exhaustive_pairs(a, b)
    assert len(expected) > 10
    assert len(pairs) == len(set(pairs)) and set(pairs) == expected
    if min(sizes) < 600:
        assert pairs == sorted(pairs, key=lambda p: (p[1], p[0]))


def test_argument_must_be_an_aabbset():
    s = filled_set([UNIT])
    for bad in (None, colmesh.AABB(*UNIT), [UNIT], 3):
        with pytest.raises(TypeError, match=r"^Argument 'aabb_set' has incorrect type") as info:
            s.find_intersections(bad)
        assert last_frame(info) == "colmesh.AABBSet.find_intersections"
    with pytest.raises(TypeError):
        s.find_intersections()
    with pytest.raises(TypeError):
        s.find_intersections(aabb_set=s)


def test_pair_search_uses_the_instance_not_what_its_id_reports():
    decoy = filled_set([(100, 101, 100, 101, 100, 101)] * 3)

    class Lying(colmesh.AABBSet):
        def _id(self):
            return decoy._id()

    class Bogus(colmesh.AABBSet):
        def _id(self):
            return 12345

    probe = filled_set([UNIT, (0.5, 2, 0.5, 2, 0.5, 2)])
    for cls in (Lying, Bogus):
        s = filled_set([(1, 3, 1, 3, 1, 3), UNIT], cls)
        assert probe.find_intersections(s) == [(0, 0), (1, 0), (0, 1), (1, 1)]
        assert s.find_intersections(probe) == [(0, 0), (1, 0), (0, 1), (1, 1)]
        assert s.find_intersections(decoy) == []
        assert colmesh.AABBSet._id(s) != s._id()


# ---- lifetime and class behaviour -----------------------------------------------------


def test_set_death_unlinks_views_even_when_many():
    s = filled_set([(i, i + 1, 0, 1, 0, 1) for i in range(900)])
    views = list(s)
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None
    assert [v.min_x for v in views[::100]] == [float(i) for i in range(0, 900, 100)]
    views[5].bounds = UNIT
    assert views[5].bounds == UNIT and views[5]._id() == 0


def test_class_behaviour():
    s = colmesh.AABBSet(3)
    assert weakref.ref(s)() is s
    with pytest.raises(AttributeError):
        s.extra = 1
    assert not hasattr(s, "__dict__")
    assert repr(s).startswith("<colmesh.AABBSet: 3 boxes, bounds ")
    assert s._id() != 0 and s._id() == s._id()
    for action in (pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__reduce__(), lambda o: o.__setstate__(1)):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            action(s)

    class Named(colmesh.AABBSet):
        def __init__(self, count, name):
            self.name = name

    named = Named(2, "pair")
    assert named.name == "pair" and len(named) == 2
    with pytest.raises(TypeError, match="no default __reduce__"):
        copy.copy(named)
