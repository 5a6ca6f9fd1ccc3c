"""The cluster example gives the single-process batch result."""
import numpy as np
import pytest

import colmesh

distributed = pytest.importorskip("distributed")
sweep_dask = pytest.importorskip("sweep_dask")


def test_sweep_on_a_two_worker_cluster_matches_one_process(capsys):
    moving_data, fixed_data, fixed_pose = sweep_dask.example_meshes()
    poses = sweep_dask.random_poses(600, seed=3)
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        flags = sweep_dask.sweep(client, moving_data, fixed_data, fixed_pose, poses, chunk=100)
        # A second sweep reuses the workers; each builds its meshes again
        # only for a new sweep key.
        again = sweep_dask.sweep(client, moving_data, fixed_data, fixed_pose, poses[::-1], chunk=250, threads=2)
    moving = colmesh.TriMesh(*moving_data)
    fixed = colmesh.TriMesh(*fixed_data)
    fixed.transform(fixed_pose)
    expected = colmesh.collide_poses(moving, fixed, poses)
    assert flags.dtype == bool and np.array_equal(flags, expected)
    assert np.array_equal(again, expected[::-1])
    assert expected.any() and not expected.all()
    assert "600/600 poses" in capsys.readouterr().err
