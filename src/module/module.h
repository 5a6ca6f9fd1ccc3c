// What the class and function units provide to the module frame
// (module.cpp), which makes the types ready and binds everything at import.
#pragma once

#include "conventions.h"
#include "state.h"

namespace colmesh::binding {

// The three extension types, each described by its unit as a heap type
// spec: name "colmesh.<Class>", basicsize, flags Py_TPFLAGS_DEFAULT |
// Py_TPFLAGS_BASETYPE (| Py_TPFLAGS_HAVE_GC for TriMesh), and slots that
// include Py_tp_new, Py_tp_dealloc (ending with instance_free), Py_tp_doc
// and Py_tp_members holding the weak-reference entry
//     {"__weaklistoffset__", T_PYSSIZET, offsetof(Obj, weakrefs), READONLY}
// (required; no "__dictoffset__"). The frame creates each type with
// PyType_FromSpec, replaces its pickling hooks (install_pickle_refusal) and
// binds it; afterwards the types are reachable through aabb_type() etc.
// (state.h).
extern PyType_Spec aabb_type_spec;
extern PyType_Spec aabbset_type_spec;
extern PyType_Spec trimesh_type_spec;

// The six module-level functions in binding order (trimesh_trimesh_collision,
// trimesh_sphere_collision, trimesh_plane_collision, trimesh_capsule_collision,
// trimesh_ray_collision, trimesh_ray_closest_collision), terminated by a
// zeroed entry. Bound with PyModule_AddFunctions: self is the module object,
// __module__ is "colmesh".
extern PyMethodDef module_functions[];
// The batch functions (batch_queries.cpp), bound after them the same way.
extern PyMethodDef batch_functions[];
// The proximity functions (proximity.cpp), bound after them the same way.
extern PyMethodDef proximity_functions[];

// enable_pickling and the reconstructors of pickled objects (_rebuild_*),
// bound after the constants; terminated by a zeroed entry.
extern PyMethodDef pickling_functions[];

// Create the plain class Contact with type(...) and bind it as
// module.Contact. 0 on success, -1 with a Python error set.
int contact_class_create(PyObject* module);

// The import's version check: a RuntimeWarning "compiletime version X.Y of
// module 'colmesh' does not match runtime version A.B" unless the major
// and minor numbers of `running_version` (an interpreter version string,
// "3.11.7 (main, ...)") are build_major and build_minor. 0, or -1 when the
// warning was turned into an error.
int version_check(const char* running_version, int build_major, int build_minor) noexcept;

// Remembers the NumPy functions and types TriMesh.decimate calls, as
// imported (decimate.cpp); while colmesh.np is that module with them
// unchanged, decimate may produce their results without calling them.
// Called once, right after NumPy is bound as np.
void decimate_keep_numpy(PyObject* numpy) noexcept;

#ifdef COLMESH_TESTING
// Private entry points for the binding's own tests, bound last.
int testing_hooks_add(PyObject* module);
#endif

}  // namespace colmesh::binding
