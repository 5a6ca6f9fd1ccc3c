// Process-wide state of the extension module. The module keeps no
// per-module state record: everything the binding needs between calls
// lives in this one record, filled by the import steps (module.cpp) and
// read by the classes and functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace colmesh {
struct ContactData;
}

namespace colmesh::binding {

// The names the per-call paths look up, interned once at import (owned).
struct InternedNames {
    PyObject* np = nullptr;
    PyObject* array = nullptr;
    PyObject* float32 = nullptr;
    PyObject* contact = nullptr;  // "Contact"
    PyObject* id = nullptr;       // "_id"
    PyObject* init = nullptr;     // "__init__"
    // The Contact attributes in the order __init__ sets them.
    PyObject* contact_fields[5] = {};
};

// What the last look found np.array and np.float32 to be (the ones seen at
// import, or not), the module namespace's `Contact` then, and the versions
// of the module's and NumPy's namespace dicts at that look
// (numpy_direct.cpp).
struct NumpySeen {
    bool looked = false;
    bool array = false;
    bool float32 = false;
    // Borrowed: the namespace holds it for as long as its version is
    // unchanged. Null when the namespace had no `Contact`.
    PyObject* contact = nullptr;
    std::uint64_t module_version = 0;
    std::uint64_t numpy_version = 0;
};

struct ProcessState {
    // Identity of the first interpreter that imported the module; -1 before.
    std::int64_t interpreter_id = -1;
    // The module object, owned, set when the execute step starts; null
    // before and after a failed execute step.
    PyObject* module = nullptr;
    // The imported numpy module, owned.
    PyObject* numpy = nullptr;
    // Value for numpy.array's copy= that copies only when needed:
    // Py_False on NumPy 1, Py_None on NumPy 2 (borrowed singleton).
    PyObject* numpy_copy_if_needed = nullptr;
    // Private object handed to the AABBSet and TriMesh constructors as
    // their flag to ask for construction without allocation. Owned.
    PyObject* construction_marker = nullptr;
    InternedNames names;
    // What the direct NumPy paths compare against (numpy_direct.h): the
    // numpy module's `array` and `float32` as imported (owned), and whether
    // NumPy's C API could be imported by this build.
    PyObject* numpy_array = nullptr;
    PyObject* numpy_float32 = nullptr;
    bool numpy_c_api = false;
    // The namespace dicts of the module and of the numpy module (borrowed
    // from the modules, which own them for their whole life) and NumPy's
    // float64 descriptor (owned), set with numpy_c_api.
    PyObject* module_dict = nullptr;
    PyObject* numpy_dict = nullptr;
    PyObject* float64_descr = nullptr;
    NumpySeen numpy_seen;
    // The class Contact as created at import (owned), a copy of its
    // namespace then (owned), the slots instance creation uses, and the
    // type version tag under which all of that was last seen unchanged
    // (0: not seen; see contact.cpp).
    PyObject* contact_class = nullptr;
    PyObject* contact_namespace = nullptr;
    newfunc contact_new = nullptr;
    initproc contact_init = nullptr;
    allocfunc contact_alloc = nullptr;
    setattrofunc contact_setattro = nullptr;
    unsigned int contact_version_tag = 0;
#if PY_VERSION_HEX < 0x030B0000
    // Before 3.11 clearing the type cache restarts the numbering of version
    // tags, so a changed class may later get the very tag recorded above.
    // A class of our own that nothing looks up, tagged whenever the Contact
    // tag is recorded, tells whether the numbering restarted since (owned;
    // see contact.cpp).
    PyObject* tag_witness = nullptr;
    unsigned int tag_witness_tag = 0;
#endif
    // The contact-array block kept between query calls (owned, malloc'd;
    // see QueryContacts in contact.h), its capacity in records, and
    // whether a call holds it now.
    ContactData* contact_block = nullptr;
    std::uint32_t contact_block_capacity = 0;
    bool contact_block_held = false;
    // The three extension types (owned), set once each is created and bound.
    PyTypeObject* aabb_type = nullptr;
    PyTypeObject* aabbset_type = nullptr;
    PyTypeObject* trimesh_type = nullptr;
};

// The one record, constant-initialised (every member has a constant
// default), so reading it needs no initialisation check; the per-call
// paths read it many times per call.
extern constinit ProcessState process_state_record;

inline ProcessState& process_state() noexcept { return process_state_record; }

// Borrowed module object (null before import).
inline PyObject* state_module() noexcept { return process_state().module; }
// Borrowed construction marker (null before import).
inline PyObject* construction_marker() noexcept { return process_state().construction_marker; }
// Borrowed numpy module imported at start-up (the namespace binding `np`
// is what calls look up; see module_global in conventions.h).
inline PyObject* state_numpy() noexcept { return process_state().numpy; }
inline PyObject* numpy_copy_if_needed() noexcept { return process_state().numpy_copy_if_needed; }
inline const InternedNames& names() noexcept { return process_state().names; }
inline PyTypeObject* aabb_type() noexcept { return process_state().aabb_type; }
inline PyTypeObject* aabbset_type() noexcept { return process_state().aabbset_type; }
inline PyTypeObject* trimesh_type() noexcept { return process_state().trimesh_type; }

}  // namespace colmesh::binding
