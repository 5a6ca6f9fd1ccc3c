// The TriMesh class: a core mesh built from NumPy arrays, its absolute pose,
// its triangle boxes shared with an AABBSet, clones and triangle access.
#include "trimesh.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "aabbset.h"
#include "arrays.h"
#include "batch.h"
#include "module.h"
#include "numpy_direct.h"

namespace colmesh::binding {
namespace {

struct TriMeshObject {
    PyObject_HEAD
    PyObject* weakrefs;
    colmesh::MeshData mesh;
    colmesh::BufferManagerPair managers;
    // None until init_aabb_set has run, then the AABBSet that owns the
    // mesh's box storage.
    PyObject* aabb_set;
};

TriMeshObject* as_trimesh(PyObject* obj) noexcept { return reinterpret_cast<TriMeshObject*>(obj); }

const char* const kParams[] = {"vertices", "indices", "flag"};
constexpr Signature kSignature = make_signature("__cinit__", kParams, 2);

constexpr const char* kIndexRange = "Vertex index out of range";

// numpy.<function>(arg)
Ref call_numpy(const char* function, PyObject* arg) {
    Ref np = module_global("np");
    if (!np) return Ref();
    Ref callable = Ref::steal(PyObject_GetAttrString(np.get(), function));
    if (!callable) return Ref();
    return Ref::steal(PyObject_CallFunctionObjArgs(callable.get(), arg, nullptr));
}

// The range test on the arguments as the caller passed them:
// numpy.amin(indices) < 0 or numpy.amax(indices) >= vertices.shape[0].
int check_argument_range(PyObject* vertices, PyObject* indices) {
    Ref low = call_numpy("amin", indices);
    if (!low) return -1;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return -1;
    int outside = PyObject_RichCompareBool(low.get(), zero.get(), Py_LT);
    if (outside < 0) return -1;
    if (!outside) {
        Ref high = call_numpy("amax", indices);
        if (!high) return -1;
        Ref shape = Ref::steal(PyObject_GetAttrString(vertices, "shape"));
        if (!shape) return -1;
        Ref rows = Ref::steal(PySequence_GetItem(shape.get(), 0));
        if (!rows) return -1;
        outside = PyObject_RichCompareBool(high.get(), rows.get(), Py_GE);
        if (outside < 0) return -1;
    }
    if (outside) {
        PyErr_SetString(PyExc_ValueError, kIndexRange);
        return -1;
    }
    return 0;
}

// The same test on the converted 32-bit indices: the conversion may have
// changed values the argument test could not judge (NaN, wider integers),
// and no stored index may reach past the vertices.
int check_converted_range(const std::int32_t* indices, Py_ssize_t count, Py_ssize_t vertex_count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (indices[i] < 0 || indices[i] >= vertex_count) {
            PyErr_SetString(PyExc_ValueError, kIndexRange);
            return -1;
        }
    }
    return 0;
}

int to_count(Py_ssize_t size, CUINT32* out) {
    Ref value = Ref::steal(PyLong_FromSsize_t(size));
    if (!value) return -1;
    return to_uint32(value.get(), out);
}

// Hands the mesh's box storage to a new AABBSet. The set owns the storage
// from here on; the mesh keeps using it through its own copy of the record.
// No world data is computed here: queries compute what they look at, and
// the set brings the mesh up to date when its boxes are read.
int init_aabb_set(TriMeshObject* self) noexcept {
    return guard("colmesh.TriMesh.initAABBSet", [&]() -> int {
        Ref set = aabbset_new_unallocated();
        if (!set) return -1;
        // Flag the hand-over only once the new owner exists, so that a
        // failed creation leaves the storage with the mesh.
        self->mesh.box_set.storage_elsewhere = 1;
        *aabbset_record(set.get()) = self->mesh.box_set;
        aabbset_attach_mesh(set.get(), &self->mesh);
        PyObject* old = self->aabb_set;
        self->aabb_set = set.release();
        Py_XDECREF(old);
        return 0;
    });
}

// vertices as a C-ordered float32 array of shape (n, 3), viewed read-only.
int convert_vertices(PyObject* vertices, Ref& array, BufferView& view) {
    array = numpy_array(vertices, "float32");
    if (!array) return -1;
    if (view.acquire(array.get(), ElementType::Float32, 2, false) < 0) return -1;
    if (view.shape(1) != 3) {
        PyErr_SetString(PyExc_ValueError, "vertices must have shape (n, 3)");
        return -1;
    }
    return 0;
}

// The constructor's work on an object made with the construction marker;
// `pose` (16 values, row-major), when given, is set before the first
// update, which leaves the mesh as building it and transforming it to that
// matrix would, at the cost of one update and without transform's change
// test (the mesh ends at exactly this matrix).
int build_mesh(TriMeshObject* self, PyObject* vertices, PyObject* indices, const CREAL* pose = nullptr) {
    if (vertices == Py_None || indices == Py_None) {
        PyErr_SetString(PyExc_ValueError, "vertices and indices cannot be None.");
        return -1;
    }
    // The arrays are only read and copied, so read-only input is fine.
    Ref vertex_array;
    BufferView vertex_view;
    if (convert_vertices(vertices, vertex_array, vertex_view) < 0) return -1;
    Ref index_array = numpy_array(indices, "int32");
    if (!index_array) return -1;
    BufferView index_view;
    if (index_view.acquire(index_array.get(), ElementType::Int32, 1, false) < 0) return -1;

    const Py_ssize_t vertex_rows = vertex_view.shape(0);
    const Py_ssize_t index_total = index_view.size();
    // An empty index array makes a mesh without triangles.
    if (index_total > 0) {
        if (check_argument_range(vertices, indices) < 0) return -1;
        if (check_converted_range(index_view.data_as<std::int32_t>(), index_total, vertex_rows) < 0) return -1;
    }

    init_buffer_managers(self->managers);
    CUINT32 index_count;
    CUINT32 vertex_count;
    if (to_count(index_total, &index_count) < 0 || to_count(vertex_rows, &vertex_count) < 0) return -1;
    create_mesh_from_data(self->managers, self->mesh, vertex_view.data(), vertex_count, index_view.data(),
                          index_count);
    if (pose != nullptr) {
        // The change test of set_mesh_transform would leave a pose close to
        // the identity unapplied. A matrix of NaN passes the test whatever
        // the stored matrix, and every matrix passes it after one, so the
        // second call stores the pose exactly.
        CREAL unset[16];
        std::fill(unset, unset + 16, std::numeric_limits<CREAL>::quiet_NaN());
        set_mesh_transform(self->mesh, unset);
        set_mesh_transform(self->mesh, pose);
    }
    return init_aabb_set(self);
}

PyObject* trimesh_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guard("colmesh.TriMesh.__cinit__", [&]() -> Ref {
        PyObject* values[3] = {nullptr, nullptr, Py_None};
        if (parse_arguments(kSignature, args, kwds, values) < 0) return Ref();
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        if (!self) return Ref();
        TriMeshObject* obj = as_trimesh(self.get());
        // Safe to tear down from here on, whatever step fails.
        mesh_init_empty(obj->mesh);
        Py_INCREF(Py_None);
        obj->aabb_set = Py_None;
        PyObject* marker = construction_marker();
        if (marker != nullptr && values[2] == marker) return self;
        if (build_mesh(obj, values[0], values[1]) < 0) return Ref();
        return self;
    });
}

// Stop using the box storage owned by the set about to be dropped: the
// set may die with it.
void detach_shared_boxes(colmesh::BoxSet& set) noexcept {
    if (!set.storage_elsewhere) return;
    set.count = 0;
    set.boxes = nullptr;
    set.max_keys = nullptr;
    set.sorted_keys = nullptr;
}

int trimesh_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_trimesh(self)->aabb_set);
    return 0;
}

// A set that Python code still holds outlives the mesh's use of it and
// shows the boxes of the last pose: compute them before letting go. (If
// the memory for that is refused, the set keeps the boxes it had.)
void release_aabb_set(TriMeshObject* obj) noexcept {
    // aabb_set is None or the AABBSet init_aabb_set made.
    PyObject* set = obj->aabb_set;
    if (set == nullptr || set == Py_None) return;
    if (Py_REFCNT(set) > 1) {
        try {
            update_mesh_data(obj->mesh);
        } catch (const std::bad_alloc&) {
        }
    }
    aabbset_detach_mesh(set);
}

int trimesh_clear(PyObject* self) {
    TriMeshObject* obj = as_trimesh(self);
    PyObject* old = obj->aabb_set;
    if (old != Py_None) {
        release_aabb_set(obj);
        detach_shared_boxes(obj->mesh.box_set);
    }
    Py_INCREF(Py_None);
    obj->aabb_set = Py_None;
    Py_XDECREF(old);
    return 0;
}

void trimesh_dealloc(PyObject* self) {
    TriMeshObject* obj = as_trimesh(self);
    PyObject_GC_UnTrack(self);
    PyObject *error_type, *error_value, *error_traceback;
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    release_aabb_set(obj);
    // The box storage is left to the AABBSet once it was handed over.
    destroy_mesh(obj->mesh);
    destroy_buffer_manager(obj->managers, C_BUFFER_MANAGER_SYSTEM);
    destroy_buffer_manager(obj->managers, C_BUFFER_MANAGER_SHARED);
    PyErr_Restore(error_type, error_value, error_traceback);
    if (obj->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(obj->aabb_set);
    instance_free(self);
}

PyObject* trimesh_transform(PyObject* self, PyObject* matrix) {
    return guard("colmesh.TriMesh.transform", [&]() -> PyObject* {
        if (require_not_none(matrix, "matrix") < 0) return nullptr;
        TriMeshObject* obj = as_trimesh(self);
        if (mesh_require_idle(obj->mesh) < 0) return nullptr;
        CREAL m[16];
        if (matrix4_from_ndarray(matrix, m) == 1) {
            set_mesh_transform(obj->mesh, m);
            Py_RETURN_NONE;
        }
        Ref array = numpy_array(matrix, "float32");
        if (!array) return nullptr;
        BufferView view;
        if (view.acquire(array.get(), ElementType::Float32, 2, false) < 0) return nullptr;
        if (view.shape(0) != 4 || view.shape(1) != 4) {
            PyErr_SetString(PyExc_ValueError, "Transformation _matrix should have dimension (4, 4)");
            return nullptr;
        }
        std::memcpy(m, view.data(), sizeof m);
        // Only the matrix is stored: world data follows where it is looked
        // at, and the set's bound follows the next full update.
        set_mesh_transform(obj->mesh, m);
        Py_RETURN_NONE;
    });
}

PyObject* trimesh_clone(PyObject* self, PyObject*) {
    return guard("colmesh.TriMesh.clone", [&]() -> Ref {
        // Always of class TriMesh, also for subclass instances.
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(trimesh_type()), Py_None,
                                                             Py_None, construction_marker(), nullptr));
        if (!result) return Ref();
        TriMeshObject* copy = as_trimesh(result.get());
        init_buffer_managers(copy->managers);
        clone_mesh(as_trimesh(self)->mesh, copy->managers, copy->mesh);
        if (init_aabb_set(copy) < 0) return Ref();
        return result;
    });
}

PyObject* trimesh_triangle(PyObject* self, PyObject* arg) {
    return guard("colmesh.TriMesh.triangle", [&]() -> PyObject* {
        std::int32_t idx;
        if (to_int32(arg, &idx) < 0) return nullptr;
        MeshData& mesh = as_trimesh(self)->mesh;
        if (idx < 0 || static_cast<CUINT32>(idx) >= mesh_triangle_count(mesh)) {
            PyErr_SetString(PyExc_IndexError, "triangle index out of range");
            return nullptr;
        }
        // Shows world data: the pose is computed in full, once per pose.
        trimesh_observe(self);
        lock_mesh_work_data(mesh);
        const char* indices = static_cast<const char*>(mesh.indices.data);
        const char* vertices = static_cast<const char*>(mesh.transformed_vertices.data);
        Vec3 corner[3];
        bool readable = indices != nullptr && vertices != nullptr;
        for (int k = 0; readable && k < 3; ++k) {
            CUINT32 index;
            std::memcpy(&index, indices + (3 * static_cast<std::size_t>(idx) + k) * sizeof(CUINT32), sizeof index);
            if (index >= mesh.transformed_vertices.count) {
                readable = false;
                break;
            }
            std::memcpy(&corner[k], vertices + static_cast<std::size_t>(index) * sizeof(Vec3), sizeof(Vec3));
        }
        unlock_mesh_work_data(mesh);
        if (!readable) {
            raise_buffer_out_of_bounds(0);
            return nullptr;
        }
        return Py_BuildValue("((ddd)(ddd)(ddd))", double(corner[0].x), double(corner[0].y), double(corner[0].z),
                             double(corner[1].x), double(corner[1].y), double(corner[1].z), double(corner[2].x),
                             double(corner[2].y), double(corner[2].z));
    });
}

PyObject* trimesh_id(PyObject* self, PyObject*) {
    return guard("colmesh.TriMesh._id", [&]() -> PyObject* { return PyLong_FromVoidPtr(&as_trimesh(self)->mesh); });
}

PyObject* trimesh_get_aabb_set(PyObject* self, void*) {
    PyObject* set = as_trimesh(self)->aabb_set;
    Py_INCREF(set);
    return set;
}

PyObject* trimesh_get_bounds(PyObject* self, void*) {
    return guard("colmesh.TriMesh.bounds.__get__", [&]() -> PyObject* {
        return PyObject_GetAttrString(as_trimesh(self)->aabb_set, "global_bounds");
    });
}

PyObject* trimesh_get_triangle_count(PyObject* self, void*) {
    return guard("colmesh.TriMesh.triangle_count.__get__", [&]() -> PyObject* {
        return PyLong_FromUnsignedLong(mesh_triangle_count(as_trimesh(self)->mesh));
    });
}

// ---------------------------------------------------------------------------
// Data out: the untransformed vertices, the indices and the current matrix.

// A read-only window of `rows` x `columns` elements onto one of the mesh's
// own arrays. A short read lock reaches element 0 (an array that is locked
// already is used as it is); the memory stays where it is until the mesh
// dies, because the mesh's buffers are never resized, and the window keeps
// the mesh alive.
Ref mesh_window(PyObject* self, BufferArray& array, std::size_t stride, Py_ssize_t rows, Py_ssize_t columns,
                const char* format) {
    const void* data = nullptr;
    if (rows > 0) {
        if (static_cast<std::size_t>(array.stride) != stride) {
            PyErr_SetString(PyExc_SystemError, "colmesh: mesh array is not packed");
            return Ref();
        }
        data = array.data;
        if (data == nullptr && lock_buffer_array(array, C_BUFFER_LOCK_READ) == 0) {
            data = array.data;
            unlock_buffer_array(array);
        }
        if (data == nullptr) {
            raise_buffer_out_of_bounds(0);
            return Ref();
        }
    }
    return readonly_window(self, data, rows, columns, format);
}

PyObject* trimesh_get_vertices(PyObject* self, void*) {
    return guard("colmesh.TriMesh.vertices.__get__", [&]() -> Ref {
        BufferArray& vertices = as_trimesh(self)->mesh.vertices;
        return mesh_window(self, vertices, sizeof(Vec3), vertices.count, 3, kFormatFloat32);
    });
}

// The stored indices are unsigned but all below the vertex count, so their
// signed reading is the same.
PyObject* trimesh_get_indices(PyObject* self, void*) {
    return guard("colmesh.TriMesh.indices.__get__", [&]() -> Ref {
        BufferArray& indices = as_trimesh(self)->mesh.indices;
        return mesh_window(self, indices, sizeof(CUINT32), indices.count, 0, kFormatInt32);
    });
}

// Complete triangles only: indices beyond the last multiple of three
// belong to no face.
PyObject* trimesh_get_faces(PyObject* self, void*) {
    return guard("colmesh.TriMesh.faces.__get__", [&]() -> Ref {
        BufferArray& indices = as_trimesh(self)->mesh.indices;
        return mesh_window(self, indices, sizeof(CUINT32), indices.count / 3, 3, kFormatInt32);
    });
}

// A copy: the matrix changes with every transform.
PyObject* trimesh_get_matrix(PyObject* self, void*) {
    return guard("colmesh.TriMesh.matrix.__get__",
                 [&]() -> Ref { return readonly_copy(as_trimesh(self)->mesh.transform.m, 4, 4, kFormatFloat32); });
}

// ---------------------------------------------------------------------------
// Data in: TriMesh.from_faces(vertices, faces).

const char* const kFromFacesParams[] = {"vertices", "faces"};
constexpr Signature kFromFacesSignature = make_signature("from_faces", kFromFacesParams, 2);

// faces as an integer array of shape (m, 3) or (3 m,), flattened and
// converted to int32. The range test runs on the values as given: a cast
// first could wrap values beyond 32 bits into range.
Ref convert_faces(PyObject* faces, Py_ssize_t vertex_rows) {
    Ref array = rectangular_array(faces, "faces");
    if (!array) return Ref();
    Py_ssize_t size;
    if (array_size(array.get(), &size) < 0) return Ref();
    Ref dtype_name;
    const char kind = array_dtype_kind(array.get(), dtype_name);
    if (kind == 0) return Ref();
    // An empty list arrives as float64; it is no face, not a wrong type.
    if (size > 0 && kind != 'i' && kind != 'u') {
        PyErr_Format(PyExc_TypeError, "faces must be integers, got %U", dtype_name.get());
        return Ref();
    }
    Ref shape = array_shape(array.get());
    if (!shape) return Ref();
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.get());
    bool valid = false;
    if (ndim == 2) {
        const Py_ssize_t width = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 1));
        if (width == -1 && PyErr_Occurred()) return Ref();
        valid = width == 3;
    } else if (ndim == 1) {
        valid = size % 3 == 0;
    }
    if (!valid) {
        PyErr_Format(PyExc_ValueError, "faces must have shape (m, 3) or (3 m,), got %R", shape.get());
        return Ref();
    }
    if (size > 0) {
        Ref low = call_numpy("amin", array.get());
        if (!low) return Ref();
        Ref high = call_numpy("amax", array.get());
        if (!high) return Ref();
        Ref zero = Ref::steal(PyLong_FromLong(0));
        Ref rows = Ref::steal(PyLong_FromSsize_t(vertex_rows));
        if (!zero || !rows) return Ref();
        int outside = PyObject_RichCompareBool(low.get(), zero.get(), Py_LT);
        if (outside == 0) outside = PyObject_RichCompareBool(high.get(), rows.get(), Py_GE);
        if (outside < 0) return Ref();
        if (outside) {
            PyErr_SetString(PyExc_ValueError, kIndexRange);
            return Ref();
        }
    }
    Ref flat_shape = Ref::steal(PyLong_FromLong(-1));
    if (!flat_shape) return Ref();
    Ref reshape = Ref::steal(PyObject_GetAttrString(array.get(), "reshape"));
    if (!reshape) return Ref();
    Ref flat = Ref::steal(PyObject_CallOneArg(reshape.get(), flat_shape.get()));
    if (!flat) return Ref();
    return numpy_array(flat.get(), "int32");
}

PyObject* trimesh_from_faces(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.TriMesh.from_faces", [&]() -> Ref {
        PyObject* values[2] = {nullptr, nullptr};
        if (parse_arguments(kFromFacesSignature, args, nargs, kwnames, values) < 0) return Ref();
        if (values[0] == Py_None || values[1] == Py_None) {
            PyErr_SetString(PyExc_ValueError, "vertices and faces cannot be None.");
            return Ref();
        }
        Ref vertex_array;
        BufferView vertex_view;
        if (convert_vertices(values[0], vertex_array, vertex_view) < 0) return Ref();
        Ref flat_faces = convert_faces(values[1], vertex_view.shape(0));
        if (!flat_faces) return Ref();
        vertex_view.release();
        // The class's own constructor, with its checks, builds the mesh.
        return Ref::steal(PyObject_CallFunctionObjArgs(cls, vertex_array.get(), flat_faces.get(), nullptr));
    });
}

template <auto F>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr const char kFromFacesDoc[] =
    COLMESH_SIGNATURE("from_faces($type, vertices, faces)")
    "Builds a TriMesh from vertices and faces as mesh libraries keep them.\n"
    "\n"
    ":param vertices: (n, 3) vertex positions, any array-like of numbers\n"
    ":type vertices: Array[float]\n"
    ":param faces: (m, 3) vertex indices of the triangles, or the same flat,\n"
    "    of any integer dtype\n"
    ":type faces: Array[int]\n"
    ":return: a new mesh of this class\n"
    ":rtype: TriMesh";


// "<colmesh.TriMesh: 3674 triangles, 1889 vertices, bounds (min_x, max_x,
// min_y, max_y, min_z, max_z)>", the bounds as the bounds property gives them.
PyObject* trimesh_repr(PyObject* self) {
    return guard("colmesh.TriMesh.__repr__", [&]() -> PyObject* {
        Ref box = Ref::steal(trimesh_get_bounds(self, nullptr));
        if (!box) return nullptr;
        Ref bounds = Ref::steal(PyObject_GetAttrString(box.get(), "bounds"));
        if (!bounds) return nullptr;
        const colmesh::MeshData& mesh = as_trimesh(self)->mesh;
        const unsigned long triangles = mesh_triangle_count(mesh);
        const unsigned long vertices = mesh.vertices.count;
        return PyUnicode_FromFormat("<%s: %lu triangle%s, %lu vert%s, bounds %R>", Py_TYPE(self)->tp_name, triangles,
                                    triangles == 1 ? "" : "s", vertices, vertices == 1 ? "ex" : "ices", bounds.get());
    });
}

PyMethodDef trimesh_methods[] = {
    {"transform", trimesh_transform, METH_O,
     COLMESH_SIGNATURE("transform($self, matrix, /)")
     "Transform triangle mesh in-place with given matrix.\n        \n        :param matrix: 4 x 4 transformation "
     "matrix\n        :type matrix: Array[float]\n        "},
    {"clone", trimesh_clone, METH_NOARGS,
     COLMESH_SIGNATURE("clone($self, /)")
     "clones the trimesh.\n        \n        :return: trimesh clone\n        :rtype: Trimesh\n        "},
    {"triangle", trimesh_triangle, METH_O,
     COLMESH_SIGNATURE("triangle($self, idx, /)")
     "returns vertices of the triangle with specified index\n\n        :param idx: triangle index\n        :type "
     "idx: int\n        :return: vertices of triangle with specified index\n        :rtype: Tuple[Tuple[float, "
     "float, float]]\n        "},
    {"decimate", trimesh_decimate, METH_O, trimesh_decimate_doc},
    {"_id", trimesh_id, METH_NOARGS, COLMESH_SIGNATURE("_id($self, /)")},
    {"from_faces", as_cfunction<trimesh_from_faces>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kFromFacesDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef trimesh_getset[] = {
    {"aabb_set", trimesh_get_aabb_set, nullptr,
     "Gets an AABBSet containing the AABBs of the triangles in trimesh\n\n        :return: AABBSet of Trimesh\n"
     "        :rtype: AABBSet\n        ",
     nullptr},
    {"bounds", trimesh_get_bounds, nullptr,
     "Gets an AABB bounding the trimesh\n\n        :return: bounding box of Trimesh\n        :rtype: AABB\n        ",
     nullptr},
    {"triangle_count", trimesh_get_triangle_count, nullptr,
     "Returns the number of triangles in the TriMesh.\n        \n        :return: the number of triangles in the "
     "TriMesh\n        :rtype: int\n        ",
     nullptr},
    {"vertices", trimesh_get_vertices, nullptr,
     "The untransformed vertices, a read-only (n, 3) float32 array that keeps the mesh alive.", nullptr},
    {"indices", trimesh_get_indices, nullptr, "The flat triangle indices, a read-only int32 array.", nullptr},
    {"faces", trimesh_get_faces, nullptr, "The triangles' vertex indices, a read-only (m, 3) int32 array.",
     nullptr},
    {"matrix", trimesh_get_matrix, nullptr, "The current transform, a read-only 4 x 4 float32 copy.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef trimesh_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(TriMeshObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char kClassDoc[] =
    COLMESH_SIGNATURE("TriMesh(vertices, indices, flag=None)")
    "Represents a triangle mesh\n    \n    :param vertices: array of 3D vertices\n    :type vertices: "
    "Array[float]\n    :param indices: array of indices\n    :type indices: Array[int]\n    ";

PyType_Slot trimesh_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(trimesh_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(trimesh_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(trimesh_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(trimesh_clear)},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_repr, reinterpret_cast<void*>(trimesh_repr)},
    {Py_tp_methods, trimesh_methods},
    {Py_tp_getset, trimesh_getset},
    {Py_tp_members, trimesh_members},
    {0, nullptr},
};

}  // namespace

colmesh::MeshData* trimesh_record(PyObject* obj) noexcept { return &as_trimesh(obj)->mesh; }

namespace {

// The answer of trimesh_own_id is a function of the class's dict, and the
// class's version tag changes with every change of it (from 3.11 on tags
// are never handed out twice; 0 is none): the answer is kept with the tag
// it was found under (and the class) and given again while both stay.
#if PY_VERSION_HEX >= 0x030B0000
PyTypeObject* own_id_type = nullptr;
unsigned int own_id_version = 0;
bool own_id_answer = false;
#endif

bool own_id_lookup(PyTypeObject* type) {
    PyObject* found = PyDict_GetItemWithError(type->tp_dict, names().id);
    if (found == nullptr) {
        PyErr_Clear();
        return false;
    }
    return Py_IS_TYPE(found, &PyMethodDescr_Type) &&
           reinterpret_cast<PyMethodDescrObject*>(found)->d_method->ml_meth == trimesh_id;
}

}  // namespace

bool trimesh_own_id(PyObject* obj) noexcept {
    PyTypeObject* type = trimesh_type();
    if (type == nullptr || Py_TYPE(obj) != type || type->tp_getattro != PyObject_GenericGetAttr) return false;
#if PY_VERSION_HEX >= 0x030B0000
    const unsigned int version = class_version_tag(type);
    if (version != 0 && version == own_id_version && type == own_id_type) return own_id_answer;
    const bool answer = own_id_lookup(type);
    own_id_type = type;
    own_id_version = class_version_tag_assigned(type);
    own_id_answer = answer;
    return answer;
#else
    return own_id_lookup(type);
#endif
}

Ref trimesh_new_at_pose(PyObject* vertices, PyObject* indices, const CREAL m[16]) noexcept {
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(trimesh_type()), Py_None,
                                                         Py_None, construction_marker(), nullptr));
    if (!result) return Ref();
    try {
        if (build_mesh(as_trimesh(result.get()), vertices, indices, m) < 0) return Ref();
    } catch (...) {
        set_error_from_current_exception();
        return Ref();
    }
    return result;
}

void trimesh_observe(PyObject* obj) {
    TriMeshObject* mesh = as_trimesh(obj);
    if (PyObject_TypeCheck(mesh->aabb_set, aabbset_type()))
        aabbset_observe(mesh->aabb_set);
    else
        update_mesh_data(mesh->mesh);
}

PyType_Spec trimesh_type_spec = {
    "colmesh.TriMesh",
    static_cast<int>(sizeof(TriMeshObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    trimesh_slots,
};

}  // namespace colmesh::binding
