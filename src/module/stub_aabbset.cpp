// Placeholder for the AABBSet class until its unit lands: a type with the
// real constructor signature that only records the count.
#include <cstddef>
#include <cstdint>

#include "module.h"

namespace colmesh::binding {
namespace {

struct StubAabbSetObject {
    PyObject_HEAD
    PyObject* weakrefs;
    std::int32_t count;
};

const char* const kParams[] = {"count", "flag"};
// Only count is required; flag may be left out.
constexpr Signature kSignature = make_signature("__cinit__", kParams, 1);

PyObject* stub_aabbset_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guard("colmesh.AABBSet.__cinit__", [&]() -> PyObject* {
        // Py_None is the default that stays in the second slot when flag is omitted. The slot
        // takes part in binding, but its value is not read afterwards.
        PyObject* values[2] = {nullptr, Py_None};
        if (parse_arguments(kSignature, args, kwds, values) < 0) return nullptr;
        std::int32_t count;
        // The conversion comes before tp_alloc, so a count that does not convert fails without an
        // object to release.
        if (to_int32(values[0], &count) < 0) return nullptr;
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        // The weak reference field needs no assignment, because tp_alloc hands back zeroed memory.
        reinterpret_cast<StubAabbSetObject*>(self)->count = count;
        return self;
    });
}

void stub_aabbset_dealloc(PyObject* self) {
    // This test and call must precede instance_free, as the list of weak references starts inside
    // the object being freed.
    if (reinterpret_cast<StubAabbSetObject*>(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    instance_free(self);
}

// PyType_FromSpec looks for this exact name and copies the offset into the type; without it
// instances could not be weakly referenced.
PyMemberDef aabbset_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(StubAabbSetObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot aabbset_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stub_aabbset_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stub_aabbset_dealloc)},
    {Py_tp_members, aabbset_members},
    {0, nullptr},
};

}  // namespace

PyType_Spec aabbset_type_spec = {
    "colmesh.AABBSet",
    static_cast<int>(sizeof(StubAabbSetObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    aabbset_slots,
};

}  // namespace colmesh::binding
