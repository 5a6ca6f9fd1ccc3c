// The AABB class: one axis-aligned box, standalone or a write-through view
// of one box of an AABBSet. A view refreshes itself from its slot before
// every read and writes back (re-bounding or re-sorting the set) after
// every change.
#include "aabb.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "module.h"

namespace colmesh::binding {
namespace {

using colmesh::aabb3f;

// The cast is unchecked, so the argument must already be an AABB or a subclass instance. That
// holds for the self of a slot or method and for objects allocated here; an `other` argument is
// never cast and is read through its bounds attribute instead.
AABBObject* as_aabb(PyObject* self) { return reinterpret_cast<AABBObject*>(self); }

// ---------------------------------------------------------------------------
// Docstrings.

constexpr const char kClassDoc[] =
    COLMESH_SIGNATURE("AABB(min_x, max_x, min_y, max_y, min_z, max_z)")
    "Represents an axis-aligned bounding boxes (AABB). If the AABB is returned by\n"
    "    an AABBSet, the AABB still \"belongs to\" to that AABBSet, so modifying it will \n"
    "    alter the AABBSet; make a copy of it if you wish to modify it seperately.\n"
    "\n"
    "    :param min_x: minimum of x axis\n"
    "    :type min_x: float\n"
    "    :param max_x: maximum of x axis\n"
    "    :type max_x: float\n"
    "    :param min_y: minimum of y axis\n"
    "    :type min_y: float\n"
    "    :param max_y: maximum of y axis\n"
    "    :type max_y: float\n"
    "    :param min_z: minimum of z axis\n"
    "    :type min_z: float\n"
    "    :param max_z: maximum of z axis\n"
    "    :type max_z: float";

constexpr const char kBoundsDoc[] =
    "Gets and Sets Bounds of the AABB as a tuple (min_x, max_x, min_y, max_y, min_z, max_z)";

constexpr const char kIntersectsDoc[] =
    COLMESH_SIGNATURE("intersects($self, aabb, /)")
    "Checks if the AABB intersects with a given AABB.\n"
    "\n"
    "        :param aabb: bounding box\n"
    "        :type aabb: AABB\n"
    "        :return: flag indicating if the boxes intersect\n"
    "        :rtype: bool";

constexpr const char kIntersectionDoc[] =
    COLMESH_SIGNATURE("intersection($self, aabb, /)")
    "Finds intersection between the AABB and a given AABB. The resulting \n"
    "        intersection will an invalid bounding box (i.e minimum will be greater \n"
    "        than maximum in the non-overlapping axis) if both boxes do not intersect.\n"
    "\n"
    "        :param aabb: bounding box\n"
    "        :type aabb: AABB\n"
    "        :return: intersection of boxes\n"
    "        :rtype: AABB";

constexpr const char kMergeDoc[] =
    COLMESH_SIGNATURE("merge($self, aabb, /)")
    "Merge the AABB with a given AABB.\n"
    "\n"
    "        :param aabb: bounding box\n"
    "        :type aabb: AABB";

constexpr const char kCloneDoc[] =
    COLMESH_SIGNATURE("clone($self, /)")
    "clones the AABB.\n"
    "\n"
    "        :return: AABB clone\n"
    "        :rtype: AABB";

// ---------------------------------------------------------------------------
// Link maintenance.

// Refresh the instance from its slot (views of a live set only).
void pull_from_set(AABBObject* self) {
    // A standalone box has both links null, so its own `box` field is the only copy and the call
    // does nothing. A view must come through here before `box` is read, because another view or
    // the set itself may have changed the slot since.
    if (self->linked_box != nullptr && self->linked_set != nullptr) {
        if (self->views != nullptr) boxes_observe(*self->views);
        self->box = *self->linked_box;
    }
}

// Write the instance into its slot and keep the set current by the owner
// rule (views of a live set only). Re-sorting may allocate and throw.
void push_to_set(AABBObject* self) {
    // For a standalone box the assignment to `box` is already the whole change, so callers may
    // call this unconditionally after every write.
    if (self->linked_box != nullptr && self->linked_set != nullptr) {
        if (self->views != nullptr) boxes_before_write(*self->views);
        *self->linked_box = self->box;
        // The refresh has to follow the slot write, since it works from the values stored in the
        // set. If it throws, the slot already holds the new box.
        colmesh::boxset_refresh(*self->linked_set);
    }
}

// Takes the view out of the doubly linked list of its set's views and clears every link. A
// standalone or already detached box has `views` null, so the list part is skipped and repeated
// calls are harmless.
void unlink(AABBObject* self) {
    if (self->views != nullptr) {
        if (self->prev_view != nullptr) {
            self->prev_view->next_view = self->next_view;
        } else {
            // With no predecessor this view is the head of the list, so the head itself must move
            // on to the next view.
            self->views->head = self->next_view;
        }
        if (self->next_view != nullptr) self->next_view->prev_view = self->prev_view;
    }
    self->views = nullptr;
    self->prev_view = nullptr;
    self->next_view = nullptr;
    self->linked_box = nullptr;
    self->linked_set = nullptr;
}

// ---------------------------------------------------------------------------
// Unpacking and conversion of six-value boxes.

// Exactly six items of `value`: a tuple or list by length, anything else
// by iteration. New references in `items`.
int unpack_six(PyObject* value, Ref (&items)[6]) {
    constexpr Py_ssize_t kExpected = 6;
    Py_ssize_t found;
    // The exact type checks keep subclasses of tuple and list out of the fast path, because they
    // may override iteration; those go through the iterator branch.
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        found = PySequence_Fast_GET_SIZE(value);
        if (found > kExpected) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", kExpected);
            return -1;
        }
        if (found == kExpected) {
            // Each item gets its own reference because converting it later can run Python code,
            // which could change the list and drop the item.
            for (Py_ssize_t i = 0; i < kExpected; ++i) items[i] = Ref::borrow(PySequence_Fast_GET_ITEM(value, i));
            return 0;
        }
    } else {
        Ref iterator = Ref::steal(PyObject_GetIter(value));
        if (!iterator) return -1;
        // `found` counts the items received so far, so after an early break it is the number the
        // error message at the end reports.
        for (found = 0; found < kExpected; ++found) {
            Ref item = Ref::steal(PyIter_Next(iterator.get()));
            if (!item) {
                // PyIter_Next returns null both at the end of the iterator and on an error; only
                // the pending exception tells the two apart.
                if (PyErr_Occurred()) return -1;
                break;
            }
            items[found] = std::move(item);
        }
        if (found == kExpected) {
            // A seventh item is requested only to detect an overlong iterable, so an endless
            // generator is rejected after seven steps. A null result here can again mean an error,
            // which the return below checks.
            Ref extra = Ref::steal(PyIter_Next(iterator.get()));
            if (extra) {
                PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", kExpected);
                return -1;
            }
            return PyErr_Occurred() ? -1 : 0;
        }
    }
    // Reached only with fewer than six items, from either branch. One item gives "need more than 1
    // value to unpack", four give "need more than 4 values to unpack".
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
    return -1;
}

// Unpack and convert six values in aabb3f order; nothing is stored on failure.
int box_from_values(PyObject* value, aabb3f* out) {
    // All six items are collected before the first is converted, so a wrong count is reported
    // ahead of a wrong item type.
    Ref items[6];
    if (unpack_six(value, items) < 0) return -1;
    aabb3f box;
    for (int i = 0; i < 6; ++i) {
        // kBoxFields holds pointers to members in the order of the Python tuple, so index i
        // selects the same bound in every loop over six values. The local box takes partial
        // results, which keeps `out` untouched if a later item fails.
        if (to_creal(items[i].get(), &(box.*kBoxFields[i])) < 0) return -1;
    }
    *out = box;
    return 0;
}

// Returns a borrowed reference owned by the cache, so callers must not release it. If the string
// can't be created, the cache stays null with an exception set, and the next call tries again.
PyObject* interned(const char* text, PyObject** cache) {
    if (*cache == nullptr) *cache = PyUnicode_InternFromString(text);
    return *cache;
}

// The six values of `other.bounds`.
int box_of_bounds_attribute(PyObject* other, aabb3f* out) {
    static PyObject* name = nullptr;
    PyObject* key = interned("bounds", &name);
    if (key == nullptr) return -1;
    // The attribute lookup may run Python code when `other` is not a plain AABB. For an AABB view
    // it goes through bounds_get, so the values are fresh from its slot.
    Ref bounds = Ref::steal(PyObject_GetAttr(other, key));
    if (!bounds) return -1;
    return box_from_values(bounds.get(), out);
}

// Widening a 32-bit float to a double is exact, so the tuple carries the stored values without
// further rounding.
Ref tuple_of(const aabb3f& box) {
    Ref tuple = Ref::steal(PyTuple_New(6));
    if (!tuple) return tuple;
    for (int i = 0; i < 6; ++i) {
        PyObject* item = PyFloat_FromDouble(static_cast<double>(box.*kBoxFields[i]));
        // The tuple may be only partly filled here; its deallocation skips the null slots and
        // releases the items already placed.
        if (item == nullptr) return Ref();
        // PyTuple_SET_ITEM takes over the reference to the item, so it is not released separately.
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple;
}

// Builds a box without calling aabb_new, so there is no argument parsing and no subclass
// constructor runs. The type comes from aabb_type() and not from an existing instance, so clone
// and intersection on a subclass instance don't return that subclass. The links stay zero until
// aabb_new_view sets them.
Ref new_aabb_object(const aabb3f& box) {
    PyTypeObject* type = aabb_type();
    if (type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "colmesh.AABB is not ready");
        return Ref();
    }
    Ref obj = Ref::steal(type->tp_alloc(type, 0));
    if (!obj) return obj;
    as_aabb(obj.get())->box = box;
    return obj;
}

// ---------------------------------------------------------------------------
// Construction and teardown.

const char* const kParams[] = {"min_x", "max_x", "min_y", "max_y", "min_z", "max_z"};
// The parameter names must stay in kBoxFields order, because aabb_new converts values[i] into
// field i.
constexpr Signature kSignature = make_signature("__cinit__", kParams, 6);

// The box is filled in tp_new, and the type defines no __init__ slot. All arguments are converted
// before the allocation, so a bad value leaves no object to release. Allocating from `type` gives
// subclasses an instance of their own type.
PyObject* aabb_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return guard("colmesh.AABB.__cinit__", [&]() -> PyObject* {
        PyObject* values[6];
        if (parse_arguments(kSignature, args, kwds, values) < 0) return nullptr;
        aabb3f box;
        for (int i = 0; i < 6; ++i) {
            if (to_creal(values[i], &(box.*kBoxFields[i])) < 0) return nullptr;
        }
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        as_aabb(self)->box = box;  // tp_alloc zeroed the link fields
        return self;
    });
}

// Weak references are cleared first, while the object is still intact. The unlink must come before
// the memory is freed; otherwise the view list would keep a dangling pointer that
// aabb_detach_views or a neighbour's unlink would follow.
void aabb_dealloc(PyObject* self) {
    if (as_aabb(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    unlink(as_aabb(self));
    instance_free(self);
}

// ---------------------------------------------------------------------------
// bounds and the per-field properties.

PyObject* bounds_get(PyObject* self, void*) {
    return guard("colmesh.AABB.bounds.__get__", [&]() -> Ref {
        pull_from_set(as_aabb(self));
        return tuple_of(as_aabb(self)->box);
    });
}

// Python calls the setter with a null value for `del box.bounds`, which is refused. No pull is
// needed beforehand because all six values are replaced, and the box is untouched until every item
// has converted.
int bounds_set(PyObject* self, PyObject* value, void*) {
    return guard("colmesh.AABB.bounds.__set__", [&]() -> int {
        if (value == nullptr) return raise_attribute_deletion();
        aabb3f box;
        if (box_from_values(value, &box) < 0) return -1;
        as_aabb(self)->box = box;
        push_to_set(as_aabb(self));
        return 0;
    });
}

struct FieldProperty {
    const char* getter_name;
    const char* setter_name;
};

// Indexed by the same number that aabb_getset stores as the closure, so the entries must keep the
// order min_x, max_x, min_y, max_y, min_z, max_z.
constexpr FieldProperty kFieldNames[6] = {
    {"colmesh.AABB.min_x.__get__", "colmesh.AABB.min_x.__set__"},
    {"colmesh.AABB.max_x.__get__", "colmesh.AABB.max_x.__set__"},
    {"colmesh.AABB.min_y.__get__", "colmesh.AABB.min_y.__set__"},
    {"colmesh.AABB.max_y.__get__", "colmesh.AABB.max_y.__set__"},
    {"colmesh.AABB.min_z.__get__", "colmesh.AABB.min_z.__set__"},
    {"colmesh.AABB.max_z.__get__", "colmesh.AABB.max_z.__set__"},
};

// The per-field properties go through the instance's own __getitem__ and
// __setitem__, looked up like any method, so subclasses can redirect them.
PyObject* field_get(PyObject* self, void* closure) {
    // The closure is not a real pointer: it carries the field index 0 to 5 packed by
    // field_closure.
    const auto i = reinterpret_cast<std::intptr_t>(closure);
    return guard(kFieldNames[i].getter_name, [&]() -> Ref {
        static PyObject* name = nullptr;
        PyObject* method = interned("__getitem__", &name);
        if (method == nullptr) return Ref();
        Ref key = Ref::steal(PyLong_FromSsize_t(i));
        if (!key) return key;
        // On a plain AABB, reading min_y calls __getitem__(2), which reaches aabb_getitem, builds
        // the fresh bounds tuple and takes its item 2.
        return Ref::steal(PyObject_CallMethodOneArg(self, method, key.get()));
    });
}

// Setting max_y to 5 calls __setitem__(3, 5). On a plain AABB that reaches aabb_setitem and then
// bounds_set, which also updates the set when the box is a view.
int field_set(PyObject* self, PyObject* value, void* closure) {
    const auto i = reinterpret_cast<std::intptr_t>(closure);
    return guard(kFieldNames[i].setter_name, [&]() -> int {
        if (value == nullptr) return raise_attribute_deletion();
        static PyObject* name = nullptr;
        PyObject* method_name = interned("__setitem__", &name);
        if (method_name == nullptr) return -1;
        Ref method = Ref::steal(PyObject_GetAttr(self, method_name));
        if (!method) return -1;
        Ref key = Ref::steal(PyLong_FromSsize_t(i));
        if (!key) return -1;
        // The array holds borrowed references; `key` and the caller's `value` stay alive for the
        // duration of the call.
        PyObject* call_args[2] = {key.get(), value};
        Ref result = Ref::steal(PyObject_Vectorcall(method.get(), call_args, 2, nullptr));
        return result ? 0 : -1;
    });
}

// ---------------------------------------------------------------------------
// Item access: the bounds tuple read with tuple semantics, written with list
// semantics and assigned back through the bounds setter.

PyObject* aabb_getitem(PyObject* self, PyObject* key) {
    return guard("colmesh.AABB.__getitem__", [&]() -> Ref {
        // Calls bounds_get directly, so a subclass that redefines `bounds` doesn't change item
        // access. Because the key is applied to a tuple, box[-1] is max_z, box[0:2] is (min_x,
        // max_x) and box[6] raises IndexError.
        Ref bounds = Ref::steal(bounds_get(self, nullptr));
        if (!bounds) return bounds;
        return Ref::steal(PyObject_GetItem(bounds.get(), key));
    });
}

// Integer item access for iteration and unpacking (stops at index 6).
PyObject* aabb_sq_item(PyObject* self, Py_ssize_t index) {
    // Python's fallback iteration calls this slot with 0, 1, 2 and so on, and takes the IndexError
    // from the tuple as the end. This is what lets an AABB itself be assigned to another box's
    // bounds, through the iterator branch of unpack_six.
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return aabb_getitem(self, key.get());
}

int aabb_setitem(PyObject* self, PyObject* key, PyObject* value) {
    return guard("colmesh.AABB.__setitem__", [&]() -> int {
        if (value == nullptr) return raise_subscript_deletion(self);
        // Starting from the refreshed bounds keeps the five other values of a view current when
        // only one is assigned.
        Ref bounds = Ref::steal(bounds_get(self, nullptr));
        if (!bounds) return -1;
        Ref list = Ref::steal(PySequence_List(bounds.get()));
        if (!list) return -1;
        // This step changes only the temporary list, so a bad index leaves the box alone. A slice
        // may change the length: box[0:2] = [1.0] leaves five items, and bounds_set then raises
        // ValueError with the box unchanged.
        if (PyObject_SetItem(list.get(), key, value) < 0) return -1;
        return bounds_set(self, list.get(), nullptr);
    });
}

// ---------------------------------------------------------------------------
// Box operations with any object that has a bounds attribute.

PyObject* aabb_intersects(PyObject* self, PyObject* other) {
    return guard("colmesh.AABB.intersects", [&]() -> PyObject* {
        aabb3f o;
        // The other box is read before this one is refreshed, because its attribute lookup can run
        // Python code that changes this box or its set. aabb_intersection and aabb_merge keep the
        // same order.
        if (box_of_bounds_attribute(other, &o) < 0) return nullptr;
        pull_from_set(as_aabb(self));
        const aabb3f& b = as_aabb(self)->box;
        // The boxes are apart if a gap exists on at least one axis. The comparisons are strict, so
        // boxes that only touch, such as max_x 1 against min_x 1, count as intersecting. A NaN
        // bound makes its comparisons false and never separates.
        const bool separated = b.minX > o.maxX || o.minX > b.maxX || b.minY > o.maxY || o.minY > b.maxY ||
                               b.minZ > o.maxZ || o.minZ > b.maxZ;
        return PyBool_FromLong(separated ? 0 : 1);
    });
}

PyObject* aabb_intersection(PyObject* self, PyObject* other) {
    return guard("colmesh.AABB.intersection", [&]() -> Ref {
        // The result is a standalone box, so changing it never reaches a set. If reading `other`
        // fails, the Ref releases it.
        Ref result = new_aabb_object(aabb3f{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
        if (!result) return result;
        aabb3f o;
        if (box_of_bounds_attribute(other, &o) < 0) return Ref();
        pull_from_set(as_aabb(self));
        const aabb3f& b = as_aabb(self)->box;
        aabb3f& r = as_aabb(result.get())->box;
        // Takes the larger minimum and the smaller maximum per axis. For x ranges 0 to 1 and 2 to
        // 3 this gives min_x 2 and max_x 1, the inverted range that marks no overlap. If either
        // value is NaN, this box's own value is taken.
        r.minX = o.minX > b.minX ? o.minX : b.minX;
        r.minY = o.minY > b.minY ? o.minY : b.minY;
        r.minZ = o.minZ > b.minZ ? o.minZ : b.minZ;
        r.maxX = o.maxX < b.maxX ? o.maxX : b.maxX;
        r.maxY = o.maxY < b.maxY ? o.maxY : b.maxY;
        r.maxZ = o.maxZ < b.maxZ ? o.maxZ : b.maxZ;
        return result;
    });
}

PyObject* aabb_merge(PyObject* self, PyObject* other) {
    return guard("colmesh.AABB.merge", [&]() -> PyObject* {
        aabb3f o;
        if (box_of_bounds_attribute(other, &o) < 0) return nullptr;
        pull_from_set(as_aabb(self));
        aabb3f& b = as_aabb(self)->box;
        // Takes the smaller minimum and the larger maximum, so x ranges 0 to 1 and 2 to 3 become 0
        // to 3, gap included. If either value is NaN, the value of `other` is taken, the opposite
        // of aabb_intersection.
        b.minX = b.minX < o.minX ? b.minX : o.minX;
        b.minY = b.minY < o.minY ? b.minY : o.minY;
        b.minZ = b.minZ < o.minZ ? b.minZ : o.minZ;
        b.maxX = b.maxX > o.maxX ? b.maxX : o.maxX;
        b.maxY = b.maxY > o.maxY ? b.maxY : o.maxY;
        b.maxZ = b.maxZ > o.maxZ ? b.maxZ : o.maxZ;
        // The merge changed only the instance's copy. Without this write-back, the next read of a
        // view would pull the old slot values over it.
        push_to_set(as_aabb(self));
        Py_RETURN_NONE;
    });
}

PyObject* aabb_clone(PyObject* self, PyObject*) {
    return guard("colmesh.AABB.clone", [&]() -> Ref {
        // The pull comes first so that the copy has the slot's current values. The new box has no
        // links, so later changes to either one don't affect the other.
        pull_from_set(as_aabb(self));
        return new_aabb_object(as_aabb(self)->box);
    });
}

// Gives the address of the linked set as an integer, so views of one set share the same value. A
// standalone or detached box gives 0.
PyObject* aabb_id(PyObject* self, PyObject*) {
    return guard("colmesh.AABB._id", [&]() -> PyObject* { return PyLong_FromVoidPtr(as_aabb(self)->linked_set); });
}

// ---------------------------------------------------------------------------
// str and repr: each value is the stored 32-bit float widened to a double
// and shown as Python shows a float.

Ref format_box(AABBObject* self, const char* prefix) {
    pull_from_set(self);
    Ref tuple = tuple_of(self->box);
    if (!tuple) return tuple;
    // Points into the tuple's own item array, so it is valid only while `tuple` lives, which
    // covers the formatting call below.
    PyObject* const* v = &PyTuple_GET_ITEM(tuple.get(), 0);
    // %R inserts the repr of each Python float, so a bound set to 0.1 shows as
    // 0.10000000149011612, the nearest 32-bit float written as a double.
    return Ref::steal(PyUnicode_FromFormat("%s(%R %R %R %R %R %R)", prefix, v[0], v[1], v[2], v[3], v[4], v[5]));
}

PyObject* aabb_str(PyObject* self) {
    return guard("colmesh.AABB.__str__", [&]() -> Ref { return format_box(as_aabb(self), ""); });
}

PyObject* aabb_repr(PyObject* self) {
    return guard("colmesh.AABB.__repr__", [&]() -> Ref { return format_box(as_aabb(self), "AABB"); });
}

// ---------------------------------------------------------------------------
// Type description.

template <auto F>
PyCFunction as_cfunction() {
    // The detour through void (*)() turns off the compiler's check of the function type. Each
    // function used here must therefore really take two PyObject pointers and return one, as
    // METH_O and METH_NOARGS require.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef aabb_methods[] = {
    {"intersects", as_cfunction<aabb_intersects>(), METH_O, kIntersectsDoc},
    {"intersection", as_cfunction<aabb_intersection>(), METH_O, kIntersectionDoc},
    {"merge", as_cfunction<aabb_merge>(), METH_O, kMergeDoc},
    {"clone", as_cfunction<aabb_clone>(), METH_NOARGS, kCloneDoc},
    {"_id", as_cfunction<aabb_id>(), METH_NOARGS, COLMESH_SIGNATURE("_id($self, /)")},
    {nullptr, nullptr, 0, nullptr},
};

void* field_closure(std::intptr_t i) { return reinterpret_cast<void*>(i); }

// The closure numbers must match the positions in kBoxFields and kFieldNames; a mismatch would
// make a property read or write a different bound. The bounds accessors ignore their closure.
PyGetSetDef aabb_getset[] = {
    {"bounds", bounds_get, bounds_set, kBoundsDoc, nullptr},
    {"min_x", field_get, field_set, "Gets and Sets minimum x-axis value of the AABB", field_closure(0)},
    {"max_x", field_get, field_set, "Gets and Sets maximum x-axis value of the AABB", field_closure(1)},
    {"min_y", field_get, field_set, "Gets and Sets minimum y-axis value of the AABB", field_closure(2)},
    {"max_y", field_get, field_set, "Gets and Sets maximum y-axis value of the AABB", field_closure(3)},
    {"min_z", field_get, field_set, "Gets and Sets minimum z-axis value of the AABB", field_closure(4)},
    {"max_z", field_get, field_set, "Gets and Sets maximum z-axis value of the AABB", field_closure(5)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python reads this specially named member when it builds the type from the spec and takes the
// offset as the place of the weak reference list. Weak references to boxes depend on it, and
// aabb_dealloc clears the same field.
PyMemberDef aabb_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(AABBObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Subscripting with square brackets uses the mapping slots, which accept slices and negative
// indices, while iteration uses Py_sq_item. Both end in aabb_getitem.
PyType_Slot aabb_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(aabb_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(aabb_dealloc)},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_str, reinterpret_cast<void*>(aabb_str)},
    {Py_tp_repr, reinterpret_cast<void*>(aabb_repr)},
    {Py_tp_methods, aabb_methods},
    {Py_tp_getset, aabb_getset},
    {Py_tp_members, aabb_members},
    {Py_mp_subscript, reinterpret_cast<void*>(aabb_getitem)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(aabb_setitem)},
    {Py_sq_item, reinterpret_cast<void*>(aabb_sq_item)},
    {0, nullptr},
};

}  // namespace

// The basic size covers the whole AABBObject, so tp_alloc also zeroes the link fields.
// Py_TPFLAGS_BASETYPE is what allows Python classes to derive from AABB.
PyType_Spec aabb_type_spec = {
    "colmesh.AABB",
    static_cast<int>(sizeof(AABBObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    aabb_slots,
};

// A failure gives an empty Ref with a Python exception set, not a C++ exception.
Ref aabb_new_standalone(const aabb3f& box) noexcept { return new_aabb_object(box); }

// The index is not checked and must be within the set's boxes. The view keeps raw pointers to the
// slot, the set and the list and takes no reference to an owner, so the owner must detach its
// views before the set is destroyed or its box storage moves.
Ref aabb_new_view(colmesh::BoxSet& set, CUINT32 index, ViewList& views) noexcept {
    Ref obj = new_aabb_object(set.boxes[index]);
    if (!obj) return obj;
    AABBObject* view = as_aabb(obj.get());
    view->linked_box = &set.boxes[index];
    view->linked_set = &set;
    view->views = &views;
    view->prev_view = nullptr;
    // New views go in at the head, which takes constant time; the old head needs its back pointer
    // set so that unlink works from either side.
    view->next_view = views.head;
    if (views.head != nullptr) views.head->prev_view = view;
    views.head = view;
    return obj;
}

// Turns every view in the list into a standalone box that keeps the values in its own `box` field.
// The slots are not read here, and later pulls and pushes on those boxes do nothing.
void aabb_detach_views(ViewList& views) noexcept {
    AABBObject* view = views.head;
    while (view != nullptr) {
        // The successor is saved before the links are cleared, since the walk could not continue
        // otherwise.
        AABBObject* next = view->next_view;
        view->views = nullptr;
        view->prev_view = nullptr;
        view->next_view = nullptr;
        view->linked_box = nullptr;
        view->linked_set = nullptr;
        view = next;
    }
    views.head = nullptr;
}

}  // namespace colmesh::binding
