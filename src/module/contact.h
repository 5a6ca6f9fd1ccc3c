// The Python face of contacts: the plain class Contact (created at import
// by contact_class_create, module.h) and the conversions from core results
// to Python objects shared by the collision functions.
#pragma once

#include "conventions.h"
#include "core/collision/contacts.h"

namespace colmesh::binding {

// np.array([v0, v1, ...]) of the widened values: a new float64 array.
// `np` is looked up in the module namespace at each call.
Ref float64_array(const double* values, Py_ssize_t count) noexcept;
// np.array([x, y, z]) of a core vector.
Ref vector_array(const Vec3& v) noexcept;

// True when calling `cls` (the module's Contact looked up for a use) would
// only allocate an instance and run Contact.__init__ as import made them:
// `cls` is the class made at import and nothing instance creation reads
// has changed on it since. Never raises.
bool contact_class_untouched(PyObject* cls) noexcept;

// The module-global Contact for one use: what module_global(names().contact)
// gives, without the dict lookup while the module namespace is unchanged.
Ref contact_class_lookup() noexcept;

// cls(*fields) for the five fields (point, normal, depth, feature1,
// feature2): made directly while contact_class_untouched(cls), by the call
// otherwise.
Ref contact_new(PyObject* cls, PyObject* const* fields) noexcept;

// A new list of Contact objects, one per record in array order: point and
// normal as float64 arrays, depth as the widened float, both features as
// ints. `np` and `Contact` are looked up in the module namespace at each
// use. The array's storage is released before returning, on every exit;
// errors carry the traceback entry "colmesh.extract_contact_data".
PyObject* extract_contact_data(ContactArray& contacts) noexcept;

}  // namespace colmesh::binding
