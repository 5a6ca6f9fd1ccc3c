"""Minimal reader for the binary little-endian triangle PLY files in data/.

Returns (vertices float32 (n, 3), indices int32 flat) ready for TriMesh.
"""
import os
from typing import List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

_TYPES = {"char": "i1", "uchar": "u1", "short": "<i2", "ushort": "<u2", "int": "<i4",
          "uint": "<u4", "float": "<f4", "double": "<f8", "int8": "i1", "uint8": "u1",
          "int16": "<i2", "uint16": "<u2", "int32": "<i4", "uint32": "<u4",
          "float32": "<f4", "float64": "<f8"}


# A property's type: one dtype, or (count dtype, item dtype) for a list.
_PropType = Union[str, Tuple[str, str]]


def read_ply(path: str) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.int32]]:
    """Read a binary little-endian PLY whose faces are all triangles."""
    if not os.path.isabs(path) and not os.path.exists(path):
        path = os.path.join(DATA_DIR, path)
    with open(path, "rb") as f:
        if f.readline().strip() != b"ply":
            raise ValueError("%s: not a PLY file" % path)
        elements: List[Tuple[str, int, List[Tuple[str, _PropType]]]] = []
        while True:
            line = f.readline()
            if not line:
                raise ValueError("%s: header has no end" % path)
            words = line.decode("ascii").split()
            if not words or words[0] in ("comment", "obj_info"):
                continue
            if words[0] == "format":
                if words[1] != "binary_little_endian":
                    raise ValueError("%s: only binary_little_endian is read" % path)
            elif words[0] == "element":
                elements.append((words[1], int(words[2]), []))
            elif words[0] == "property":
                if words[1] == "list":
                    elements[-1][2].append((words[4], (_TYPES[words[2]], _TYPES[words[3]])))
                else:
                    elements[-1][2].append((words[2], _TYPES[words[1]]))
            elif words[0] == "end_header":
                break
        body = f.read()
    vertices: Optional[npt.NDArray[np.float32]] = None
    indices: Optional[npt.NDArray[np.int32]] = None
    offset = 0
    for name, count, props in elements:
        if all(not isinstance(t, tuple) for _, t in props):
            dt = np.dtype([(p, t) for p, t in props])
            rec = np.frombuffer(body, dtype=dt, count=count, offset=offset)
            offset += dt.itemsize * count
            if name == "vertex":
                vertices = np.stack([rec["x"], rec["y"], rec["z"]], axis=1).astype(np.float32)
        elif name == "face" and len(props) == 1:
            list_type = props[0][1]
            assert isinstance(list_type, tuple)
            count_t, item_t = list_type
            # Triangles only: every record is one count byte plus three items.
            dt = np.dtype([("n", count_t), ("v", item_t, (3,))])
            rec = np.frombuffer(body, dtype=dt, count=count, offset=offset)
            if np.any(rec["n"] != 3):
                raise ValueError("%s: faces must be triangles" % path)
            offset += dt.itemsize * count
            indices = rec["v"].astype(np.int32).reshape(-1)
        else:
            raise ValueError("%s: unsupported element %s" % (path, name))
    if vertices is None or indices is None:
        raise ValueError("%s: no vertex or no face element" % path)
    return vertices, indices
