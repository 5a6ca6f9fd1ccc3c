"""What tools see of the module: signatures, version, docstrings beside them."""
import importlib.metadata
import inspect

import pytest

import colmesh

SIGNATURES = {
    "AABB": "(min_x, max_x, min_y, max_y, min_z, max_z)",
    "AABB.intersects": "(self, aabb, /)",
    "AABB.intersection": "(self, aabb, /)",
    "AABB.merge": "(self, aabb, /)",
    "AABB.clone": "(self, /)",
    "AABB._id": "(self, /)",
    "AABBSet": "(count, flag=None)",
    "AABBSet.find_intersections": "(self, aabb_set, /)",
    "AABBSet._id": "(self, /)",
    "AABBSet.find_intersections_array": "(self, aabb_set, /)",
    "AABBSet.set_boxes": "(self, /, boxes, start=0)",
    "AABBSet.from_boxes": "(boxes)",
    "TriMesh": "(vertices, indices, flag=None)",
    "TriMesh.transform": "(self, matrix, /)",
    "TriMesh.clone": "(self, /)",
    "TriMesh.triangle": "(self, idx, /)",
    "TriMesh.decimate": "(self, target_count, /)",
    "TriMesh._id": "(self, /)",
    "TriMesh.from_faces": "(vertices, faces)",
    "Contact": "(point, normal, depth, feature1, feature2)",
    "Contact.__init__": "(self, point, normal, depth, feature1, feature2)",
    "Contact.__str__": "(self)",
    "Contact.__repr__": "(self)",
    "trimesh_trimesh_collision": "(trimesh1, trimesh2, first_only=False)",
    "trimesh_sphere_collision": "(trimesh, center, radius, first_only=False)",
    "trimesh_plane_collision": "(trimesh, plane, first_only=False)",
    "trimesh_capsule_collision": "(trimesh, point1, point2, radius, first_only=False)",
    "trimesh_ray_collision": "(trimesh, origin, direction, tmax)",
    "trimesh_ray_closest_collision": "(trimesh, origin, direction, tmax)",
    "enable_pickling": "()",
    "collide_poses": "(moving, fixed, poses, first_only=True, threads=1, progress=None)",
    "ray_hits": "(mesh, origins, directions, tmax, closest=True, threads=1, progress=None)",
    "sphere_contacts": "(mesh, centers, radii, first_only=False, threads=1, progress=None)",
    "capsule_contacts": "(mesh, points1, points2, radii, first_only=False, threads=1, progress=None)",
    "plane_vertices": "(mesh, plane)",
    "closest_points": "(mesh, points, max_distance=None, threads=1, progress=None)",
    "mesh_distance": "(mesh1, mesh2, max_distance=None)",
    "mesh_distance_poses": "(mesh1, mesh2, poses, max_distance=None, threads=1, progress=None)",
    "contains": "(mesh, points, threads=1, progress=None)",
    "signed_distance": "(mesh, points, threads=1, progress=None)",
    "ray_all_hits": "(mesh, origins, directions, tmax, threads=1, progress=None)",
}
for cls in ("AABB", "AABBSet", "TriMesh"):
    SIGNATURES[cls + ".__reduce__"] = "(self, /)"
    SIGNATURES[cls + ".__setstate__"] = "(self, state, /)"


def lookup(path):
    obj = colmesh
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def public_callables():
    """Every callable the module defines, by dotted path: functions,
    classes and the methods in the classes' own namespaces."""
    for name, obj in vars(colmesh).items():
        if name.startswith("_") or not callable(obj) or getattr(obj, "__module__", None) != "colmesh":
            continue
        yield name
        if isinstance(obj, type):
            for member, value in vars(obj).items():
                if callable(getattr(obj, member)) and type(value).__name__ not in ("wrapper_descriptor", "staticmethod"):
                    yield name + "." + member


def test_every_callable_has_the_listed_signature():
    found = set(public_callables())
    found.discard("AABB.__new__")  # the interpreter's own tp_new wrappers
    found.discard("AABBSet.__new__")
    found.discard("TriMesh.__new__")
    assert found == set(SIGNATURES)
    for path, expected in SIGNATURES.items():
        assert str(inspect.signature(lookup(path))) == expected, path


def test_contact_subclass_reports_its_own_signature():
    class Point(colmesh.Contact):
        def __init__(self, point, depth=0.0):
            super().__init__(point, None, depth, 0, None)

    assert str(inspect.signature(Point)) == "(point, depth=0.0)"
    assert str(inspect.signature(colmesh.Contact)) == SIGNATURES["Contact"]


def test_signature_line_is_not_part_of_the_docstring():
    # The signature travels in front of the docstring; CPython splits it
    # off, so the docstring reads as written and none appears where there
    # was none.
    for path in SIGNATURES:
        obj = lookup(path)
        doc = obj.__doc__
        assert doc is None or not doc.startswith(path.rsplit(".", 1)[-1] + "("), path
        assert doc is None or "\n--\n" not in doc, path
    assert colmesh.TriMesh._id.__doc__ is None
    assert colmesh.AABB.__reduce__.__doc__ is None
    assert colmesh.AABB.__doc__.startswith("Represents an axis-aligned bounding boxes (AABB).")
    assert colmesh.TriMesh.__doc__.startswith("Represents a triangle mesh\n")


def test_signatures_bind_like_the_calls():
    # Methods in the one-argument form take no keywords; the others take
    # every parameter by position or name.
    sig = inspect.signature(colmesh.trimesh_sphere_collision)
    bound = sig.bind(1, center=2, radius=3)
    assert bound.arguments == {"trimesh": 1, "center": 2, "radius": 3}
    with pytest.raises(TypeError):
        inspect.signature(colmesh.AABB.merge).bind(None, aabb=None)
    mesh_sig = inspect.signature(colmesh.AABB(0, 1, 0, 1, 0, 1).merge)
    assert list(mesh_sig.parameters) == ["aabb"]


def test_version_comes_from_the_package_metadata():
    assert isinstance(colmesh.__version__, str) and colmesh.__version__
    try:
        installed = importlib.metadata.version("colmesh")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("colmesh is not installed as a distribution here")
    assert colmesh.__version__ == installed


def test_repr_shows_counts_and_bounds():
    import numpy

    vertices = numpy.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 2]], dtype=numpy.float32)
    mesh = colmesh.TriMesh(vertices, [0, 1, 2])
    assert repr(mesh) == "<colmesh.TriMesh: 1 triangle, 4 vertices, bounds (0.0, 1.0, 0.0, 1.0, 0.0, 0.0)>"
    mesh.transform([[1, 0, 0, 0.5], [0, 1, 0, 0], [0, 0, 1, -1], [0, 0, 0, 1]])
    assert repr(mesh) == "<colmesh.TriMesh: 1 triangle, 4 vertices, bounds (0.5, 1.5, 0.0, 1.0, -1.0, -1.0)>"
    two = colmesh.TriMesh(vertices[:3], [0, 1, 2, 2, 1, 0])
    assert repr(two).startswith("<colmesh.TriMesh: 2 triangles, 3 vertices, ")

    boxes = colmesh.AABBSet(3)
    boxes[0] = (0, 1, 0, 1, 0, 1)
    boxes[2] = (-1, 0.5, 0, 1, 0, 3)
    assert repr(boxes) == "<colmesh.AABBSet: 3 boxes, bounds (-1.0, 1.0, 0.0, 1.0, 0.0, 3.0)>"
    assert repr(mesh.aabb_set) == "<colmesh.AABBSet: 1 box, bounds (0.5, 1.5, 0.0, 1.0, -1.0, -1.0)>"
    assert str(boxes) == repr(boxes)

    class Boxes(colmesh.AABBSet):
        pass

    assert repr(Boxes(0)).startswith("<Boxes: 0 boxes, bounds (3.4028234663852886e+38, -3.4028234663852886e+38")
