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

// True when calling `cls` (the module's Contact looked up for a use) would
// only allocate an instance and run Contact.__init__ as import made them:
// `cls` is the class made at import and nothing instance creation reads
// has changed on it since. Never raises.
bool contact_class_untouched(PyObject* cls) noexcept;

// The module-global Contact for one use: what module_global(names().contact)
// gives, without the dict lookup while the module namespace is unchanged.
Ref contact_class_lookup() noexcept;

// Which comes first of the Contact lookup and the contact's arrays: the
// ray functions evaluate Contact(np.array(point), np.array(normal), ...)
// and so look the class up first; extract_contact_data makes the arrays
// first.
enum class ClassLookup { BeforeVectors, AfterVectors };

// One Contact(point, normal, depth, feature1, feature2): point and normal
// as float64 arrays, depth as the widened float, the features as ints
// (feature2 None when null), `np` and `Contact` looked up in the module
// namespace at their use in the given order. The instance is made without
// calling the class while contact_class_untouched, by the call otherwise.
Ref contact_result(const Vec3& point, const Vec3& normal, double depth, unsigned long feature1,
                   const unsigned long* feature2, ClassLookup lookup) noexcept;

// The contact array of one query call, empty with room for
// CONTACT_ARRAY_CAPACITY records or more. Its storage is the block kept
// from earlier calls whenever no other call holds it, so that a call
// allocates nothing for it: a large allocation makes the allocator sort
// every small block freed since (the arrays of the Contacts dropped in
// between), which made the calls that follow one with many contacts up to
// three times slower. A call made while the block is held (a replaced
// Contact class may run queries) gets storage of its own. The destructor
// keeps the block, grown or not, up to kContactBlockKept records, and frees
// anything else. Throws std::bad_alloc as dynarray_create does.
class QueryContacts {
public:
    static constexpr CUINT32 kContactBlockKept = 4096;
    QueryContacts();
    ~QueryContacts();
    QueryContacts(const QueryContacts&) = delete;
    QueryContacts& operator=(const QueryContacts&) = delete;
    ContactArray a;

private:
    bool kept_ = false;
};

// A new list of Contact objects, one per record in array order: point and
// normal as float64 arrays, depth as the widened float, both features as
// ints. `np` and `Contact` are looked up in the module namespace at each
// use. The records are dropped (count 0) before returning, on every exit;
// the storage stays with its holder. Errors carry the traceback entry
// "colmesh.extract_contact_data".
PyObject* extract_contact_data(ContactArray& contacts) noexcept;

}  // namespace colmesh::binding
