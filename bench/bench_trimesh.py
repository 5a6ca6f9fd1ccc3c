"""TriMesh construction, transform and clone: wall time per call and per triangle.

Usage: PYTHONPATH=<dir with the colmesh extension> python bench/bench_trimesh.py [--quick]

Meshes: the bunny from examples/data and a generated height field of
1,000,000 triangles. Construction copies the arrays, transforms the
vertices, computes one box per triangle and sorts the boxes; a transform
redoes the last three; a clone copies the untransformed data and updates.
Each transform alternates between two matrices so that every call changes
the pose (an unchanged pose costs nothing).
"""
import gc
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import colmesh  # noqa: E402
from plyio import read_ply  # noqa: E402


def height_field(rows, columns, seed=0):
    """(rows + 1) x (columns + 1) vertices, 2 * rows * columns triangles."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows + 1, 0:columns + 1].astype(np.float32)
    z = rng.random(x.shape, dtype=np.float32) * 0.5
    vertices = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
    w = columns + 1
    cell = (np.arange(rows)[:, None] * w + np.arange(columns)[None, :]).ravel().astype(np.int32)
    quads = np.stack([cell, cell + 1, cell + w + 1, cell, cell + w + 1, cell + w], axis=1)
    return vertices, quads.ravel()


def rotation(angle, offset):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s, 0, offset], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], dtype=np.float32)


def timed(action, repeats):
    """Median and best wall time of `repeats` calls, in seconds."""
    times = []
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times)


def main():
    quick = "--quick" in sys.argv
    meshes = [("bunny", read_ply("bunny.ply")), ("height field 1M", height_field(500, 1000))]
    rows = []
    for name, (v, i) in meshes:
        triangles = len(i) // 3
        big = triangles > 100_000
        repeats = (3 if big else 20) if quick else (10 if big else 200)
        mesh = colmesh.TriMesh(v, i)
        poses = [rotation(0.1, 1.0), rotation(-0.2, 2.0)]
        step = iter(range(10**9))

        def transform():
            mesh.transform(poses[next(step) % 2])

        for operation, action in (("construct", lambda: colmesh.TriMesh(v, i)),
                                  ("transform", transform),
                                  ("clone", mesh.clone)):
            median, best = timed(action, repeats)
            rows.append((name, triangles, operation, repeats, median, best))

    header = ("mesh", "triangles", "operation", "runs", "median ms", "best ms", "ns / triangle")
    print("%-16s %10s %-10s %5s %10s %10s %14s" % header)
    for name, triangles, operation, repeats, median, best in rows:
        print("%-16s %10d %-10s %5d %10.3f %10.3f %14.1f"
              % (name, triangles, operation, repeats, median * 1e3, best * 1e3, median * 1e9 / triangles))


if __name__ == "__main__":
    main()
