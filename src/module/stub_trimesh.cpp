// Placeholder for the TriMesh class until its unit lands: a garbage-
// collected type with the real constructor signature that keeps nothing
// but an object reference (None).
#include <cstddef>

#include "module.h"

namespace colmesh::binding {
namespace {

struct StubTriMeshObject {
    PyObject_HEAD
    PyObject* weakrefs;
    // An owned reference: None after construction, null once stub_trimesh_clear has run.
    PyObject* aabb_set;
};

const char* const kParams[] = {"vertices", "indices", "flag"};
constexpr Signature kSignature = make_signature("__cinit__", kParams, 2);

PyObject* stub_trimesh_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guard("colmesh.TriMesh.__cinit__", [&]() -> PyObject* {
        // vertices and indices must be present, but they are not inspected or kept.
        PyObject* values[3] = {nullptr, nullptr, Py_None};
        if (parse_arguments(kSignature, args, kwds, values) < 0) return nullptr;
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        // The field needs a reference of its own, because stub_trimesh_clear releases one.
        Py_INCREF(Py_None);
        reinterpret_cast<StubTriMeshObject*>(self)->aabb_set = Py_None;
        return self;
    });
}

// Each instance of a heap type holds a reference to its type, so the type is visited too;
// otherwise a cycle through the class could not be found. Py_VISIT skips a null aabb_set, which
// covers an object that is still being built.
int stub_trimesh_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<StubTriMeshObject*>(self)->aabb_set);
    return 0;
}

int stub_trimesh_clear(PyObject* self) {
    // Py_CLEAR nulls the field before releasing the object, so a second run, first by the
    // collector and then by dealloc, does nothing.
    Py_CLEAR(reinterpret_cast<StubTriMeshObject*>(self)->aabb_set);
    return 0;
}

void stub_trimesh_dealloc(PyObject* self) {
    // Untracking comes first so that the collector cannot traverse the object while its fields are
    // being torn down.
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<StubTriMeshObject*>(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    stub_trimesh_clear(self);
    instance_free(self);
}

PyMemberDef trimesh_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(StubTriMeshObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot trimesh_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stub_trimesh_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stub_trimesh_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stub_trimesh_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stub_trimesh_clear)},
    {Py_tp_members, trimesh_members},
    {0, nullptr},
};

}  // namespace

// Py_TPFLAGS_HAVE_GC goes together with the traverse and clear slots and with the untracking in
// dealloc; these have to change as a set.
PyType_Spec trimesh_type_spec = {
    "colmesh.TriMesh",
    static_cast<int>(sizeof(StubTriMeshObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    trimesh_slots,
};

}  // namespace colmesh::binding
