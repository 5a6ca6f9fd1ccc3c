"""Memory that one library's mesh objects hold, measured in a fresh process.

    python bench/memory_probe.py LIBRARY MESH COPIES [CELLS_X CELLS_Y]

LIBRARY is colmesh, python-fcl, coal or open3d; MESH a mesh of examples/data
or 'field' (the generated height field with the given cells). The process
prepares the inputs in the library's own form, builds one object, then builds
COPIES more and keeps them alive; it prints one JSON object with the growth of the heap
(glibc's bytes in use, from mallinfo2: everything allocated through malloc and
operator new, touched or not) and of the resident set (pages touched, whoever
mapped them) over the build, and for colmesh also after every mesh was moved,
its world data read (bounds) and queried once. Running each library in its own
process keeps one library's heap from hiding another's.
"""
import ctypes
import json
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

from common import height_field, load_mesh  # noqa: E402
import peers  # noqa: E402


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def heap_in_use():
    """Bytes handed out by malloc (small blocks and mmapped large ones)."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = _MallInfo2
    except (OSError, AttributeError):
        return None
    info = libc.mallinfo2()
    return int(info.uordblks + info.hblkhd)


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main(argv):
    lib_name, mesh, copies = argv[0], argv[1], int(argv[2])
    if mesh == "field":
        v, i = height_field(int(argv[3]), int(argv[4]))
    else:
        v, i = load_mesh(mesh)
    tris = len(i) // 3
    if lib_name == "colmesh":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            import colmesh as lib

        def build():
            return lib.TriMesh(v, i)
    elif lib_name in ("python-fcl", "coal"):
        import importlib
        lib = importlib.import_module("fcl" if lib_name == "python-fcl" else "coal")
        v64 = v.astype(np.float64)
        t64 = i.reshape(-1, 3).astype(np.int64)
        if lib_name == "python-fcl":
            def build():
                return lib.CollisionObject(peers.fcl_model(lib, v64, t64), lib.Transform())
        else:
            def build():
                return lib.CollisionObject(peers.coal_model(lib, v64, t64), lib.Transform3s())
    elif lib_name == "open3d":
        import open3d as lib
        vt = lib.core.Tensor(v)
        tt = lib.core.Tensor(i.reshape(-1, 3).astype(np.uint32))
        probe = lib.core.Tensor(np.array([[0, 0, 0, 0, 0, 1]], dtype=np.float32))

        def build():
            scene = lib.t.geometry.RaycastingScene()
            scene.add_triangles(vt, tt)
            scene.cast_rays(probe)  # builds the BVH
            return scene
    else:
        raise SystemExit("unknown library %s" % lib_name)

    # A first object, kept: code, per-thread scratch and tables made on first
    # use are not counted, and no freed block is there for the others to reuse.
    warm = build()  # noqa: F841
    heap0, rss0 = heap_in_use(), resident()
    objects = [build() for _ in range(copies)]
    heap1, rss1 = heap_in_use(), resident()
    out = {"triangles": tris, "copies": copies,
           "heap": None if heap0 is None else (heap1 - heap0) / (tris * copies),
           "rss": (rss1 - rss0) / (tris * copies)}
    if lib_name == "colmesh":
        m = np.eye(4, dtype=np.float32)
        m[:3, 3] = (0.01, 0.02, 0.03)
        c = tuple(float(x) for x in v[0])
        for mesh_ in objects:
            mesh_.transform(m)
            mesh_.bounds
            lib.trimesh_sphere_collision(mesh_, c, 0.01)
            lib.trimesh_ray_closest_collision(mesh_, c, (0.0, 0.0, 1.0), 1.0)
        heap2, rss2 = heap_in_use(), resident()
        out["heap used"] = None if heap0 is None else (heap2 - heap0) / (tris * copies)
        out["rss used"] = (rss2 - rss0) / (tris * copies)
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1:])
