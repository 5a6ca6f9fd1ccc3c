"""Box sets filled and read as (n, 6) arrays, and pairs as an array. The
reference for every bulk operation is the same boxes written item by item."""
import inspect
import traceback

import numpy as np
import pytest

import colmesh

F32_MAX = float(np.finfo(np.float32).max)


def random_boxes(rng, n, extent=4.0, size=0.3):
    lo = rng.random((n, 3)) * extent
    hi = lo + rng.random((n, 3)) * size
    return np.stack([lo[:, 0], hi[:, 0], lo[:, 1], hi[:, 1], lo[:, 2], hi[:, 2]], axis=1)


def filled_item_by_item(rows, count=None):
    s = colmesh.AABBSet(len(rows) if count is None else count)
    for k, row in enumerate(rows):
        s[k] = row
    return s


def same_set(a, b):
    """Equal boxes (bit for bit, NaN included), bound and pairs in order."""
    assert len(a) == len(b)
    assert a.boxes.tobytes() == b.boxes.tobytes()
    assert np.array_equal(np.array(a.global_bounds.bounds), np.array(b.global_bounds.bounds), equal_nan=True)
    assert a.find_intersections(a) == b.find_intersections(b)


def with_odd_rows(boxes):
    """Rows the box rules must cope with: NaN, infinities, inverted boxes,
    values beyond float32 and values that round."""
    b = boxes.copy()
    b[3] = (np.nan, 1.0, 0.0, 1.0, 0.0, 1.0)
    b[5, 1] = np.inf
    b[6, 2] = -np.inf
    b[7] = (2.0, 1.0, 2.0, 1.0, 2.0, 1.0)
    b[8, 3] = 1e39  # beyond float32: rounds to infinity
    b[9, 0] = 0.1
    return b


@pytest.mark.parametrize("n", [10, 599, 600, 859, 860, 2500])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_from_boxes_equals_item_by_item(n, dtype):
    with np.errstate(over="ignore"):
        rows = with_odd_rows(random_boxes(np.random.default_rng(n), n)).astype(dtype)
    s = colmesh.AABBSet.from_boxes(rows)
    assert type(s) is colmesh.AABBSet
    same_set(s, filled_item_by_item(rows))


@pytest.mark.parametrize(
    "rows",
    [
        np.array([[2**53 + 1, 2**62, -(2**40) - 1, 7, 0, 1]] * 3, np.int64),
        np.array([[0, 2**64 - 1, 0, 3, 0, 1]] * 3, np.uint64),
        np.array([[True, False, True, True, False, True]] * 3),
        np.array([[0.1, 0.2, 0.3, 0.4, 0.5, 0.6]] * 3, np.float16),
        [[0, 1, 0, 1, 0, 1], (0.5, 2, 0.5, 2, 0.5, 2), np.arange(6.0)],
        np.asfortranarray(np.arange(18.0).reshape(3, 6)),
        np.arange(36.0).reshape(3, 12)[:, ::2],
    ],
    ids=["int64", "uint64", "bool", "float16", "list", "fortran", "strided"],
)
def test_any_real_dtype_converts_as_item_writes_do(rows):
    same_set(colmesh.AABBSet.from_boxes(rows), filled_item_by_item(list(rows)))


@pytest.mark.parametrize(
    "boxes, error, message",
    [
        (np.zeros((3, 5)), ValueError, "boxes must have shape (n, 6), got (3, 5)"),
        (np.zeros(6), ValueError, "boxes must have shape (n, 6), got (6,)"),
        (np.zeros((2, 6, 1)), ValueError, "boxes must have shape (n, 6), got (2, 6, 1)"),
        ([], ValueError, "boxes must have shape (n, 6), got (0,)"),
        (5.0, ValueError, "boxes must have shape (n, 6), got ()"),
        ([[0, 1, 0, 1, 0, 1], [0, 1]], ValueError, "boxes must be a rectangular array"),
        (np.zeros((2, 6), complex), TypeError, "boxes must be real numbers, got complex128"),
        ([["0"] * 6], TypeError, "boxes must be real numbers, got <U1"),
        (np.zeros((2, 6), object), TypeError, "boxes must be real numbers, got object"),
        (None, TypeError, "boxes must be real numbers, got object"),
    ],
)
def test_bad_box_arrays(boxes, error, message):
    with pytest.raises(error) as excinfo:
        colmesh.AABBSet.from_boxes(boxes)
    assert str(excinfo.value) == message
    assert traceback.extract_tb(excinfo.tb)[-1].name == "colmesh.AABBSet.from_boxes"
    s = colmesh.AABBSet(3)
    before = s.boxes
    with pytest.raises(error):
        s.set_boxes(boxes)
    assert s.boxes.tobytes() == before.tobytes()


def test_empty_array_makes_an_empty_set():
    s = colmesh.AABBSet.from_boxes(np.zeros((0, 6), np.float32))
    assert len(s) == 0 and s.boxes.shape == (0, 6)
    assert s.find_intersections_array(s).shape == (0, 2)


def test_set_boxes_writes_a_range_and_refreshes_once():
    rng = np.random.default_rng(7)
    base = random_boxes(rng, 900)
    part = with_odd_rows(random_boxes(rng, 300))
    s = colmesh.AABBSet.from_boxes(base)
    view = s[450]
    assert s.set_boxes(part, start=400) is None
    expected = filled_item_by_item(np.concatenate([base[:400], part, base[700:]]))
    same_set(s, expected)
    # Views read the new values.
    assert view.bounds == expected[450].bounds
    s.set_boxes(part[:0], 900)  # nothing to write, at the very end
    same_set(s, expected)


@pytest.mark.parametrize(
    "rows, start, error, message",
    [
        (4, 0, ValueError, "4 boxes from index 0 do not fit in a set of 3 boxes"),
        (2, 2, ValueError, "2 boxes from index 2 do not fit in a set of 3 boxes"),
        (1, -1, IndexError, "AABBSet index out of range"),
        (0, 4, IndexError, "AABBSet index out of range"),
        (1, 2**31, OverflowError, None),
        (1, "1", TypeError, "an integer is required"),
    ],
)
def test_set_boxes_that_do_not_fit_write_nothing(rows, start, error, message):
    s = colmesh.AABBSet.from_boxes(np.tile([0.0, 1, 0, 1, 0, 1], (3, 1)))
    before = s.boxes
    with pytest.raises(error) as excinfo:
        s.set_boxes(np.full((rows, 6), 5.0), start)
    if message is not None:
        assert str(excinfo.value) == message
    assert s.boxes.tobytes() == before.tobytes()


def test_boxes_is_a_read_only_snapshot():
    s = colmesh.AABBSet.from_boxes([[0, 1, 0, 1, 0, 1], [2, 3, 2, 3, 2, 3]])
    b = s.boxes
    assert (b.dtype, b.shape) == (np.float32, (2, 6))
    with pytest.raises(ValueError):
        b[0, 0] = 9
    with pytest.raises(ValueError):
        b.flags.writeable = True
    with pytest.raises(AttributeError):
        s.boxes = b
    s[0] = (5, 6, 5, 6, 5, 6)
    assert b[0].tolist() == [0, 1, 0, 1, 0, 1] and s.boxes[0].tolist() == [5, 6, 5, 6, 5, 6]


def test_an_unfilled_set_shows_empty_boxes():
    assert colmesh.AABBSet(2).boxes.tolist() == [[F32_MAX, -F32_MAX] * 3] * 2


@pytest.mark.parametrize("sizes", [(700, 650), (700, 30), (30, 40), (0, 5)])
def test_pair_array_equals_the_pair_list(sizes):
    rng = np.random.default_rng(sum(sizes))
    a = colmesh.AABBSet.from_boxes(random_boxes(rng, sizes[0]).reshape(-1, 6))
    b = colmesh.AABBSet.from_boxes(random_boxes(rng, sizes[1]).reshape(-1, 6))
    pairs = a.find_intersections_array(b)
    assert pairs.dtype == np.int32 and pairs.shape == (len(a.find_intersections(b)), 2)
    assert [tuple(p) for p in pairs.tolist()] == a.find_intersections(b)
    pairs[:] = 0  # an ordinary result array


def test_pair_array_argument():
    s = colmesh.AABBSet(1)
    with pytest.raises(TypeError, match="aabb_set"):
        s.find_intersections_array(colmesh.AABB(0, 1, 0, 1, 0, 1))
    with pytest.raises(TypeError):
        s.find_intersections_array(s, s)


def test_subclass_from_boxes_runs_its_constructor():
    seen = []

    class Sub(colmesh.AABBSet):
        def __init__(self, count, flag=None):
            seen.append(count)

    s = Sub.from_boxes([[0, 1, 0, 1, 0, 1]] * 2)
    assert type(s) is Sub and seen == [2] and len(s) == 2
    assert s.boxes.tolist() == [[0, 1, 0, 1, 0, 1]] * 2


def test_mesh_set_shows_the_current_boxes_and_takes_bulk_writes():
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [5, 5, 5], [6, 5, 5], [5, 6, 5]], np.float32)
    m = colmesh.TriMesh(v, np.arange(6))
    s = m.aabb_set
    assert s.boxes.tolist() == [[0, 1, 0, 1, 0, 0], [5, 6, 5, 6, 5, 5]]
    shift = np.eye(4)
    shift[:3, 3] = (1, 2, 3)
    m.transform(shift)
    # Each read is the first after the transform; box 0 meets the probe
    # only at the new pose.
    probe = colmesh.AABBSet.from_boxes([[1.5, 9, 2.5, 9, 3, 9]])
    assert s.find_intersections_array(probe).tolist() == [[0, 0], [1, 0]]
    m.transform(np.eye(4))
    m.transform(shift)
    assert s.boxes.tolist() == [[1, 2, 2, 3, 3, 3], [6, 7, 7, 8, 8, 8]]
    assert colmesh.trimesh_sphere_collision(m, (6.2, 7.2, 8.0), 0.5) != []
    s.set_boxes([[50, 51, 50, 51, 50, 51]], 1)
    assert colmesh.trimesh_sphere_collision(m, (6.2, 7.2, 8.0), 0.5) == []
    # The next transform rebuilds every box from the triangles.
    m.transform(np.eye(4))
    assert s.boxes.tolist() == [[0, 1, 0, 1, 0, 0], [5, 6, 5, 6, 5, 5]]


def test_signatures():
    assert str(inspect.signature(colmesh.AABBSet.from_boxes)) == "(boxes)"
    assert str(inspect.signature(colmesh.AABBSet.set_boxes)) == "(self, /, boxes, start=0)"
    assert str(inspect.signature(colmesh.AABBSet.find_intersections_array)) == "(self, aabb_set, /)"
