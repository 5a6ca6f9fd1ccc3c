// Placeholder for the module-level functions and the Contact class until
// their unit lands: each function binds its real signature and then
// reports that it is not available.
#include "module.h"

namespace colmesh::binding {
namespace {

// Shared tail of the stubs below. Both ways out return nullptr with an exception set: wrong
// arguments give the binding error, and only a call that binds correctly reaches
// NotImplementedError. The caller owns values, which needs one slot per parameter of sig, with
// defaults already in the optional slots.
PyObject* not_available(const Signature& sig, const char* qualname, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** values) {
    return guard(qualname, [&]() -> PyObject* {
        if (parse_arguments(sig, args, nargs, kwnames, values) < 0) return nullptr;
        // The message uses the signature's bare name, while guard is given the name with its
        // module prefix.
        PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build", sig.name);
        return nullptr;
    });
}

// Position in these lists decides the slot in values, so a reordered name also moves its default.
// Optional names come last, because make_signature is told only how many leading ones are
// required.
const char* const kMeshMesh[] = {"trimesh1", "trimesh2", "first_only"};
const char* const kSphere[] = {"trimesh", "center", "radius", "first_only"};
const char* const kPlane[] = {"trimesh", "plane", "first_only"};
const char* const kCapsule[] = {"trimesh", "point1", "point2", "radius", "first_only"};
const char* const kRay[] = {"trimesh", "origin", "direction", "tmax"};

PyObject* stub_mesh_mesh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Two of the three names are required. A call without first_only leaves Py_False in values[2].
    static constexpr Signature sig = make_signature("trimesh_trimesh_collision", kMeshMesh, 2);
    PyObject* values[3] = {nullptr, nullptr, Py_False};
    return not_available(sig, "colmesh.trimesh_trimesh_collision", args, nargs, kwnames, values);
}

PyObject* stub_sphere(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature sig = make_signature("trimesh_sphere_collision", kSphere, 3);
    // The null slots belong to the three required parameters; only first_only has a default.
    PyObject* values[4] = {nullptr, nullptr, nullptr, Py_False};
    return not_available(sig, "colmesh.trimesh_sphere_collision", args, nargs, kwnames, values);
}

PyObject* stub_plane(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature sig = make_signature("trimesh_plane_collision", kPlane, 2);
    // Same layout as the mesh pair: two required slots, then the default for first_only.
    PyObject* values[3] = {nullptr, nullptr, Py_False};
    return not_available(sig, "colmesh.trimesh_plane_collision", args, nargs, kwnames, values);
}

PyObject* stub_capsule(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature sig = make_signature("trimesh_capsule_collision", kCapsule, 4);
    // Four required slots precede the default, so first_only sits at index 4.
    PyObject* values[5] = {nullptr, nullptr, nullptr, nullptr, Py_False};
    return not_available(sig, "colmesh.trimesh_capsule_collision", args, nargs, kwnames, values);
}

PyObject* stub_ray(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature sig = make_signature("trimesh_ray_collision", kRay, 4);
    // All four parameters are required, tmax included, so the slots start as null and no default
    // is supplied.
    PyObject* values[4] = {};
    return not_available(sig, "colmesh.trimesh_ray_collision", args, nargs, kwnames, values);
}

PyObject* stub_ray_closest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Shares kRay with stub_ray, so a change to that list alters the keywords of both functions.
    static constexpr Signature sig = make_signature("trimesh_ray_closest_collision", kRay, 4);
    PyObject* values[4] = {};
    return not_available(sig, "colmesh.trimesh_ray_closest_collision", args, nargs, kwnames, values);
}

// The keyword-taking functions have more parameters than PyCFunction. Going through void (*)()
// keeps compilers from warning about the mismatched cast. CPython casts back according to the
// METH_ flags, so the flags in the table must fit the real signature of F.
template <auto F>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace

// METH_FASTCALL | METH_KEYWORDS matches the args, nargs, kwnames form of the stubs. The all-null
// entry marks the end of the table.
PyMethodDef module_functions[] = {
    {"trimesh_trimesh_collision", as_cfunction<stub_mesh_mesh>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"trimesh_sphere_collision", as_cfunction<stub_sphere>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"trimesh_plane_collision", as_cfunction<stub_plane>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"trimesh_capsule_collision", as_cfunction<stub_capsule>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"trimesh_ray_collision", as_cfunction<stub_ray>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"trimesh_ray_closest_collision", as_cfunction<stub_ray_closest>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Does what an empty "class Contact" statement would do, by calling type(name, bases, namespace).
// Returns 0, or -1 with a Python exception set.
int contact_class_create(PyObject* module) {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return -1;
    Ref module_name = Ref::steal(PyUnicode_FromString("colmesh"));
    Ref qualname = Ref::steal(PyUnicode_FromString("Contact"));
    // The null tests come first, so neither string is used if its creation failed. Setting
    // __module__ matters because type() would otherwise take it from whichever Python frame is
    // running.
    if (!module_name || !qualname || PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0) {
        return -1;
    }
    // With an empty bases tuple, type() makes object the base.
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return -1;
    // The "O" codes take no ownership, so bases and ns remain with their Ref holders.
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "Contact",
                                               bases.get(), ns.get()));
    if (!cls) return -1;
    // The module takes its own reference to the class, so cls can drop its one on return.
    return PyObject_SetAttrString(module, "Contact", cls.get());
}

}  // namespace colmesh::binding
