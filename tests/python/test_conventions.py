"""Calling conventions shared by the module's callables: argument binding,
conversions, typed buffers, error reporting.

Cases go through the public constructors and functions where those decide
the behaviour; the rest use the private entry points that builds configured
with COLMESH_TESTING=ON add (skipped otherwise).
"""
import math
import sys
import traceback
import types
import warnings

import numpy
import pytest

import colmesh

needs_hooks = pytest.mark.skipif(not hasattr(colmesh, "_testing_convert"), reason="built without COLMESH_TESTING")

FLT_MAX = float(numpy.finfo(numpy.float32).max)


def frame_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.value.__traceback__)]


def mesh_arrays():
    vertices = numpy.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=numpy.float32)
    return vertices, numpy.array([0, 1, 2], dtype=numpy.int32)


V, I = mesh_arrays()
BOX = (0, 1, 0, 1, 0, 1)


# ---- argument counting and keywords ---------------------------------------------

COUNT_CASES = [
    # (callable, positional args, expected message)
    (colmesh.AABB, BOX[:5], "__cinit__() takes exactly 6 positional arguments (5 given)"),
    (colmesh.AABB, BOX + (1,), "__cinit__() takes exactly 6 positional arguments (7 given)"),
    (colmesh.AABBSet, (), "__cinit__() takes at least 1 positional argument (0 given)"),
    (colmesh.AABBSet, (1, None, 3), "__cinit__() takes at most 2 positional arguments (3 given)"),
    (colmesh.TriMesh, (V,), "__cinit__() takes at least 2 positional arguments (1 given)"),
    (colmesh.TriMesh, (V, I, None, 4), "__cinit__() takes at most 3 positional arguments (4 given)"),
    (colmesh.trimesh_trimesh_collision, (1,), "trimesh_trimesh_collision() takes at least 2 positional arguments (1 given)"),
    (colmesh.trimesh_trimesh_collision, (1, 2, 3, 4), "trimesh_trimesh_collision() takes at most 3 positional arguments (4 given)"),
    (colmesh.trimesh_sphere_collision, (1, 2), "trimesh_sphere_collision() takes at least 3 positional arguments (2 given)"),
    (colmesh.trimesh_sphere_collision, (1, 2, 3, 4, 5), "trimesh_sphere_collision() takes at most 4 positional arguments (5 given)"),
    (colmesh.trimesh_plane_collision, (), "trimesh_plane_collision() takes at least 2 positional arguments (0 given)"),
    (colmesh.trimesh_capsule_collision, (1, 2, 3), "trimesh_capsule_collision() takes at least 4 positional arguments (3 given)"),
    (colmesh.trimesh_capsule_collision, (1,) * 6, "trimesh_capsule_collision() takes at most 5 positional arguments (6 given)"),
    (colmesh.trimesh_ray_collision, (1, 2, 3), "trimesh_ray_collision() takes exactly 4 positional arguments (3 given)"),
    (colmesh.trimesh_ray_closest_collision, (1,) * 5, "trimesh_ray_closest_collision() takes exactly 4 positional arguments (5 given)"),
]

QUALNAMES = {
    colmesh.AABB: "colmesh.AABB.__cinit__",
    colmesh.AABBSet: "colmesh.AABBSet.__cinit__",
    colmesh.TriMesh: "colmesh.TriMesh.__cinit__",
}


@pytest.mark.parametrize("func,args,message", COUNT_CASES)
def test_positional_count_messages_and_traceback_name(func, args, message):
    with pytest.raises(TypeError) as info:
        func(*args)
    assert str(info.value) == message
    expected = QUALNAMES.get(func, "colmesh.%s" % getattr(func, "__name__", ""))
    assert frame_names(info)[-1] == expected


def test_traceback_entry_has_no_source_line():
    # The entry names the callable in a file the traceback printer never
    # opens, at line 0, and sits last, below the caller's own frame.
    with pytest.raises(IndexError) as info:
        colmesh.AABBSet(2)[2]
    last = info.tb
    while last.tb_next is not None:
        last = last.tb_next
    code = last.tb_frame.f_code
    assert (code.co_name, code.co_filename, last.tb_lineno) == ("colmesh.AABBSet.__getitem__", "<colmesh>", 0)
    assert frame_names(info)[-2] == "test_traceback_entry_has_no_source_line"
    printed = "".join(traceback.format_exception(info.type, info.value, info.tb))
    assert 'File "<colmesh>", line 0, in colmesh.AABBSet.__getitem__\nIndexError: AABBSet index out of range' in printed


KEYWORD_CASES = [
    (lambda: colmesh.AABB(*BOX, min_x=0), "__cinit__() got multiple values for keyword argument 'min_x'"),
    (lambda: colmesh.AABB(*BOX, bogus=0), "__cinit__() got an unexpected keyword argument 'bogus'"),
    # a missing required parameter is reported before a bad keyword
    (lambda: colmesh.AABB(*BOX[:5], bogus=0), "__cinit__() takes exactly 6 positional arguments (5 given)"),
    (lambda: colmesh.AABB(0, 1, min_y=0, max_y=1, min_z=0), "__cinit__() takes exactly 6 positional arguments (2 given)"),
    (lambda: colmesh.AABBSet(3, **{1: 2}), "__cinit__() keywords must be strings"),
    (lambda: colmesh.AABBSet(3, count=3), "__cinit__() got multiple values for keyword argument 'count'"),
    (lambda: colmesh.AABBSet(flag=None), "__cinit__() takes at least 1 positional argument (0 given)"),
    (lambda: colmesh.TriMesh(V, I, flags=None), "__cinit__() got an unexpected keyword argument 'flags'"),
    (lambda: colmesh.TriMesh(V, I, vertices=V), "__cinit__() got multiple values for keyword argument 'vertices'"),
    (lambda: colmesh.TriMesh(V, vertices=V), "__cinit__() takes at least 2 positional arguments (1 given)"),
    (
        lambda: colmesh.trimesh_plane_collision(1, plane=(0, 0, 1, 0), bogus=1),
        "trimesh_plane_collision() got an unexpected keyword argument 'bogus'",
    ),
    (
        lambda: colmesh.trimesh_ray_collision(1, 2, 3, 4, origin=2),
        "trimesh_ray_collision() got multiple values for keyword argument 'origin'",
    ),
    (
        lambda: colmesh.trimesh_ray_collision(1, 2, 3, origin=2),
        "trimesh_ray_collision() takes exactly 4 positional arguments (3 given)",
    ),
    (
        lambda: colmesh.trimesh_ray_collision(1, 2, 3, tmax=4, origin=2),
        "trimesh_ray_collision() got multiple values for keyword argument 'origin'",
    ),
    (
        lambda: colmesh.trimesh_sphere_collision(1, 2, 3, first_only=True, **{"radius": 4}),
        "trimesh_sphere_collision() got multiple values for keyword argument 'radius'",
    ),
]


@pytest.mark.parametrize("call,message", KEYWORD_CASES)
def test_keyword_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_every_parameter_binds_by_keyword():
    colmesh.AABB(min_x=0, max_x=1, min_y=0, max_y=1, min_z=0, max_z=1)
    colmesh.AABB(0, 1, 0, max_z=1, min_z=0, max_y=1)
    colmesh.AABBSet(count=3)
    colmesh.AABBSet(2, flag=None)
    colmesh.TriMesh(indices=I, vertices=V)


@needs_hooks
@pytest.mark.parametrize("func", ["_testing_signature", "_testing_signature_tuple"])
@pytest.mark.parametrize(
    "args,kwargs,result",
    [
        ((1, 2), {}, (1, 2, None)),
        ((1, 2, 3), {}, (1, 2, 3)),
        ((1,), {"b": 2}, (1, 2, None)),
        ((), {"c": 3, "b": 2, "a": 1}, (1, 2, 3)),
        ((1, 2), {"c": 3}, (1, 2, 3)),
    ],
)
def test_binding_in_both_calling_forms(func, args, kwargs, result):
    assert getattr(colmesh, func)(*args, **kwargs) == result


@needs_hooks
@pytest.mark.parametrize("func", ["_testing_signature", "_testing_signature_tuple"])
@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((), {}, "testing_signature() takes at least 2 positional arguments (0 given)"),
        ((1, 2, 3, 4), {}, "testing_signature() takes at most 3 positional arguments (4 given)"),
        ((1,), {"c": 3}, "testing_signature() takes at least 2 positional arguments (1 given)"),
        ((1, 2), {"a": 3}, "testing_signature() got multiple values for keyword argument 'a'"),
        ((1, 2), {"d": 3}, "testing_signature() got an unexpected keyword argument 'd'"),
        ((1, 2), {"\u00e9": 3}, "testing_signature() got an unexpected keyword argument '\u00e9'"),
    ],
)
def test_binding_errors_in_both_calling_forms(func, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(colmesh, func)(*args, **kwargs)
    assert str(info.value) == message
    assert frame_names(info)[-1] == "colmesh." + func


# ---- float parameters ---------------------------------------------------------------


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


@needs_hooks
@pytest.mark.parametrize(
    "value,expected",
    [
        (0.1, 0.10000000149011612),
        (1, 1.0),
        (2**24 + 1, 16777216.0),
        (Floaty(), 2.5),
        (Indexy(), 7.0),
        (numpy.float64(0.1), 0.10000000149011612),
        (FLT_MAX, FLT_MAX),
        (3.4028235e38, FLT_MAX),  # above FLT_MAX, below the rounding midpoint
        (3.4028235677973366e38, math.inf),  # the midpoint rounds to even: infinity
        (-1e300, -math.inf),
        (math.inf, math.inf),
        (1e-50, 0.0),
    ],
)
def test_float_parameter_rounds_to_float32(value, expected):
    assert colmesh._testing_convert("creal", value) == expected


@needs_hooks
def test_float_parameter_nan_and_errors():
    assert math.isnan(colmesh._testing_convert("creal", math.nan))
    with pytest.raises(TypeError, match="must be real number, not str"):
        colmesh._testing_convert("creal", "1")
    with pytest.raises(OverflowError):
        colmesh._testing_convert("creal", 10**400)


def test_float_parameter_error_through_constructor():
    with pytest.raises(TypeError, match="must be real number, not str") as info:
        colmesh.AABB(0, 1, "a", 1, 0, 1)
    assert frame_names(info)[-1] == "colmesh.AABB.__cinit__"


# ---- integer parameters -------------------------------------------------------------


class IntReturnsStr:
    def __int__(self):
        return "3"


class IntReturnsBool:
    def __int__(self):
        return True


class IntRaises:
    def __int__(self):
        raise ZeroDivisionError("no int")


class IntSubclass(int):
    pass


def test_int32_through_constructor():
    colmesh.AABBSet(2.7)
    colmesh.AABBSet(Indexy())
    colmesh.AABBSet(numpy.int64(5))
    with pytest.raises(TypeError, match="^an integer is required$"):
        colmesh.AABBSet("3")
    with pytest.raises(OverflowError):
        colmesh.AABBSet(2**31)
    with pytest.raises(TypeError, match=r"^__int__ returned non-int \(type str\)$"):
        colmesh.AABBSet(IntReturnsStr())


@needs_hooks
@pytest.mark.parametrize(
    "value,expected",
    [
        (2.7, 2),
        (-2.7, -2),
        (True, 1),
        (IntSubclass(5), 5),
        (Indexy(), 7),
        (numpy.int64(-3), -3),
        (2**31 - 1, 2**31 - 1),
        (-(2**31), -(2**31)),
    ],
)
def test_int32_values(value, expected):
    assert colmesh._testing_convert("int32", value) == expected


@needs_hooks
@pytest.mark.parametrize(
    "value,error,message",
    [
        ("3", TypeError, "^an integer is required$"),
        (None, TypeError, "^an integer is required$"),
        (IntReturnsStr(), TypeError, r"^__int__ returned non-int \(type str\)$"),
        (IntRaises(), ZeroDivisionError, "no int"),
        (2**31, OverflowError, None),
        (-(2**31) - 1, OverflowError, None),
        (1e300, OverflowError, None),
        (math.nan, ValueError, None),
    ],
)
def test_int32_errors(value, error, message):
    with pytest.raises(error, match=message) as info:
        colmesh._testing_convert("int32", value)
    assert "colmesh._testing_convert" in frame_names(info)


@needs_hooks
def test_int_subclass_result_warns_and_is_accepted():
    message = (
        "__int__ returned non-int (type bool).  The ability to return an instance of a strict subclass of int "
        "is deprecated, and may be removed in a future version of Python."
    )
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert colmesh._testing_convert("int32", IntReturnsBool()) == 1
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, message)]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            colmesh._testing_convert("int32", IntReturnsBool())


@needs_hooks
def test_uint32():
    assert colmesh._testing_convert("uint32", 2**32 - 1) == 2**32 - 1
    assert colmesh._testing_convert("uint32", 3.9) == 3
    for negative in (-1, -0.5 - 1, -(2**70)):
        with pytest.raises(OverflowError, match="^can't convert negative value to CUINT32$"):
            colmesh._testing_convert("uint32", negative)
    with pytest.raises(OverflowError):
        colmesh._testing_convert("uint32", 2**32)
    with pytest.raises(TypeError, match="^an integer is required$"):
        colmesh._testing_convert("uint32", "1")


# ---- index, flag, not-None and instance parameters -------------------------------


class LyingIndex:
    """Compares as in range but indexes outside it."""

    def __lt__(self, other):
        return False

    def __ge__(self, other):
        return False

    def __index__(self):
        return -5


@needs_hooks
def test_index_parameter():
    assert colmesh._testing_index(0, 3) == 0
    assert colmesh._testing_index(IntSubclass(2), 3) == 2
    assert colmesh._testing_index(numpy.int32(1), 3) == 1
    for key in (-1, 3, 10**30, -(10**30)):
        with pytest.raises(IndexError, match="^test index out of range$"):
            colmesh._testing_index(key, 3)
    with pytest.raises(IndexError):
        colmesh._testing_index(0, 0)
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        colmesh._testing_index(1.5, 3)
    with pytest.raises(TypeError, match="not supported between"):
        colmesh._testing_index("a", 3)
    with pytest.raises(IndexError):
        colmesh._testing_index(LyingIndex(), 3)


@needs_hooks
def test_flag_not_none_and_instance():
    class Falsy:
        def __bool__(self):
            return False

    class Broken:
        def __bool__(self):
            raise ZeroDivisionError

    assert [colmesh._testing_convert("flag", v) for v in (True, False, None, 2, [], Falsy())] == [1, 0, 0, 1, 0, 0]
    with pytest.raises(ZeroDivisionError):
        colmesh._testing_convert("flag", Broken())
    assert colmesh._testing_convert("not_none", 0) is None
    with pytest.raises(TypeError, match="^Argument 'matrix' must not be None$"):
        colmesh._testing_convert("not_none", None)
    assert colmesh._testing_convert("aabb", colmesh.AABB(*BOX)) is None
    with pytest.raises(TypeError, match=r"^Argument 'aabb' has incorrect type \(expected colmesh.AABB, got tuple\)$"):
        colmesh._testing_convert("aabb", BOX)


# ---- typed buffers -----------------------------------------------------------------


@needs_hooks
@pytest.mark.parametrize(
    "array,kind,ndim,result",
    [
        (numpy.arange(6, dtype=numpy.float32).reshape(2, 3) + 1, "float32", 2, ((2, 3), 6, 1.0)),
        (numpy.zeros((0, 3), numpy.float32), "float32", 2, ((0, 3), 0, None)),
        (numpy.array([4, 5], numpy.int32), "int32", 1, ((2,), 2, 4)),
        (numpy.array([4, 5], numpy.intc), "int32", 1, ((2,), 2, 4)),
        (numpy.array([1.5], numpy.float64), "float64", 1, ((1,), 1, 1.5)),
        (numpy.arange(9, dtype=numpy.float32).reshape(3, 3)[1:2], "float32", 2, ((1, 3), 3, 3.0)),
    ],
)
def test_buffer_accepted(array, kind, ndim, result):
    assert colmesh._testing_buffer(array, kind, ndim, True) == result


@needs_hooks
@pytest.mark.parametrize(
    "array,kind,ndim,writable,error,message",
    [
        (numpy.zeros(3, numpy.float32), "float32", 2, True, ValueError, r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
        (numpy.zeros((3, 3), numpy.float64), "float32", 2, True, ValueError, "^Buffer dtype mismatch, expected 'float' but got 'double'$"),
        (numpy.zeros(3, numpy.int64), "int32", 1, True, ValueError, "^Buffer dtype mismatch, expected 'int' but got 'long'$"),
        (numpy.zeros(3, numpy.uint32), "int32", 1, True, ValueError, "^Buffer dtype mismatch, expected 'int' but got 'unsigned int'$"),
        (numpy.zeros(3, numpy.bool_), "int32", 1, True, ValueError, "^Buffer dtype mismatch, expected 'int' but got 'bool'$"),
        (numpy.zeros(3, numpy.complex64), "float32", 1, True, ValueError, "^Buffer dtype mismatch, expected 'float' but got 'complex float'$"),
        (numpy.zeros(3, ">f4"), "float32", 1, True, ValueError, "^Buffer byte order mismatch$"),
        (numpy.zeros((3, 3), numpy.float32).T[:, :2], "float32", 2, True, ValueError, r"^Buffer not C contiguous\.$"),
        (numpy.zeros((3, 3), numpy.float32, order="F"), "float32", 2, True, ValueError, r"^Buffer not C contiguous\.$"),
        (numpy.zeros(6, numpy.int32)[::2], "int32", 1, True, ValueError, r"^Buffer not C contiguous\.$"),
        ([1.0, 2.0], "float32", 1, False, TypeError, "bytes-like object is required"),
    ],
)
def test_buffer_refused(array, kind, ndim, writable, error, message):
    with pytest.raises(error, match=message) as info:
        colmesh._testing_buffer(array, kind, ndim, writable)
    assert frame_names(info)[-1] == "colmesh._testing_buffer"


@needs_hooks
def test_buffer_writable_request():
    frozen = numpy.zeros(3, numpy.float32)
    frozen.flags.writeable = False
    assert colmesh._testing_buffer(frozen, "float32", 1, False)[0] == (3,)
    with pytest.raises(ValueError):
        colmesh._testing_buffer(frozen, "float32", 1, True)


# ---- NumPy conversion and module globals --------------------------------------------


@needs_hooks
def test_numpy_array_copies_only_when_needed():
    exact = numpy.zeros((4, 3), numpy.float32)
    assert colmesh._testing_numpy_array(exact, "float32") is exact
    converted = colmesh._testing_numpy_array(numpy.ones((4, 3)), "float32")
    assert converted.dtype == numpy.float32 and converted.flags.c_contiguous
    fortran = numpy.asfortranarray(numpy.ones((4, 3), numpy.float32))
    result = colmesh._testing_numpy_array(fortran, "float32")
    assert result.flags.c_contiguous and not numpy.shares_memory(result, fortran)
    nested = colmesh._testing_numpy_array([[1, 2, 3]], "int32")
    assert nested.dtype == numpy.int32 and nested.shape == (1, 3)


@needs_hooks
def test_module_globals_are_looked_up_at_each_call(monkeypatch):
    assert colmesh._testing_global("np") is numpy
    assert colmesh._testing_global("len") is len  # builtins come second
    with pytest.raises(NameError, match="^name 'no_such_name' is not defined$"):
        colmesh._testing_global("no_such_name")
    monkeypatch.delattr(colmesh, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$") as info:
        colmesh._testing_numpy_array([1], "float32")
    assert frame_names(info)[-1] == "colmesh._testing_numpy_array"


DIRECT_PATH_CHANGES = [
    # (what changes, (np.array direct, transform direct, Contact direct) while changed)
    ("np", lambda: setattr(colmesh, "np", type("Stand-in", (), {"array": numpy.array})()), (False, False, True)),
    ("numpy.array", lambda: setattr(numpy, "array", numpy.asarray), (False, False, True)),
    ("numpy.float32", lambda: setattr(numpy, "float32", numpy.float64), (True, False, True)),
    ("numpy's module type", lambda: setattr(numpy, "__class__", type("Module", (types.ModuleType,), {})),
     (False, False, True)),
    ("another name in numpy", lambda: setattr(numpy, "_colmesh_probe", 1), (True, True, True)),
    ("another name in colmesh", lambda: setattr(colmesh, "_colmesh_probe", 1), (True, True, True)),
    ("Contact", lambda: setattr(colmesh, "Contact", type("Contact", (), {})), (True, True, False)),
    ("Contact subclass", lambda: setattr(colmesh, "Contact", type("Sub", (colmesh.Contact,), {})),
     (True, True, False)),
    ("Contact.__init__", lambda: setattr(colmesh.Contact, "__init__", lambda self, *a: None), (True, True, False)),
    ("Contact.__setattr__", lambda: setattr(colmesh.Contact, "__setattr__", object.__setattr__),
     (True, True, False)),
    ("Contact.point", lambda: setattr(colmesh.Contact, "point", property()), (True, True, False)),
    ("Contact.__doc__", lambda: setattr(colmesh.Contact, "__doc__", "changed"), (True, True, False)),
]


@needs_hooks
@pytest.mark.parametrize("change, expected", [c[1:] for c in DIRECT_PATH_CHANGES],
                         ids=[c[0] for c in DIRECT_PATH_CHANGES])
def test_direct_paths_are_taken_exactly_while_nothing_they_stand_for_changed(monkeypatch, change, expected):
    assert colmesh._testing_direct_paths() == (True, True, True)
    saved = {name: getattr(numpy, name) for name in ("array", "float32")}
    saved_contact = colmesh.Contact
    saved_class = dict(colmesh.Contact.__dict__)
    change()
    try:
        assert colmesh._testing_direct_paths() == expected
    finally:
        for name, value in saved.items():
            setattr(numpy, name, value)
        colmesh.np = numpy
        numpy.__class__ = types.ModuleType
        for module in (numpy, colmesh):
            vars(module).pop("_colmesh_probe", None)
        colmesh.Contact = saved_contact
        for name in set(saved_contact.__dict__) - set(saved_class):
            delattr(saved_contact, name)
        for name in ("__init__", "__doc__"):
            setattr(saved_contact, name, saved_class[name])
    # Undone, the same objects again: direct once more.
    assert colmesh._testing_direct_paths() == (True, True, True)


@needs_hooks
def test_direct_paths_survive_a_cleared_type_cache():
    sys._clear_type_cache()
    assert colmesh._testing_direct_paths() == (True, True, True)


@needs_hooks
@pytest.mark.skipif(sys.version_info >= (3, 11), reason="version tags are never handed out twice from 3.11 on")
def test_a_patched_contact_class_handed_its_old_tag_again_is_still_called():
    # Clearing the type cache restarts the numbering of version tags, so a
    # class patched afterwards can get the tag recorded while it was as made.
    mesh = colmesh.TriMesh(numpy.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], numpy.float32),
                           numpy.array([0, 1, 2], numpy.int32))

    def hit():
        return colmesh.trimesh_ray_collision(mesh, (0.2, 0.2, 1.0), (0.0, 0.0, -1.0), 2.0)

    hit()
    contact = colmesh.Contact
    recorded = colmesh._testing_version_tag(contact)
    original = vars(contact)["__init__"]
    calls = []

    def patched(self, *args):
        calls.append(args)
        original(self, *args)

    try:
        # Other classes take tags between the fillers and the patched class
        # (its bases, the metatype): measure that gap and try again.
        gap = 0
        for _ in range(5):
            sys._clear_type_cache()
            contact.__init__ = patched
            tag = 0
            while tag < recorded - 1 - gap:
                filler = type("Filler", (), {})
                getattr(filler(), "absent", None)
                tag = colmesh._testing_version_tag(filler)
            getattr(contact, "absent", None)
            now = colmesh._testing_version_tag(contact)
            if now == recorded:
                break
            gap += now - recorded
        else:
            pytest.skip("could not hand the recorded tag to the patched class")
        assert hit().depth == 1.0
        assert len(calls) == 1
    finally:
        contact.__init__ = original
    # As made again: the direct path once more, with the same result.
    assert colmesh._testing_direct_paths()[2]
    assert hit().depth == 1.0 and len(calls) == 1


@needs_hooks
def test_plain_class_methods_bind_self():
    Plain = colmesh._testing_plain_class()
    obj = Plain()
    assert obj.method(5) == (obj, 5)
    assert obj.method(value=6) == (obj, 6)
    with pytest.raises(TypeError, match=r"^method\(\) takes exactly 2 positional arguments \(1 given\)$"):
        obj.method()


# ---- errors leaving a callable -----------------------------------------------------


@needs_hooks
@pytest.mark.parametrize(
    "kind,error,message",
    [
        ("bad_alloc", MemoryError, None),
        ("runtime_error", RuntimeError, "^core failure$"),
        ("other", SystemError, r"unknown C\+\+ exception"),
        ("python", ValueError, "^python$"),
        ("attribute_deletion", NotImplementedError, "^__del__$"),
        ("out_of_bounds", IndexError, r"^Out of bounds on buffer access \(axis 1\)$"),
    ],
)
def test_guarded_failures_become_python_errors(kind, error, message):
    with pytest.raises(error, match=message) as info:
        colmesh._testing_raise(kind)
    assert frame_names(info)[-1] == "colmesh._testing_raise"


@needs_hooks
def test_subscript_deletion_message_names_the_type():
    with pytest.raises(NotImplementedError, match="^Subscript deletion not supported by colmesh.AABB$"):
        colmesh._testing_subscript_deletion(colmesh.AABB(*BOX))

    class Sub(colmesh.AABB):
        pass

    with pytest.raises(NotImplementedError, match="^Subscript deletion not supported by Sub$"):
        colmesh._testing_subscript_deletion(Sub(*BOX))


def test_error_raised_inside_a_conversion_keeps_both_frames():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("inner")

    with pytest.raises(ZeroDivisionError) as info:
        colmesh.AABB(0, 1, 0, 1, 0, Bad())
    names = frame_names(info)
    assert names[-2:] == ["colmesh.AABB.__cinit__", "__float__"]
