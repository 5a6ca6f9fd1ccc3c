// Placeholder for the AABB class until its unit lands: a type with the
// real constructor signature that only stores the six values.
#include <cstddef>

#include "module.h"

namespace colmesh::binding {
namespace {

// PyObject_HEAD has to stay first, since CPython's PyObject pointer is cast straight to this
// struct. tp_alloc zero-fills the object, so weakrefs starts out null.
struct StubAabbObject {
    PyObject_HEAD
    PyObject* weakrefs;
    // Slots follow kParams, minimum and maximum paired by axis: box[2] is min_y and box[3] is
    // max_y.
    float box[6];
};

const char* const kParams[] = {"min_x", "max_x", "min_y", "max_y", "min_z", "max_z"};
// The 6 is the number of required parameters, here the full list, so values below needs no
// defaults.
constexpr Signature kSignature = make_signature("__cinit__", kParams, 6);

PyObject* stub_aabb_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guard("colmesh.AABB.__cinit__", [&]() -> PyObject* {
        PyObject* values[6];
        if (parse_arguments(kSignature, args, kwds, values) < 0) return nullptr;
        // Converting into a local array first means a bad argument returns before an object
        // exists, with nothing to undo.
        float box[6];
        for (int i = 0; i < 6; ++i) {
            if (to_creal(values[i], &box[i]) < 0) return nullptr;
        }
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        auto* obj = reinterpret_cast<StubAabbObject*>(self);
        for (int i = 0; i < 6; ++i) obj->box[i] = box[i];
        return self;
    });
}

void stub_aabb_dealloc(PyObject* self) {
    // Weak references are cleared while the object's memory is still there; freeing first would
    // leave them pointing at a dead object.
    if (reinterpret_cast<StubAabbObject*>(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    instance_free(self);
}

// A type built from a spec learns the place of its weak reference list from this specially named
// member.
PyMemberDef aabb_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(StubAabbObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot aabb_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stub_aabb_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stub_aabb_dealloc)},
    {Py_tp_members, aabb_members},
    {0, nullptr},
};

}  // namespace

PyType_Spec aabb_type_spec = {
    "colmesh.AABB",
    static_cast<int>(sizeof(StubAabbObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    aabb_slots,
};

}  // namespace colmesh::binding
