"""The AABB class: standalone boxes, item and property access, box
operations with any object that has a bounds attribute, formatting, and
boxes linked to a slot of an AABBSet."""
import copy
import gc
import math
import pickle
import traceback
import weakref

import numpy
import pytest

import colmesh

UNIT = (0.0, 1.0, 0.0, 1.0, 0.0, 1.0)
FLT_MAX = float(numpy.finfo(numpy.float32).max)
NAN = float("nan")


def f32(value):
    return float(numpy.float32(value))


def last_frame(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


def unit():
    return colmesh.AABB(*UNIT)


class HasBounds:
    def __init__(self, bounds):
        self.bounds = bounds


# ---- docstrings ----------------------------------------------------------------


def test_docstrings():
    params = "".join(
        "\n    :param {0}: {1} of {2} axis\n    :type {0}: float".format(name, kind, name[-1])
        for name, kind in [
            ("min_x", "minimum"), ("max_x", "maximum"), ("min_y", "minimum"),
            ("max_y", "maximum"), ("min_z", "minimum"), ("max_z", "maximum"),
        ]
    )
    assert colmesh.AABB.__doc__ == (
        "Represents an axis-aligned bounding boxes (AABB). If the AABB is returned by\n"
        '    an AABBSet, the AABB still "belongs to" to that AABBSet, so modifying it will \n'
        "    alter the AABBSet; make a copy of it if you wish to modify it seperately.\n" + params
    )
    assert colmesh.AABB.bounds.__doc__ == (
        "Gets and Sets Bounds of the AABB as a tuple (min_x, max_x, min_y, max_y, min_z, max_z)"
    )
    for name in ("min_x", "max_x", "min_y", "max_y", "min_z", "max_z"):
        kind = "minimum" if name.startswith("min") else "maximum"
        expected = "Gets and Sets %s %s-axis value of the AABB" % (kind, name[-1])
        assert getattr(colmesh.AABB, name).__doc__ == expected
    assert colmesh.AABB.intersects.__doc__ == (
        "Checks if the AABB intersects with a given AABB.\n\n"
        "        :param aabb: bounding box\n        :type aabb: AABB\n"
        "        :return: flag indicating if the boxes intersect\n        :rtype: bool"
    )
    assert colmesh.AABB.intersection.__doc__ == (
        "Finds intersection between the AABB and a given AABB. The resulting \n"
        "        intersection will an invalid bounding box (i.e minimum will be greater \n"
        "        than maximum in the non-overlapping axis) if both boxes do not intersect.\n\n"
        "        :param aabb: bounding box\n        :type aabb: AABB\n"
        "        :return: intersection of boxes\n        :rtype: AABB"
    )
    assert colmesh.AABB.merge.__doc__ == (
        "Merge the AABB with a given AABB.\n\n        :param aabb: bounding box\n        :type aabb: AABB"
    )
    assert colmesh.AABB.clone.__doc__ == "clones the AABB.\n\n        :return: AABB clone\n        :rtype: AABB"


# ---- construction and bounds ---------------------------------------------------------


def test_constructor_stores_32_bit_values_unchanged_in_order():
    box = colmesh.AABB(5, -1, 0.1, numpy.float64(2.5), True, 1e39)
    # No reordering of minimum and maximum; values rounded to 32 bits.
    assert box.bounds == (5.0, -1.0, f32(0.1), 2.5, 1.0, math.inf)
    assert colmesh.AABB(max_z=6, min_z=5, max_y=4, min_y=3, max_x=2, min_x=1).bounds == (1, 2, 3, 4, 5, 6)


def test_constructor_rejects_non_float_values():
    with pytest.raises(TypeError) as info:
        colmesh.AABB(0, 1, 0, 1, 0, "1")
    assert last_frame(info) == "colmesh.AABB.__cinit__"


@pytest.mark.parametrize(
    "value",
    [(1, 2, 3, 4, 5, 6), [1, 2, 3, 4, 5, 6], numpy.arange(1, 7), (float(v) for v in range(1, 7)), range(1, 7)],
)
def test_bounds_accepts_any_iterable_of_six(value):
    box = unit()
    box.bounds = value
    assert box.bounds == (1.0, 2.0, 3.0, 4.0, 5.0, 6.0)
    assert all(type(v) is float for v in box.bounds)


@pytest.mark.parametrize(
    "value,error,message",
    [
        ((1,) * 7, ValueError, r"^too many values to unpack \(expected 6\)$"),
        ([1] * 5, ValueError, "^need more than 5 values to unpack$"),
        ((1,), ValueError, "^need more than 1 value to unpack$"),
        ((), ValueError, "^need more than 0 values to unpack$"),
        (iter(range(8)), ValueError, r"^too many values to unpack \(expected 6\)$"),
        (iter(range(2)), ValueError, "^need more than 2 values to unpack$"),
        (5, TypeError, "not iterable"),
        ((0, 1, 0, 1, 0, "x"), TypeError, None),
    ],
)
def test_bounds_errors_leave_the_box_unchanged(value, error, message):
    box = unit()
    with pytest.raises(error, match=message) as info:
        box.bounds = value
    assert last_frame(info) == "colmesh.AABB.bounds.__set__"
    assert box.bounds == UNIT


def test_bounds_iterator_error_propagates():
    def values():
        yield 1
        raise KeyError("inner")

    box = unit()
    with pytest.raises(KeyError):
        box.bounds = values()
    assert box.bounds == UNIT


# ---- per-field properties and item access ------------------------------------------------


def test_field_properties_read_and_write_their_slot():
    box = unit()
    for i, name in enumerate(("min_x", "max_x", "min_y", "max_y", "min_z", "max_z")):
        assert getattr(box, name) == UNIT[i]
        setattr(box, name, 10 + i)
        assert box.bounds[i] == 10.0 + i


def test_field_properties_go_through_the_instance_item_methods():
    calls = []

    class Traced(colmesh.AABB):
        def __getitem__(self, key):
            calls.append(("get", key))
            return super().__getitem__(key)

        def __setitem__(self, key, value):
            calls.append(("set", key, value))
            super().__setitem__(key, value)

    box = Traced(*UNIT)
    assert box.max_z == 1.0
    box.min_y = 7
    assert calls == [("get", 5), ("set", 2, 7)]
    assert box.bounds[2] == 7.0


def test_items_read_like_a_six_element_tuple():
    box = colmesh.AABB(1, 2, 3, 4, 5, 6)
    assert (box[0], box[5], box[-1], box[-6]) == (1.0, 6.0, 6.0, 1.0)
    assert box[0:2] == (1.0, 2.0)
    assert box[::-2] == (6.0, 4.0, 2.0)
    with pytest.raises(IndexError, match="tuple index out of range") as info:
        box[6]
    assert last_frame(info) == "colmesh.AABB.__getitem__"
    with pytest.raises(IndexError):
        box[-7]
    with pytest.raises(TypeError):
        box["a"]


def test_items_write_with_list_semantics():
    box = unit()
    box[-1] = 2
    assert box.max_z == 2.0
    box[0:2] = (3, 4)
    assert box.bounds == (3.0, 4.0, 0.0, 1.0, 0.0, 2.0)
    with pytest.raises(ValueError, match="^need more than 5 values to unpack$") as info:
        box[0:2] = (9,)
    # The item write assigns through the bounds setter, whose entry is innermost.
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["colmesh.AABB.__setitem__", "colmesh.AABB.bounds.__set__"]
    with pytest.raises(IndexError, match="list assignment index out of range"):
        box[6] = 1
    with pytest.raises(TypeError):
        box[1] = "x"
    assert box.bounds == (3.0, 4.0, 0.0, 1.0, 0.0, 2.0)


def test_iteration_and_unpacking_without_length():
    box = colmesh.AABB(1, 2, 3, 4, 5, 6)
    assert list(box) == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    a, b, c, d, e, f = box
    assert (a, f) == (1.0, 6.0)
    with pytest.raises(TypeError):
        len(box)


def test_deletions_are_refused():
    box = unit()
    for name in ("bounds", "min_x", "max_z"):
        with pytest.raises(NotImplementedError, match="^__del__$"):
            delattr(box, name)
    with pytest.raises(NotImplementedError, match="^Subscript deletion not supported by colmesh.AABB$"):
        del box[0]

    class Sub(colmesh.AABB):
        pass

    with pytest.raises(NotImplementedError, match="^Subscript deletion not supported by Sub$"):
        del Sub(*UNIT)[0]
    assert box.bounds == UNIT


# ---- intersects, intersection, merge, clone ---------------------------------------------


@pytest.mark.parametrize(
    "other,expected",
    [
        ((1, 2, 1, 2, 1, 2), True),  # one shared corner
        ((1, 2, 0, 1, 0, 1), True),  # one shared face
        ((0.25, 0.5, 0.25, 0.5, 0.25, 0.5), True),  # contained
        ((0.5, 0.5, 0.5, 0.5, 0.5, 0.5), True),  # a point inside
        ((1.5, 2, 0, 1, 0, 1), False),
        ((-2, -0.5, 0, 1, 0, 1), False),
        ((0, 1, 1.5, 2, 0, 1), False),
        ((0, 1, -2, -0.5, 0, 1), False),
        ((0, 1, 0, 1, 1.5, 2), False),
        ((0, 1, 0, 1, -2, -0.5), False),
        ((NAN, NAN, NAN, NAN, NAN, NAN), True),  # NaN never separates
        ((FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX), False),  # the empty box
    ],
)
def test_intersects(other, expected):
    assert unit().intersects(colmesh.AABB(*other)) is expected
    assert unit().intersects(HasBounds(other)) is expected


def test_box_operations_reject_bad_arguments():
    box = unit()
    for method in (box.intersects, box.intersection, box.merge):
        with pytest.raises(AttributeError) as info:
            method(object())
        assert last_frame(info) == "colmesh.AABB." + method.__name__
        with pytest.raises(ValueError, match="^need more than 5 values to unpack$"):
            method(HasBounds((0, 1, 0, 1, 0)))
        with pytest.raises(TypeError):
            method(HasBounds((0, 1, 0, 1, 0, None)))
        with pytest.raises(TypeError):
            method()
        with pytest.raises(TypeError):
            method(aabb=box)
    assert box.bounds == UNIT


def test_intersection_of_disjoint_boxes_is_invalid_on_the_disjoint_axis():
    result = unit().intersection(colmesh.AABB(2, 3, 0, 1, 0, 1))
    assert result.bounds == (2.0, 1.0, 0.0, 1.0, 0.0, 1.0)
    assert unit().intersection(HasBounds((0.5, 3, -1, 0.5, 0.25, 0.75))).bounds == (0.5, 1, 0, 0.5, 0.25, 0.75)


def test_intersection_and_clone_return_standalone_base_class_boxes():
    class Sub(colmesh.AABB):
        pass

    box = Sub(*UNIT)
    for result in (box.intersection(box), box.clone()):
        assert type(result) is colmesh.AABB
        assert result.bounds == UNIT and result._id() == 0
    clone = box.clone()
    clone.min_x = -5
    assert box.min_x == 0.0


def test_merge_is_the_union_and_changes_the_instance():
    box = unit()
    assert box.merge(HasBounds((-1, 0.5, 0.25, 3, 2, 4))) is None
    assert box.bounds == (-1.0, 1.0, 0.0, 3.0, 0.0, 4.0)
    empty = colmesh.AABB(FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX)
    empty.merge(colmesh.AABB(1, 2, 3, 4, 5, 6))
    assert empty.bounds == (1, 2, 3, 4, 5, 6)


# ---- str, repr, _id -----------------------------------------------------------------


def test_str_and_repr_show_the_widened_32_bit_values():
    assert str(unit()) == "(0.0 1.0 0.0 1.0 0.0 1.0)"
    assert repr(unit()) == "AABB(0.0 1.0 0.0 1.0 0.0 1.0)"
    box = colmesh.AABB(0.1, -2, 1e39, -1e39, NAN, 3e38)
    assert str(box) == "(0.10000000149011612 -2.0 inf -inf nan 3.0000000054977558e+38)"


def test_standalone_id_is_zero():
    assert unit()._id() == 0


# ---- class properties -----------------------------------------------------------------


def test_class_behaviour():
    box = unit()
    assert weakref.ref(box)() is box
    with pytest.raises(AttributeError):
        box.extra = 1
    assert not hasattr(box, "__dict__")
    for action in (pickle.dumps, copy.copy, copy.deepcopy, lambda b: b.__reduce__(), lambda b: b.__setstate__(1)):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            action(box)

    class Sub(colmesh.AABB):
        def area_xy(self):
            return (self.max_x - self.min_x) * (self.max_y - self.min_y)

    sub = Sub(0, 2, 0, 3, 0, 1)
    assert sub.area_xy() == 6.0 and isinstance(sub, colmesh.AABB)
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(sub)


# ---- boxes linked to a set ------------------------------------------------------------


def filled_set(count, boxes):
    s = colmesh.AABBSet(count)
    for i, box in enumerate(boxes):
        s[i] = box
    return s


def test_two_views_of_one_slot_see_each_other():
    s = filled_set(2, [UNIT, (2, 3, 2, 3, 2, 3)])
    first, second = s[0], s[0]
    assert first is not second
    first.min_y = 5
    assert second.min_y == 5.0
    assert s[0].bounds == (0.0, 1.0, 5.0, 1.0, 0.0, 1.0)
    # The global bound follows the write: box 0 is now invalid in y.
    assert s.global_bounds.bounds == (0.0, 3.0, 2.0, 3.0, 0.0, 3.0)
    s[0] = (-1, 0, -1, 0, -1, 0)
    assert str(first) == "(-1.0 0.0 -1.0 0.0 -1.0 0.0)"


def test_every_writing_path_of_a_view_reaches_the_set():
    s = filled_set(2, [UNIT, UNIT])
    view = s[1]
    view.bounds = (1, 2, 1, 2, 1, 2)
    assert s[1].bounds == (1.0, 2.0, 1.0, 2.0, 1.0, 2.0)
    view[0] = -3
    view.merge(HasBounds((0, 0, 0, 0, 0, 9)))
    assert s[1].bounds == (-3.0, 2.0, 0.0, 2.0, 0.0, 9.0)
    assert s.global_bounds.bounds == (-3.0, 2.0, 0.0, 2.0, 0.0, 9.0)
    # Operations that only read leave the set alone.
    view.intersection(unit())
    view.clone().min_x = 100
    assert s[1].min_x == -3.0


def test_operations_read_the_current_values_of_a_linked_argument():
    s = filled_set(1, [UNIT])
    view = s[0]
    box = colmesh.AABB(5, 6, 5, 6, 5, 6)
    assert not box.intersects(view)
    s[0] = (4, 7, 4, 7, 4, 7)
    assert box.intersects(view)
    box.merge(view)
    assert box.bounds == (4.0, 7.0, 4.0, 7.0, 4.0, 7.0)


def test_view_id_is_the_set_id_until_the_set_dies():
    s = filled_set(3, [UNIT] * 3)
    view = s[2]
    assert view._id() == s._id() != 0
    del s
    gc.collect()
    assert view._id() == 0


def test_view_outliving_its_set_keeps_values_and_writes_only_itself():
    s = filled_set(700, [(i, i + 1, 0, 1, 0, 1) for i in range(700)])
    view, other = s[10], s[10]
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None
    assert view.bounds == (10.0, 11.0, 0.0, 1.0, 0.0, 1.0)
    view.min_x = -4
    view.merge(HasBounds((0, 50, 0, 1, 0, 1)))
    assert view.bounds == (-4.0, 50.0, 0.0, 1.0, 0.0, 1.0)
    assert other.bounds == (10.0, 11.0, 0.0, 1.0, 0.0, 1.0)
    assert str(view.clone()) == "(-4.0 50.0 0.0 1.0 0.0 1.0)"


def test_views_dying_in_any_order_keep_the_registry_sound():
    s = filled_set(4, [UNIT] * 4)
    views = [(i % 4, s[i % 4]) for i in range(40)]
    del views[::3]
    del views[5:9]
    gc.collect()
    for slot, view in views:
        view.max_x = 10 * slot + 1
    assert [box.max_x for box in s] == [1.0, 11.0, 21.0, 31.0]
    del s
    gc.collect()
    assert all(view._id() == 0 for _, view in views)
    assert all(view.max_x == 10 * slot + 1 for slot, view in views)


def test_view_write_on_a_large_set_resorts_it():
    # Two rows of 700 unit cubes far apart: no pairs at first.
    a = filled_set(700, [(2 * i, 2 * i + 1, 0, 1, 0, 1) for i in range(700)])
    b = filled_set(700, [(2 * i, 2 * i + 1, 0, 1, 50, 51) for i in range(700)])
    assert a.find_intersections(b) == []
    # Moving a box of b by a view must refresh b's keys for the sweep.
    moved = b[3]
    moved.bounds = (100.5, 101.5, 0.5, 1.5, 0.5, 1.5)
    assert a.find_intersections(b) == [(50, 3)]
    moved.min_z = -5
    assert b.global_bounds.min_z == -5.0
    assert a.find_intersections(b) == [(50, 3)]
