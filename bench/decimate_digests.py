"""Digests of decimation results on the example meshes and generated meshes.

A change to the simplifier or to decimate's welding must not change a single
result. Dump the digests with the build before the change, then check the
new build against them:

    PYTHONPATH=<old build> python bench/decimate_digests.py > before.json
    PYTHONPATH=<new build> python bench/decimate_digests.py --check before.json

--through-proxy hands decimate a stand-in for colmesh.np (so every NumPy
call goes through the module's lookups); its digests must equal the plain
ones. --quick leaves out the million-triangle height field.

A digest covers the triangle count, every triangle's corners and every
vertex of the result in vertex order (read back through a plane query that
puts every vertex behind it).
"""
import argparse
import hashlib
import json
import os
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

from common import height_field  # noqa: E402
from plyio import read_ply  # noqa: E402

with warnings.catch_warnings():
    warnings.filterwarnings("ignore", message="compiletime version", category=RuntimeWarning)
    import colmesh  # noqa: E402

FRACTIONS = (0.5, 0.1, 0.01)


class Proxy:
    """Everything of NumPy, reached through attribute lookups."""

    def __init__(self, real):
        self._real = real

    def __getattr__(self, name):
        return getattr(self._real, name)


def torus_with_seam(n=120, m=60):
    """A torus whose first ring of vertices is duplicated (an open seam in
    the indices, closed again by the weld)."""
    u = np.linspace(0, 2 * np.pi, n + 1)
    w = np.linspace(0, 2 * np.pi, m, endpoint=False)
    uu, ww = np.meshgrid(u, w, indexing="ij")
    x = (1 + 0.3 * np.cos(ww)) * np.cos(uu)
    y = (1 + 0.3 * np.cos(ww)) * np.sin(uu)
    z = 0.3 * np.sin(ww)
    v = np.stack([x, y, z], axis=-1).reshape(-1, 3).astype(np.float32)
    v[n * m:] = v[:m]  # the last ring sits exactly on the first
    tris = []
    for a in range(n):
        for b in range(m):
            p, q = a * m + b, a * m + (b + 1) % m
            r, s = p + m, q + m
            tris += [p, r, q, q, r, s]
    return v, np.array(tris, np.int32)


def noisy_sphere(rng, count=4000):
    """Random points on a sphere, rounded to a coarse grid so that many
    corners share coordinates, with every triangle's vertices duplicated."""
    p = rng.normal(size=(count, 3))
    p = np.round(p / np.linalg.norm(p, axis=1, keepdims=True) * 64) / 64
    tris = rng.integers(0, count, size=(3 * count, 3))
    tris = tris[(tris[:, 0] != tris[:, 1]) & (tris[:, 1] != tris[:, 2]) & (tris[:, 0] != tris[:, 2])]
    return p[tris.reshape(-1)].astype(np.float32), np.arange(tris.size, dtype=np.int32)


def special_values(v, i, rng):
    """Copies with negative zeros and with a NaN coordinate."""
    neg = v.copy()
    zero = neg == 0
    neg[zero & (rng.random(neg.shape) < 0.5)] = -0.0
    nan = v.copy()
    nan[len(nan) // 3, 1] = np.nan
    return [("negative zero", neg, i), ("nan", nan, i)]


def meshes(quick):
    rng = np.random.default_rng(20261221)
    out = []
    for name in ("bunny", "teapot", "dragon_res4", "dragon_res3"):
        v, i = read_ply(name + ".ply")
        out.append((name, v, i))
    hv, hi = height_field(60, 40)
    out.append(("height field 60x40", hv, hi))
    # x from -1 to 1 puts exact zeros on one column; some become -0.0 below.
    hv2 = hv.copy()
    hv2[:, 0] -= 1.0
    out += [(name + " (height field)", a, b) for name, a, b in special_values(hv2, hi, rng)]
    out.append(("torus with seam", *torus_with_seam()))
    out.append(("noisy sphere", *noisy_sphere(rng)))
    out.append(("height field 300x200", *height_field(300, 200)))
    if not quick:
        out.append(("height field 1000x500", *height_field(1000, 500)))
    return out


def digest(mesh):
    h = hashlib.sha256()
    n = mesh.triangle_count
    h.update(np.int64(n).tobytes())
    if n:
        h.update(np.array([mesh.triangle(k) for k in range(n)], np.float32).tobytes())
        for point, pen in colmesh.trimesh_plane_collision(mesh, (0.0, 0.0, 0.0, 1.0)):
            h.update(np.asarray(point, np.float32).tobytes())
    return h.hexdigest()


def run(quick, through_proxy):
    real = colmesh.np
    out = {}
    for name, v, i in meshes(quick):
        mesh = colmesh.TriMesh(v, i)
        targets = [int(round(mesh.triangle_count * f)) for f in FRACTIONS]
        if mesh.triangle_count < 100000:
            targets.append(-1)
        for target in targets:
            if through_proxy:
                colmesh.np = Proxy(real)
            t0 = time.perf_counter()
            try:
                result = mesh.decimate(target)
            finally:
                colmesh.np = real
            key = "%s -> %d" % (name, target)
            out[key] = digest(result)
            print("%-40s %8.3f s  %s" % (key, time.perf_counter() - t0, out[key][:16]), file=sys.stderr)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", help="JSON file from an earlier run to compare with")
    ap.add_argument("--through-proxy", action="store_true")
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    out = run(args.quick, args.through_proxy)
    if not args.check:
        json.dump(out, sys.stdout, indent=1, sort_keys=True)
        sys.stdout.write("\n")
        return 0
    with open(args.check) as f:
        before = json.load(f)
    differ = [k for k in out if k in before and before[k] != out[k]]
    missing = [k for k in out if k not in before]
    for k in differ:
        print("DIFFERS: %s" % k)
    for k in missing:
        print("not in %s: %s" % (args.check, k))
    print("%d results compared, %d differ" % (len(out) - len(missing), len(differ)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
