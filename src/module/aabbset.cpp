// The AABBSet class: a fixed number of boxes in one embedded BoxSet record,
// item access through linked AABB views, the stored global bound and the
// pairwise overlap search between two sets.
#include "aabbset.h"

#include <cstddef>
#include <cstdint>

#include "aabb.h"
#include "module.h"

namespace colmesh::binding {

struct AABBSetObject {
    PyObject_HEAD
    PyObject* weakrefs;
    // Owned by the instance, whatever its storage_elsewhere flag says.
    colmesh::BoxSet record;
    // Live AABB views of the record's boxes; also names the mesh that
    // handed its boxes to this set, while it lives.
    ViewList views;
};

namespace {

using colmesh::aabb3f;
using colmesh::BoxSet;

AABBSetObject* as_set(PyObject* self) { return reinterpret_cast<AABBSetObject*>(self); }

constexpr const char kRangeMessage[] = "AABBSet index out of range";

constexpr const char kClassDoc[] =
    COLMESH_SIGNATURE("AABBSet(count, flag=None)")
    "Represents a collection of axis-aligned bounding boxes (AABBs)\n"
    "\n"
    "    :param count: number of bounding box\n"
    "    :type count: int";

constexpr const char kGlobalBoundsDoc[] =
    "Gets the AABB for the entire collection\n"
    "\n"
    "        :return: bounding box of AABBSet\n"
    "        :rtype: AABB";

constexpr const char kFindIntersectionsDoc[] =
    COLMESH_SIGNATURE("find_intersections($self, aabb_set, /)")
    "Finds all intersections between this AABBs of this \n"
    "        AABBSet and those of another.\n"
    "\n"
    "        :param aabb_set: the other AABBSet\n"
    "        :type aabb_set: AABBSet\n"
    "        :return: A list of intersecting index pairs\n"
    "        :rtype: List[Tuple[int]]";

// ---------------------------------------------------------------------------
// Construction and teardown.

const char* const kParams[] = {"count", "flag"};
constexpr Signature kSignature = make_signature("__cinit__", kParams, 1);

PyObject* aabbset_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guard("colmesh.AABBSet.__cinit__", [&]() -> Ref {
        PyObject* values[2] = {nullptr, Py_None};
        if (parse_arguments(kSignature, args, kwds, values) < 0) return Ref();
        std::int32_t count;
        if (to_int32(values[0], &count) < 0) return Ref();
        // The marker asks for an empty record that the creator fills in.
        const bool unallocated = construction_marker() != nullptr && values[1] == construction_marker();
        if (!unallocated && count < 0) {
            PyErr_SetString(PyExc_ValueError, "AABBSet count must not be negative");
            return Ref();
        }
        // tp_alloc zeroes the record, so it is releasable from here on,
        // also when an allocation below throws.
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        if (!self || unallocated) return self;
        BoxSet& record = as_set(self.get())->record;
        colmesh::boxset_alloc(record, static_cast<CUINT32>(count));
        // Boxes start empty. Sorting the large sets now gives their keys a
        // meaning before the first assignment, so the sweep never reads
        // keys that describe no box.
        if (record.count >= colmesh::BOXSET_SORT_THRESHOLD) colmesh::boxset_sort(record);
        return self;
    });
}

void aabbset_dealloc(PyObject* self) {
    AABBSetObject* set = as_set(self);
    if (set->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    aabb_detach_views(set->views);
    // A set outlives its mesh only after the mesh let go (aabbset_detach_mesh).
    set->views.owner = nullptr;
    set->record.storage_elsewhere = 0;
    colmesh::boxset_release(set->record);
    instance_free(self);
}

// ---------------------------------------------------------------------------
// Length, item access, iteration.

Py_ssize_t aabbset_length(PyObject* self) { return static_cast<Py_ssize_t>(as_set(self)->record.count); }

PyObject* aabbset_getitem(PyObject* self, PyObject* key) {
    return guard("colmesh.AABBSet.__getitem__", [&]() -> Ref {
        AABBSetObject* set = as_set(self);
        Py_ssize_t index;
        if (to_index(key, static_cast<Py_ssize_t>(set->record.count), kRangeMessage, &index) < 0) return Ref();
        boxes_observe(set->views);
        return aabb_new_view(set->record, static_cast<CUINT32>(index), set->views);
    });
}

// Integer item access, used by iteration: it ends at the first index out
// of range.
PyObject* aabbset_sq_item(PyObject* self, Py_ssize_t index) {
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return aabbset_getitem(self, key.get());
}

PyObject* call_id(PyObject* obj) {
    static PyObject* name = nullptr;
    if (name == nullptr) name = PyUnicode_InternFromString("_id");
    if (name == nullptr) return nullptr;
    return PyObject_CallMethodNoArgs(obj, name);
}

// 1 when `value` is an AABB that reports this set's _id(), 0 otherwise.
// The two ids are compared as Python objects; nothing is dereferenced.
int is_view_of(PyObject* self, PyObject* value) {
    PyTypeObject* type = aabb_type();
    if (type == nullptr || !PyObject_TypeCheck(value, type)) return 0;
    Ref theirs = Ref::steal(call_id(value));
    if (!theirs) return -1;
    Ref ours = Ref::steal(call_id(self));
    if (!ours) return -1;
    return PyObject_RichCompareBool(theirs.get(), ours.get(), Py_EQ);
}

int aabbset_setitem(PyObject* self, PyObject* key, PyObject* value) {
    return guard("colmesh.AABBSet.__setitem__", [&]() -> int {
        if (value == nullptr) return raise_subscript_deletion(self);
        AABBSetObject* set = as_set(self);
        Py_ssize_t index;
        if (to_index(key, static_cast<Py_ssize_t>(set->record.count), kRangeMessage, &index) < 0) return -1;
        const int same = is_view_of(self, value);
        if (same < 0) return -1;
        if (same == 1) return 0;
        // Each field is stored as soon as it is converted: a failing value
        // leaves the earlier fields changed and the set not refreshed. The
        // mesh showing its boxes here learns of the write first, so it reads
        // the boxes as written even when the write stops half-way.
        boxes_before_write(set->views);
        for (int j = 0; j < 6; ++j) {
            Ref position = Ref::steal(PyLong_FromLong(j));
            if (!position) return -1;
            Ref item = Ref::steal(PyObject_GetItem(value, position.get()));
            if (!item) return -1;
            float converted;
            if (to_creal(item.get(), &converted) < 0) return -1;
            set->record.boxes[index].*kBoxFields[j] = converted;
        }
        colmesh::boxset_refresh(set->record);
        return 0;
    });
}

// ---------------------------------------------------------------------------
// global_bounds, find_intersections, _id.

PyObject* aabbset_global_bounds(PyObject* self, void*) {
    return guard("colmesh.AABBSet.global_bounds.__get__",
                 [&]() -> Ref {
                     boxes_observe(as_set(self)->views);
                     return aabb_new_standalone(as_set(self)->record.global_bound);
                 });
}

// "<colmesh.AABBSet: 3 boxes, bounds (min_x, max_x, ...)>" with the stored
// global bound, as global_bounds gives it.
PyObject* aabbset_repr(PyObject* self) {
    return guard("colmesh.AABBSet.__repr__", [&]() -> PyObject* {
        Ref box = Ref::steal(aabbset_global_bounds(self, nullptr));
        if (!box) return nullptr;
        Ref bounds = Ref::steal(PyObject_GetAttrString(box.get(), "bounds"));
        if (!bounds) return nullptr;
        const unsigned long count = as_set(self)->record.count;
        return PyUnicode_FromFormat("<%s: %lu box%s, bounds %R>", Py_TYPE(self)->tp_name, count,
                                    count == 1 ? "" : "es", bounds.get());
    });
}

PyObject* aabbset_find_intersections(PyObject* self, PyObject* other) {
    return guard("colmesh.AABBSet.find_intersections", [&]() -> Ref {
        if (require_instance(other, aabbset_type(), "aabb_set") < 0) return Ref();
        // The other record is taken from the verified instance itself.
        boxes_observe(as_set(self)->views);
        boxes_observe(as_set(other)->views);
        const BoxSet& ours = as_set(self)->record;
        const BoxSet& theirs = as_set(other)->record;
        colmesh::ScopedDynArray<colmesh::IndexPair> pairs(colmesh::DYNARRAY_DEFAULT_CAPACITY);
        colmesh::boxset_pairs(ours, theirs, pairs.a);
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.a.count)));
        if (!list) return list;
        for (CUINT32 i = 0; i < pairs.a.count; ++i) {
            const colmesh::IndexPair pair = pairs.a.items[i];
            Ref first = Ref::steal(PyLong_FromUnsignedLong(pair.first));
            if (!first) return Ref();
            Ref second = Ref::steal(PyLong_FromUnsignedLong(pair.second));
            if (!second) return Ref();
            PyObject* tuple = PyTuple_Pack(2, first.get(), second.get());
            if (tuple == nullptr) return Ref();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple);
        }
        return list;
    });
}

PyObject* aabbset_id(PyObject* self, PyObject*) {
    return guard("colmesh.AABBSet._id", [&]() -> PyObject* { return PyLong_FromVoidPtr(&as_set(self)->record); });
}

// ---------------------------------------------------------------------------
// Type description.

template <auto F>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef aabbset_methods[] = {
    {"find_intersections", as_cfunction<aabbset_find_intersections>(), METH_O, kFindIntersectionsDoc},
    {"_id", as_cfunction<aabbset_id>(), METH_NOARGS, COLMESH_SIGNATURE("_id($self, /)")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef aabbset_getset[] = {
    {"global_bounds", aabbset_global_bounds, nullptr, kGlobalBoundsDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef aabbset_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(AABBSetObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot aabbset_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(aabbset_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(aabbset_dealloc)},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_repr, reinterpret_cast<void*>(aabbset_repr)},
    {Py_tp_methods, aabbset_methods},
    {Py_tp_getset, aabbset_getset},
    {Py_tp_members, aabbset_members},
    {Py_mp_length, reinterpret_cast<void*>(aabbset_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(aabbset_getitem)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(aabbset_setitem)},
    {Py_sq_length, reinterpret_cast<void*>(aabbset_length)},
    {Py_sq_item, reinterpret_cast<void*>(aabbset_sq_item)},
    {0, nullptr},
};

}  // namespace

PyType_Spec aabbset_type_spec = {
    "colmesh.AABBSet",
    static_cast<int>(sizeof(AABBSetObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    aabbset_slots,
};

Ref aabbset_new_unallocated() noexcept {
    PyTypeObject* type = aabbset_type();
    PyObject* marker = construction_marker();
    if (type == nullptr || marker == nullptr) {
        PyErr_SetString(PyExc_SystemError, "colmesh.AABBSet is not ready");
        return Ref();
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return zero;
    return Ref::steal(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(type), zero.get(), marker, nullptr));
}

colmesh::BoxSet* aabbset_record(PyObject* obj) noexcept { return &as_set(obj)->record; }

void aabbset_attach_mesh(PyObject* obj, colmesh::MeshData* mesh) noexcept {
    AABBSetObject* set = as_set(obj);
    set->views.owner = mesh;
    mesh->bound_mirror = &set->record.global_bound;
}

void aabbset_detach_mesh(PyObject* obj) noexcept {
    AABBSetObject* set = as_set(obj);
    if (set->views.owner != nullptr) set->views.owner->bound_mirror = nullptr;
    set->views.owner = nullptr;
}

void aabbset_observe(PyObject* obj) { boxes_observe(as_set(obj)->views); }

}  // namespace colmesh::binding
