"""Results of fixed workloads on real meshes stay bit-identical."""
import json
import os

import pytest

import golden

HERE = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(HERE, "data", "golden.json")) as f:
    EXPECTED = json.load(f)

RESULTS = {}


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_workload_results_unchanged(name):
    d = golden.Digest()
    golden.workloads()[name](d)
    assert d.hexdigest() == EXPECTED[name]
