"""A tour of colmesh on real scanned meshes.

Run it with `make demo` (which sets up its own environment), or directly
with colmesh installed: `python tour.py [--no-plot]`.
"""
import math
import sys
import time
from typing import Any, Callable, Dict, List, Sequence, Tuple, TypeVar

import numpy as np
import numpy.typing as npt

import colmesh
from plyio import read_ply


T = TypeVar("T")
Floats = npt.NDArray[np.float64]


def heading(text: str) -> None:
    print()
    print(text)
    print("-" * len(text))


def timed(fn: Callable[[], T], repeat: int = 20) -> Tuple[T, float]:
    result = fn()
    t0 = time.perf_counter()
    for _ in range(repeat):
        result = fn()
    return result, (time.perf_counter() - t0) / repeat


def pose(rx: float = 0.0, ry: float = 0.0, rz: float = 0.0,
         t: Tuple[float, float, float] = (0.0, 0.0, 0.0)) -> npt.NDArray[np.float32]:
    """4 x 4 rigid transform: rotations about x, y, z (radians), then a translation."""
    cx, sx, cy, sy, cz, sz = math.cos(rx), math.sin(rx), math.cos(ry), math.sin(ry), math.cos(rz), math.sin(rz)
    rot_x = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    rot_y = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rot_z = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    m = np.eye(4, dtype=np.float32)
    m[:3, :3] = rot_z @ rot_y @ rot_x
    m[:3, 3] = t
    return m


def box_sets() -> None:
    heading("Box sets")
    a = colmesh.AABBSet(3)
    b = colmesh.AABBSet(2)
    a[0] = (0, 1, 0, 1, 0, 1)
    a[1] = (2, 3, 0, 1, 0, 1)
    a[2] = (5, 6, 5, 6, 5, 6)
    b[0] = (1, 2, 0.5, 1.5, 0.5, 1.5)  # touches a[0] and a[1] on a face
    b[1] = (5.5, 7, 5.5, 7, 5.5, 7)
    print("set a:", [str(box) for box in a])
    print("set b:", [str(box) for box in b])
    print("global bound of a:", a.global_bounds)
    print("overlapping pairs (index in a, index in b):", a.find_intersections(b))
    view = a[2]
    view.max_x = 10.0  # a view writes through to its set
    print("after widening a[2] through a view, bound of a:", a.global_bounds)


def meshes() -> Tuple[colmesh.TriMesh, colmesh.TriMesh, colmesh.TriMesh]:
    heading("Meshes")
    bunny = colmesh.TriMesh(*read_ply("bunny.ply"))
    teapot = colmesh.TriMesh(*read_ply("teapot.ply"))
    dragon = colmesh.TriMesh(*read_ply("dragon_res3.ply"))
    for name, mesh in (("bunny", bunny), ("teapot", teapot), ("dragon_res3", dragon)):
        print("%-12s %6d triangles, bounds %s" % (name, mesh.triangle_count, mesh.bounds))
    m = pose(rz=math.pi / 2, t=(1.0, 2.0, 3.0))
    def move_and_back() -> None:
        bunny.transform(m)
        bunny.transform(np.eye(4, dtype=np.float32))

    _, dt = timed(move_and_back)
    print("bunny: two transforms (move and back) take %.1f us" % (dt * 1e6))
    bunny.transform(m)
    print("bunny moved by a quarter turn and (1, 2, 3): bounds %s" % bunny.bounds)
    bunny.transform(np.eye(4, dtype=np.float32))
    teapot.transform(pose(rx=-math.pi / 2, t=(0.0, 0.0, 10.0)))
    print("teapot stood up and lifted by 10: bounds %s" % teapot.bounds)
    return bunny, teapot, dragon


def contacts(bunny: colmesh.TriMesh) -> Tuple[colmesh.TriMesh, List[colmesh.Contact]]:
    heading("Mesh-mesh contacts")
    other = bunny.clone()
    other.transform(pose(ry=0.4, t=(1.5, 0.3, 0.0)))
    found, dt = timed(lambda: colmesh.trimesh_trimesh_collision(bunny, other))
    print("bunny against a displaced bunny: %d contacts in %.2f ms" % (len(found), dt * 1e3))
    deepest = max(found, key=lambda c: c.depth)
    print("deepest:", deepest)
    first, dt1 = timed(lambda: colmesh.trimesh_trimesh_collision(bunny, other, first_only=True))
    print("first contact only: %d contact in %.2f ms" % (len(first), dt1 * 1e3))
    apart = bunny.clone()
    apart.transform(pose(t=(20.0, 0.0, 0.0)))
    print("bunnies 20 units apart:", colmesh.trimesh_trimesh_collision(bunny, apart))
    return other, found


def shapes(dragon: colmesh.TriMesh) -> None:
    heading("Sphere, capsule and plane against the dragon")
    lo = np.array(dragon.bounds.bounds[0::2])
    hi = np.array(dragon.bounds.bounds[1::2])
    centre = (lo + hi) / 2
    sphere, dt = timed(lambda: colmesh.trimesh_sphere_collision(dragon, centre, 0.03))
    print("sphere r=0.03 at the centre of the bound: %d contacts (%.1f us)" % (len(sphere), dt * 1e6))
    if sphere:
        print("  e.g.", sphere[0])
    p1 = centre - np.array([0.08, 0, 0])
    p2 = centre + np.array([0.08, 0, 0])
    capsule, dt = timed(lambda: colmesh.trimesh_capsule_collision(dragon, p1, p2, 0.01))
    print("capsule along x through the centre: %d contacts (%.1f us)" % (len(capsule), dt * 1e6))
    ground = float(lo[1]) + 0.01
    plane, dt = timed(lambda: colmesh.trimesh_plane_collision(dragon, (0, 1, 0, ground)))
    print("plane y = %.4f: %d vertices behind it, deepest %.4f (%.1f us)"
          % (ground, len(plane), max(float(p) for _, p in plane) if plane else 0.0, dt * 1e6))


def rays(dragon: colmesh.TriMesh) -> None:
    heading("Rays")
    lo = np.array(dragon.bounds.bounds[0::2])
    hi = np.array(dragon.bounds.bounds[1::2])
    centre = (lo + hi) / 2
    origin = (centre[0], centre[1], hi[2] + 0.1)
    direction = (0.0, 0.0, -1.0)
    first, dt = timed(lambda: colmesh.trimesh_ray_collision(dragon, origin, direction, 1.0))
    closest, dtc = timed(lambda: colmesh.trimesh_ray_closest_collision(dragon, origin, direction, 1.0))
    print("ray down -z from in front of the dragon:")
    print("  first hit  :", first, "(%.1f us)" % (dt * 1e6))
    print("  closest hit:", closest, "(%.1f us)" % (dtc * 1e6))
    print("  the same ray reversed (it would meet back faces only at first):",
          colmesh.trimesh_ray_closest_collision(dragon, (origin[0], origin[1], lo[2] - 0.1), (0, 0, 1), 0.05))


def decimation() -> Tuple[colmesh.TriMesh, colmesh.TriMesh]:
    heading("Decimation")
    v, i = read_ply("dragon_res4.ply")
    dragon = colmesh.TriMesh(v, i)
    results: Dict[float, colmesh.TriMesh] = {}
    for fraction in (0.5, 0.1):
        target = int(dragon.triangle_count * fraction)
        t0 = time.perf_counter()
        small = dragon.decimate(target)
        dt = time.perf_counter() - t0
        results[fraction] = small
        print("dragon_res4 %d -> %d triangles (target %d) in %.0f ms"
              % (dragon.triangle_count, small.triangle_count, target, dt * 1e3))
    print("decimate to the current count returns the mesh itself:",
          dragon.decimate(dragon.triangle_count) is dragon)
    return dragon, results[0.1]


def mesh_arrays(mesh: colmesh.TriMesh) -> Floats:
    """Triangles of a mesh in plot axes: the scans are y-up, the plot is z-up."""
    tris = np.array([mesh.triangle(k) for k in range(mesh.triangle_count)], dtype=np.float64)
    return tris[:, :, [0, 2, 1]]


def shaded(tris: Floats, rgb: Tuple[float, float, float]) -> Floats:
    """Face colours lit from the viewer's upper left."""
    n = np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0])
    n /= np.maximum(np.linalg.norm(n, axis=1, keepdims=True), 1e-30)
    light = np.array([-0.4, -0.7, 0.6])
    light /= np.linalg.norm(light)
    k = 0.35 + 0.65 * np.abs(n @ light)
    return np.clip(np.outer(k, rgb), 0, 1)


def set_limits(ax: Any, tris_list: Sequence[Floats]) -> None:
    pts = np.concatenate([t.reshape(-1, 3) for t in tris_list])
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    centre, half = (lo + hi) / 2, (hi - lo).max() / 2
    ax.set_xlim(centre[0] - half, centre[0] + half)
    ax.set_ylim(centre[1] - half, centre[1] + half)
    ax.set_zlim(centre[2] - half, centre[2] + half)


def picture(bunny: colmesh.TriMesh, other: colmesh.TriMesh, found: List[colmesh.Contact],
            dragon: colmesh.TriMesh, small: colmesh.TriMesh, path: str = "tour.png") -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    fig = plt.figure(figsize=(15, 5.4))

    ax = fig.add_subplot(1, 3, 1, projection="3d")
    both: List[Floats] = []
    for mesh, rgb in ((bunny, (0.55, 0.7, 0.88)), (other, (0.9, 0.72, 0.45))):
        tris = mesh_arrays(mesh)
        both.append(tris)
        ax.add_collection3d(Poly3DCollection(tris, facecolors=shaded(tris, rgb), edgecolor="none", alpha=0.3, zorder=1))
    pts = np.array([c.point for c in found])
    if len(pts):
        ax.computed_zorder = False
        ax.scatter(pts[:, 0], pts[:, 2], pts[:, 1], s=7, c="#d62718", depthshade=False, zorder=10)
    set_limits(ax, both)
    ax.set_title("bunny vs moved bunny: %d contacts" % len(found))
    ax.view_init(elev=15, azim=-70)

    for k, (mesh, title) in enumerate(((dragon, "dragon_res4: %d triangles"),
                                       (small, "decimated to %d triangles"))):
        ax = fig.add_subplot(1, 3, 2 + k, projection="3d")
        tris = mesh_arrays(mesh)
        ax.add_collection3d(Poly3DCollection(tris, facecolors=shaded(tris, (0.55, 0.8, 0.55)),
                                             edgecolor=(0.15, 0.3, 0.15, 0.35), linewidth=0.15))
        set_limits(ax, [mesh_arrays(dragon)])
        ax.set_title(title % mesh.triangle_count)
        ax.view_init(elev=15, azim=-60)
    for ax in fig.axes:
        ax.set_axis_off()
    fig.subplots_adjust(left=0, right=1, bottom=0, top=0.92, wspace=0)
    fig.savefig(path, dpi=110)
    print()
    print("picture written to", path)


def main(argv: List[str]) -> None:
    print("colmesh tour on real meshes (Stanford bunny and dragon, Utah teapot)")
    box_sets()
    bunny, teapot, dragon3 = meshes()
    other, found = contacts(bunny)
    shapes(dragon3)
    rays(dragon3)
    dragon4, small = decimation()
    if "--no-plot" not in argv:
        picture(bunny, other, found, dragon4, small)


if __name__ == "__main__":
    main(sys.argv[1:])
