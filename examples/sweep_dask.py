"""A pose sweep spread over a dask.distributed cluster.

One process with ``colmesh.collide_poses(..., threads=0)`` uses every core of
one machine. When a sweep outgrows that, this example splits the poses into
chunks and sends them to the workers of a cluster: a LocalCluster of worker
processes by default, or any running scheduler given by its address.

The meshes are never pickled (colmesh refuses that): their vertex and face
arrays are sent to every worker once, and each worker builds the two
meshes on first use and keeps them for the chunks that follow.

    python examples/sweep_dask.py                      # local cluster, 2 workers
    python examples/sweep_dask.py --poses 1000000 --workers 8
    python examples/sweep_dask.py --scheduler tcp://10.0.0.5:8786

Needs ``pip install colmesh[dask]``.
"""
import argparse
import os
import sys
import time
import uuid
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import colmesh

HERE = os.path.dirname(os.path.abspath(__file__))

Arrays = Tuple[Any, Any]


# ---- worker side ------------------------------------------------------------------


def _worker_meshes(
    key: str, moving_data: Arrays, fixed_data: Arrays, fixed_pose: Any
) -> Tuple[colmesh.TriMesh, colmesh.TriMesh]:
    """The meshes of sweep `key` on this worker, built on the first chunk."""
    from distributed import get_worker

    worker = get_worker()
    cache: Optional[Dict[str, Tuple[colmesh.TriMesh, colmesh.TriMesh]]] = getattr(worker, "_colmesh_sweeps", None)
    if cache is None:
        cache = {}
        setattr(worker, "_colmesh_sweeps", cache)
    meshes = cache.get(key)
    if meshes is None:
        moving = colmesh.TriMesh(*moving_data)
        fixed = colmesh.TriMesh(*fixed_data)
        fixed.transform(fixed_pose)
        meshes = cache[key] = (moving, fixed)
    return meshes


def collide_chunk(
    key: str, moving_data: Arrays, fixed_data: Arrays, fixed_pose: Any, poses: Any, threads: int
) -> Any:
    """First-contact flags of one chunk of poses, on a worker."""
    moving, fixed = _worker_meshes(key, moving_data, fixed_data, fixed_pose)
    return colmesh.collide_poses(moving, fixed, poses, first_only=True, threads=threads)


# ---- client side -------------------------------------------------------------------


def _progress_bar(done: int, total: int, started: float, width: int = 40) -> None:
    stream = sys.stderr
    filled = int(width * done / total) if total else width
    rate = done / max(time.perf_counter() - started, 1e-9)
    stream.write("\r[%s%s] %d/%d poses, %.0f poses/s" % ("#" * filled, "." * (width - filled), done, total, rate))
    if done == total:
        stream.write("\n")
    stream.flush()


def sweep(
    client: Any,
    moving_data: Arrays,
    fixed_data: Arrays,
    fixed_pose: Any,
    poses: Any,
    chunk: int = 20000,
    threads: int = 1,
    progress: bool = True,
) -> npt.NDArray[np.bool_]:
    """First-contact flags of every pose of `poses` ((n, 4, 4)) applied to
    the moving mesh against the fixed mesh at `fixed_pose`, computed on the
    workers of `client`. moving_data and fixed_data are (vertices, indices)
    array pairs. Equal to colmesh.collide_poses on the same meshes in one
    process, element by element."""
    from distributed import as_completed

    poses = np.asarray(poses)
    n = len(poses)
    key = uuid.uuid4().hex
    if __name__ != "__main__":
        # The workers need not have this file: its functions travel by value.
        import cloudpickle

        cloudpickle.register_pickle_by_value(sys.modules[__name__])
    # Held by the cluster; the tasks refer to them by future, so each
    # worker receives them once, with its first chunk.
    moving_f = client.scatter(tuple(map(np.asarray, moving_data)), hash=False)
    fixed_f = client.scatter(tuple(map(np.asarray, fixed_data)), hash=False)
    pose_f = client.scatter(np.asarray(fixed_pose), hash=False)
    starts = list(range(0, n, chunk))
    futures = {
        client.submit(collide_chunk, key, moving_f, fixed_f, pose_f, poses[s : s + chunk], threads, pure=False): s
        for s in starts
    }
    result = np.zeros(n, dtype=bool)
    done = 0
    started = time.perf_counter()
    if progress and n:
        _progress_bar(0, n, started)
    for future in as_completed(futures):
        s = futures[future]
        flags = future.result()
        result[s : s + len(flags)] = flags
        done += len(flags)
        if progress:
            _progress_bar(done, n, started)
    return result


def example_meshes() -> Tuple[Arrays, Arrays, Any]:
    """dragon_res3 scaled to the bunny's size as the fixed mesh, the bunny
    as the moving one."""
    sys.path.insert(0, HERE)
    from plyio import read_ply

    bunny = read_ply(os.path.join(HERE, "data", "bunny.ply"))
    dragon_v, dragon_i = read_ply(os.path.join(HERE, "data", "dragon_res3.ply"))
    bv = np.asarray(bunny[0], dtype=np.float64)
    dv = np.asarray(dragon_v, dtype=np.float64)
    scale = np.ptp(bv, axis=0).max() / np.ptp(dv, axis=0).max()
    dv = (dv - dv.mean(axis=0)) * scale + bv.mean(axis=0)
    return (bunny[0], bunny[1]), (dv.astype(np.float32), dragon_i), np.eye(4)


def random_poses(n: int, seed: int = 0, spread: float = 0.05) -> npt.NDArray[np.float64]:
    """Random rotations about the origin and translations around it."""
    rng = np.random.default_rng(seed)
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    poses = np.zeros((n, 4, 4))
    poses[:, 0, 0] = 1 - 2 * (y * y + z * z)
    poses[:, 0, 1] = 2 * (x * y - z * w)
    poses[:, 0, 2] = 2 * (x * z + y * w)
    poses[:, 1, 0] = 2 * (x * y + z * w)
    poses[:, 1, 1] = 1 - 2 * (x * x + z * z)
    poses[:, 1, 2] = 2 * (y * z - x * w)
    poses[:, 2, 0] = 2 * (x * z - y * w)
    poses[:, 2, 1] = 2 * (y * z + x * w)
    poses[:, 2, 2] = 1 - 2 * (x * x + y * y)
    poses[:, :3, 3] = rng.normal(scale=spread, size=(n, 3))
    poses[:, 3, 3] = 1.0
    return poses


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scheduler", help="address of a running scheduler (default: start a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster")
    parser.add_argument("--poses", type=int, default=200000)
    parser.add_argument("--chunk", type=int, default=20000, help="poses per task")
    parser.add_argument("--threads", type=int, default=1, help="colmesh threads inside each task")
    parser.add_argument("--check", action="store_true", help="compare with one process")
    args = parser.parse_args(argv)

    from distributed import Client, LocalCluster

    moving_data, fixed_data, fixed_pose = example_meshes()
    poses = random_poses(args.poses)
    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0")
        client = Client(cluster)
    try:
        started = time.perf_counter()
        flags = sweep(client, moving_data, fixed_data, fixed_pose, poses, chunk=args.chunk, threads=args.threads)
        elapsed = time.perf_counter() - started
        print("%d of %d poses touch; %.0f poses/s on the cluster" % (flags.sum(), len(flags), len(flags) / elapsed))
        if args.check:
            moving = colmesh.TriMesh(*moving_data)
            fixed = colmesh.TriMesh(*fixed_data)
            fixed.transform(fixed_pose)
            expected = colmesh.collide_poses(moving, fixed, poses)
            assert np.array_equal(flags, np.asarray(expected)), "cluster and process differ"
            print("same as one process")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main()
