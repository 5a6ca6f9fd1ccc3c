// The TriMesh class: a core mesh built from NumPy arrays, its absolute pose,
// its triangle boxes shared with an AABBSet, clones and triangle access.
#include "trimesh.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aabbset.h"
#include "batch.h"
#include "module.h"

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

int build_mesh(TriMeshObject* self, PyObject* vertices, PyObject* indices) {
    if (vertices == Py_None || indices == Py_None) {
        PyErr_SetString(PyExc_ValueError, "vertices and indices cannot be None.");
        return -1;
    }
    // The arrays are only read and copied, so read-only input is fine.
    Ref vertex_array = numpy_array(vertices, "float32");
    if (!vertex_array) return -1;
    BufferView vertex_view;
    if (vertex_view.acquire(vertex_array.get(), ElementType::Float32, 2, false) < 0) return -1;
    if (vertex_view.shape(1) != 3) {
        PyErr_SetString(PyExc_ValueError, "vertices must have shape (n, 3)");
        return -1;
    }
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
        const int direct = matrix4_from_ndarray(matrix, m);
        if (direct < 0) return nullptr;
        if (direct == 1) {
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

PyMethodDef trimesh_methods[] = {
    {"transform", trimesh_transform, METH_O,
     "Transform triangle mesh in-place with given matrix.\n        \n        :param matrix: 4 x 4 transformation "
     "matrix\n        :type matrix: Array[float]\n        "},
    {"clone", trimesh_clone, METH_NOARGS,
     "clones the trimesh.\n        \n        :return: trimesh clone\n        :rtype: Trimesh\n        "},
    {"triangle", trimesh_triangle, METH_O,
     "returns vertices of the triangle with specified index\n\n        :param idx: triangle index\n        :type "
     "idx: int\n        :return: vertices of triangle with specified index\n        :rtype: Tuple[Tuple[float, "
     "float, float]]\n        "},
    {"decimate", trimesh_decimate, METH_O, trimesh_decimate_doc},
    {"_id", trimesh_id, METH_NOARGS, nullptr},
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
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef trimesh_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(TriMeshObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char kClassDoc[] =
    "Represents a triangle mesh\n    \n    :param vertices: array of 3D vertices\n    :type vertices: "
    "Array[float]\n    :param indices: array of indices\n    :type indices: Array[int]\n    ";

PyType_Slot trimesh_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(trimesh_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(trimesh_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(trimesh_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(trimesh_clear)},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_methods, trimesh_methods},
    {Py_tp_getset, trimesh_getset},
    {Py_tp_members, trimesh_members},
    {0, nullptr},
};

}  // namespace

colmesh::MeshData* trimesh_record(PyObject* obj) noexcept { return &as_trimesh(obj)->mesh; }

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
