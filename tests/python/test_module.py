"""Import sequence of the module and the properties shared by its classes."""
import copy
import gc
import os
import pickle
import subprocess
import sys
import textwrap
import traceback
import warnings
import weakref

import numpy
import pytest

import colmesh

needs_hooks = pytest.mark.skipif(not hasattr(colmesh, "_testing_version_check"), reason="built without COLMESH_TESTING")

FUNCTIONS = [
    "trimesh_trimesh_collision",
    "trimesh_sphere_collision",
    "trimesh_plane_collision",
    "trimesh_capsule_collision",
    "trimesh_ray_collision",
    "trimesh_ray_closest_collision",
]
# Bound after them, in this order: the batch functions, then the proximity
# functions.
BATCH_FUNCTIONS = ["collide_poses", "ray_hits", "sphere_contacts", "capsule_contacts", "plane_vertices"]
PROXIMITY_FUNCTIONS = [
    "closest_points",
    "mesh_distance",
    "mesh_distance_poses",
    "contains",
    "signed_distance",
    "ray_all_hits",
]


def run_python(code, *options):
    """Run `code` in a fresh interpreter that finds the same colmesh."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(colmesh.__file__))
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


def unit_mesh():
    vertices = numpy.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=numpy.float32)
    indices = numpy.array([0, 1, 2], dtype=numpy.int32)
    return colmesh.TriMesh(vertices, indices)


FACTORIES = [lambda: colmesh.AABB(0, 1, 0, 1, 0, 1), lambda: colmesh.AABBSet(3), unit_mesh]


def instances():
    return [make() for make in FACTORIES]


# ---- import sequence -----------------------------------------------------------


def test_namespace_is_bound_in_import_order():
    # A fresh interpreter: other tests may rebind names in this one.
    result = run_python("import colmesh; print(' '.join(n for n in vars(colmesh) if not n.startswith('_')))")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [
        "AABB",
        "AABBSet",
        "TriMesh",
        "np",
        *FUNCTIONS,
        *BATCH_FUNCTIONS,
        *PROXIMITY_FUNCTIONS,
        "Contact",
        "C_BUFFER_MANAGER_SHARED",
        "C_BUFFER_MANAGER_SYSTEM",
        "C_BUFFER_MANAGER__MAX",
        "enable_pickling",
    ]


def test_module_attributes():
    assert colmesh.np is numpy
    assert (colmesh.C_BUFFER_MANAGER_SYSTEM, colmesh.C_BUFFER_MANAGER_SHARED, colmesh.C_BUFFER_MANAGER__MAX) == (0, 1, 2)
    assert colmesh.__doc__.startswith("Exact, repeatable collision detection between triangle meshes")
    assert colmesh.__builtins__ is __builtins__ or colmesh.__builtins__ is sys.modules["builtins"]
    spec = colmesh.__spec__
    assert colmesh.__file__ == spec.origin
    assert colmesh.__loader__ is spec.loader
    assert colmesh.__package__ == spec.parent
    assert not hasattr(colmesh, "__path__")
    for name in FUNCTIONS + BATCH_FUNCTIONS + PROXIMITY_FUNCTIONS:
        function = getattr(colmesh, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__module__ == "colmesh"
        assert function.__name__ == name
    assert isinstance(colmesh.Contact, type)
    assert colmesh.Contact.__module__ == "colmesh"
    assert colmesh.Contact.__qualname__ == "Contact"
    assert colmesh.Contact.__bases__ == (object,)


def test_import_returns_the_one_module_object():
    import colmesh as again

    assert again is colmesh
    before = dict(vars(colmesh))
    del sys.modules["colmesh"]
    try:
        import colmesh as reloaded
    finally:
        sys.modules["colmesh"] = colmesh
    assert reloaded is colmesh
    assert vars(reloaded) == before
    assert reloaded.AABB is before["AABB"]


def test_import_is_silent_on_the_interpreter_it_was_built_for():
    # Every warning an error: the import must not warn at all.
    result = run_python("import colmesh; print(colmesh.C_BUFFER_MANAGER__MAX)", "-W", "error")
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("2\n", "")


VERSION_CASES = [
    # (running version string, build major, build minor, running version in the message or None)
    ("3.11.7 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", 3, 11, None),
    ("3.9.18 (main)", 3, 9, None),
    ("3.13.0+ (heads/3.13:abc)", 3, 13, None),
    ("3.11", 3, 11, None),
    ("3.11.7 (main)", 3, 9, "3.11"),
    ("3.9.18 (main)", 3, 11, "3.9"),
    ("3.10.0 (main)", 3, 1, "3.10"),  # a three-character cut would call these equal
    ("3.1.5", 3, 10, "3.1"),
    ("4.9.0", 3, 9, "4.9"),
    ("3.12.1", 3, 11, "3.12"),
]


@needs_hooks
@pytest.mark.parametrize("running,major,minor,shown", VERSION_CASES)
def test_version_check_warns_only_on_a_genuine_mismatch(running, major, minor, shown):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        colmesh._testing_version_check(running, major, minor)
    messages = [(w.category, str(w.message)) for w in caught]
    if shown is None:
        assert messages == []
    else:
        expected = "compiletime version %d.%d of module 'colmesh' does not match runtime version %s" % (major, minor, shown)
        assert messages == [(RuntimeWarning, expected)]


@needs_hooks
def test_version_mismatch_fails_when_warnings_are_errors():
    running = "%d.%d.0 (simulated)" % (sys.version_info[0], sys.version_info[1] + 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="does not match runtime version") as info:
            colmesh._testing_version_check(running, *sys.version_info[:2])
    assert [f.name for f in traceback.extract_tb(info.tb)][-1] == "colmesh._testing_version_check"


def test_second_interpreter_is_refused():
    result = run_python(
        """
        import colmesh, os, sys
        try:
            import _xxsubinterpreters as interpreters  # up to 3.12
            try:
                interp = interpreters.create(isolated=False)  # 3.12: share the GIL
            except TypeError:
                interp = interpreters.create()
            run = interpreters.run_string
        except ImportError:
            try:
                import _interpreters as interpreters  # 3.13: a legacy (shared GIL) interpreter
            except ImportError:
                print("no subinterpreters")
                raise SystemExit(0)
            interp = interpreters.create("legacy")
            run = interpreters.exec
        path = os.path.dirname(colmesh.__file__)
        code = "import sys; sys.path.insert(0, %r)\\n" % path
        code += "try:\\n    import colmesh\\nexcept ImportError as e:\\n    print('refused:', e)\\n"
        run(interp, code)
        interpreters.destroy(interp)
        """
    )
    assert result.returncode == 0, result.stderr
    if "no subinterpreters" in result.stdout:
        pytest.skip("no subinterpreter support")
    assert (
        "refused: Interpreter change detected - this module can only be loaded into one interpreter per process."
        in result.stdout
    )


def test_failed_import_leaves_nothing_and_can_be_retried():
    result = run_python(
        """
        import sys, traceback, numpy
        sys.modules["numpy"] = None
        try:
            import colmesh
        except ImportError as e:
            print("first:", isinstance(e, ImportError), [f.name for f in traceback.extract_tb(e.__traceback__)])
        print("listed:", "colmesh" in sys.modules)
        sys.modules["numpy"] = numpy
        import colmesh
        print("second:", colmesh.np is numpy, colmesh.C_BUFFER_MANAGER__MAX)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("first: True") and "'init colmesh'" in lines[0]
    assert lines[1] == "listed: False"
    assert lines[2] == "second: True 2"


def test_numpy_attribute_that_is_not_a_type():
    result = run_python(
        """
        import sys, types
        fake = types.ModuleType("numpy")
        fake.dtype = type
        fake.flatiter = 42
        sys.modules["numpy"] = fake
        try:
            import colmesh
        except TypeError as e:
            print(e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "numpy.flatiter is not a type object"


# ---- the extension classes -----------------------------------------------------


@pytest.mark.parametrize("cls", [colmesh.AABB, colmesh.AABBSet, colmesh.TriMesh])
def test_class_names(cls):
    assert cls.__module__ == "colmesh"
    assert cls.__qualname__ == cls.__name__
    assert repr(cls) == "<class 'colmesh.%s'>" % cls.__name__
    assert cls.__bases__ == (object,)


def test_instances_have_no_dict_and_identity_semantics():
    for obj, twin in zip(instances(), instances()):
        with pytest.raises(AttributeError):
            obj.no_such_attribute = 1
        assert not hasattr(obj, "__dict__")
        assert obj == obj and obj != twin
        assert hash(obj) == object.__hash__(obj)


def test_weak_references():
    for make in FACTORIES:
        obj = make()
        ref = weakref.ref(obj)
        assert ref() is obj
        del obj
        gc.collect()
        assert ref() is None


def test_subclasses_work_and_keep_the_rules():
    class Box(colmesh.AABB):
        pass

    class Mesh(colmesh.TriMesh):
        pass

    box = Box(0, 1, 0, 1, 0, 1)
    box.extra = 1  # a Python subclass has its own dictionary
    assert isinstance(box, colmesh.AABB) and weakref.ref(box)() is box
    mesh = Mesh(numpy.zeros((3, 3), numpy.float32), numpy.array([0, 1, 2], numpy.int32))
    assert gc.is_tracked(mesh)
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(box)
    del box, mesh
    gc.collect()


def test_trimesh_is_garbage_collected():
    mesh = unit_mesh()
    assert gc.is_tracked(mesh)


@pytest.mark.parametrize("make", FACTORIES)
def test_pickling_and_copying_are_refused(make):
    obj = make()
    message = "no default __reduce__ due to non-trivial __cinit__"
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__reduce__(), lambda o: o.__setstate__({})):
        with pytest.raises(TypeError, match=message):
            attempt(obj)
    with pytest.raises(TypeError) as info:
        obj.__reduce__()
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == "colmesh.%s.__reduce__" % type(obj).__name__
    with pytest.raises(TypeError, match=r"__reduce__\(\) takes no arguments \(1 given\)"):
        obj.__reduce__(1)
    with pytest.raises(TypeError, match=r"__setstate__\(\) takes exactly one argument \(0 given\)"):
        obj.__setstate__()
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        obj.__setstate__(state=1)
