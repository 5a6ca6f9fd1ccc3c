// Opt-in pickling. The classes refuse to be pickled or copied; after
// enable_pickling() the process's copyreg table holds a reducer for each of
// TriMesh, AABBSet, AABB and Contact, which pickle, copy and the process
// pools consult before the refusing hooks. What travels is the objects'
// data as NumPy arrays (out of band under protocol 5 when the pickler takes
// buffers); the reconstructors are module-level callables, so a process
// that only unpickles needs no call of its own, and they accept exactly the
// arrays the reducers make, checked as the constructors check them.
#include <cstddef>
#include <cstring>

#include "module.h"
#include "trimesh.h"

namespace colmesh::binding {
namespace {

template <auto F>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

Ref call_method(PyObject* obj, const char* name, PyObject* arg) {
    Ref method = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!method) return Ref();
    return Ref::steal(PyObject_CallOneArg(method.get(), arg));
}

// ---------------------------------------------------------------------------
// Reconstructors.

const char* const kTriMeshParams[] = {"vertices", "indices", "matrix"};
constexpr Signature kTriMeshSignature = make_signature("_rebuild_trimesh", kTriMeshParams, 3);

// A float32 (n, 3) vertex array, an int32 flat index array and a float32
// (4, 4) matrix: a mesh built from the first two at exactly the pose of the
// third (without the change test of transform, which could leave a matrix
// close to the identity unapplied).
PyObject* rebuild_trimesh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh._rebuild_trimesh", [&]() -> Ref {
        PyObject* values[3] = {nullptr, nullptr, nullptr};
        if (parse_arguments(kTriMeshSignature, args, nargs, kwnames, values) < 0) return Ref();
        BufferView vertices;
        if (vertices.acquire(values[0], ElementType::Float32, 2, false) < 0) return Ref();
        if (vertices.shape(1) != 3) {
            PyErr_SetString(PyExc_ValueError, "vertices must have shape (n, 3)");
            return Ref();
        }
        BufferView indices;
        if (indices.acquire(values[1], ElementType::Int32, 1, false) < 0) return Ref();
        BufferView matrix;
        if (matrix.acquire(values[2], ElementType::Float32, 2, false) < 0) return Ref();
        if (matrix.shape(0) != 4 || matrix.shape(1) != 4) {
            PyErr_SetString(PyExc_ValueError, "Transformation _matrix should have dimension (4, 4)");
            return Ref();
        }
        CREAL m[16];
        std::memcpy(m, matrix.data(), sizeof m);
        vertices.release();
        indices.release();
        matrix.release();
        return trimesh_new_at_pose(values[0], values[1], m);
    });
}

const char* const kAABBSetParams[] = {"boxes"};
constexpr Signature kAABBSetSignature = make_signature("_rebuild_aabbset", kAABBSetParams, 1);

// A float32 (n, 6) box array: a set of those boxes.
PyObject* rebuild_aabbset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh._rebuild_aabbset", [&]() -> Ref {
        PyObject* values[1] = {nullptr};
        if (parse_arguments(kAABBSetSignature, args, nargs, kwnames, values) < 0) return Ref();
        BufferView boxes;
        if (boxes.acquire(values[0], ElementType::Float32, 2, false) < 0) return Ref();
        if (boxes.shape(1) != 6) {
            PyErr_Format(PyExc_ValueError, "boxes must have shape (n, 6), got (%zd, %zd)", boxes.shape(0),
                         boxes.shape(1));
            return Ref();
        }
        boxes.release();
        return call_method(reinterpret_cast<PyObject*>(aabbset_type()), "from_boxes", values[0]);
    });
}

// ---------------------------------------------------------------------------
// Reducers: obj -> (reconstructor, arguments[, state]).

Ref reduction(PyObject* reconstructor, Ref arguments, PyObject* state = nullptr) {
    if (!arguments) return Ref();
    if (state != nullptr) return Ref::steal(PyTuple_Pack(3, reconstructor, arguments.get(), state));
    return Ref::steal(PyTuple_Pack(2, reconstructor, arguments.get()));
}

// The attributes named, in order, as a tuple.
template <std::size_t N>
Ref attributes(PyObject* obj, const char* const (&names)[N]) {
    Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
    if (!result) return Ref();
    for (std::size_t k = 0; k < N; ++k) {
        PyObject* value = PyObject_GetAttrString(obj, names[k]);
        if (value == nullptr) return Ref();
        PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(k), value);
    }
    return result;
}

const char* const kTriMeshFields[] = {"vertices", "indices", "matrix"};
const char* const kAABBSetFields[] = {"boxes"};
const char* const kContactFields[] = {"point", "normal", "depth", "feature1", "feature2"};

// Untransformed vertices and indices (windows onto the mesh's memory, so a
// pickler that takes buffers out of band copies nothing) and the matrix.
PyObject* reduce_trimesh(PyObject*, PyObject* obj) {
    return guard("colmesh._reduce_trimesh", [&]() -> Ref {
        Ref reconstructor = module_global("_rebuild_trimesh");
        if (!reconstructor) return Ref();
        return reduction(reconstructor.get(), attributes(obj, kTriMeshFields));
    });
}

// A mesh's own set travels as a standalone set with the same boxes; the
// bound is recomputed from them, which gives the bound the set holds.
PyObject* reduce_aabbset(PyObject*, PyObject* obj) {
    return guard("colmesh._reduce_aabbset", [&]() -> Ref {
        Ref reconstructor = module_global("_rebuild_aabbset");
        if (!reconstructor) return Ref();
        return reduction(reconstructor.get(), attributes(obj, kAABBSetFields));
    });
}

// The six values (a view's current ones); the box unpickles standalone.
PyObject* reduce_aabb(PyObject*, PyObject* obj) {
    return guard("colmesh._reduce_aabb", [&]() -> Ref {
        Ref bounds = Ref::steal(PyObject_GetAttrString(obj, "bounds"));
        if (!bounds) return Ref();
        return reduction(reinterpret_cast<PyObject*>(aabb_type()), Ref::steal(PySequence_Tuple(bounds.get())));
    });
}

// The five fields through the constructor; any other instance attributes
// follow as state.
PyObject* reduce_contact(PyObject*, PyObject* obj) {
    return guard("colmesh._reduce_contact", [&]() -> Ref {
        Ref fields = attributes(obj, kContactFields);
        if (!fields) return Ref();
        Ref extra = Ref::steal(PyDict_New());
        if (!extra) return Ref();
        Ref own = Ref::steal(PyObject_GetAttrString(obj, "__dict__"));
        if (!own || PyDict_Update(extra.get(), own.get()) < 0) return Ref();
        for (const char* name : kContactFields) {
            Ref key = Ref::steal(PyUnicode_FromString(name));
            if (!key) return Ref();
            const int present = PyDict_Contains(extra.get(), key.get());
            if (present < 0 || (present == 1 && PyDict_DelItem(extra.get(), key.get()) < 0)) return Ref();
        }
        return reduction(reinterpret_cast<PyObject*>(Py_TYPE(obj)), fields,
                         PyDict_GET_SIZE(extra.get()) > 0 ? extra.get() : nullptr);
    });
}

PyMethodDef reducer_defs[] = {
    {"_reduce_trimesh", reduce_trimesh, METH_O, nullptr},
    {"_reduce_aabbset", reduce_aabbset, METH_O, nullptr},
    {"_reduce_aabb", reduce_aabb, METH_O, nullptr},
    {"_reduce_contact", reduce_contact, METH_O, nullptr},
};

// ---------------------------------------------------------------------------
// enable_pickling()

// The reducers, made once; registering the same objects again changes
// nothing, which makes the call idempotent.
PyObject* reducers[4] = {};

PyObject* enable_pickling(PyObject*, PyObject*) {
    return guard("colmesh.enable_pickling", [&]() -> PyObject* {
        Ref contact = module_global("Contact");
        if (!contact) return nullptr;
        PyObject* classes[4] = {reinterpret_cast<PyObject*>(trimesh_type()),
                                reinterpret_cast<PyObject*>(aabbset_type()),
                                reinterpret_cast<PyObject*>(aabb_type()), contact.get()};
        Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
        if (!copyreg) return nullptr;
        Ref pickle = Ref::steal(PyObject_GetAttrString(copyreg.get(), "pickle"));
        if (!pickle) return nullptr;
        Ref module_name = Ref::steal(PyUnicode_FromString("colmesh"));
        if (!module_name) return nullptr;
        for (int k = 0; k < 4; ++k) {
            if (reducers[k] == nullptr) {
                reducers[k] = PyCFunction_NewEx(&reducer_defs[k], nullptr, module_name.get());
                if (reducers[k] == nullptr) return nullptr;
            }
            if (classes[k] == nullptr) {
                PyErr_SetString(PyExc_SystemError, "colmesh is not ready");
                return nullptr;
            }
            Ref done = Ref::steal(PyObject_CallFunctionObjArgs(pickle.get(), classes[k], reducers[k], nullptr));
            if (!done) return nullptr;
        }
        Py_RETURN_NONE;
    });
}

}  // namespace

PyMethodDef pickling_functions[] = {
    {"enable_pickling", enable_pickling, METH_NOARGS,
     COLMESH_SIGNATURE("enable_pickling()")
     "Lets TriMesh, AABBSet, AABB and Contact objects be pickled and copied\n"
     "with copy.copy and copy.deepcopy from now on in this process (by\n"
     "registering reducers with copyreg); calling it again changes nothing.\n"
     "\n"
     "A TriMesh travels as its untransformed vertices, indices and current\n"
     "matrix and unpickles at the same pose; an AABBSet as its boxes (a\n"
     "mesh's set unpickles standalone); an AABB as its six values (a view\n"
     "unpickles standalone); a Contact as its fields. Processes that only\n"
     "unpickle need not call it. Instances of subclasses are still refused."},
    {"_rebuild_trimesh", as_cfunction<rebuild_trimesh>(), METH_FASTCALL | METH_KEYWORDS,
     COLMESH_SIGNATURE("_rebuild_trimesh(vertices, indices, matrix)") "Rebuilds a pickled TriMesh."},
    {"_rebuild_aabbset", as_cfunction<rebuild_aabbset>(), METH_FASTCALL | METH_KEYWORDS,
     COLMESH_SIGNATURE("_rebuild_aabbset(boxes)") "Rebuilds a pickled AABBSet."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace colmesh::binding
