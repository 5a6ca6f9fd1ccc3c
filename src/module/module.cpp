// Module initialisation in two phases: the create step hands out the one
// module object of the process, the execute step fills it once.
#include "module.h"

#include "numpy_direct.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace colmesh::binding {
namespace {

constexpr const char kModuleDoc[] =
    "Exact, repeatable collision detection between triangle meshes and simple shapes\n"
    "(spheres, capsules, planes, rays), axis-aligned box sets with a pair search, and\n"
    "quadric mesh simplification.";

// Ties the process to the interpreter that imports the module first, since types, names and the
// NumPy reference are kept in one process-wide state. An interpreter_id of -1 means that none has
// been recorded yet.
int check_single_interpreter() {
    ProcessState& state = process_state();
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (state.interpreter_id == -1) {
        state.interpreter_id = id;
        // PyInterpreterState_GetID returns -1 with an exception set on failure. Storing that value
        // leaves the state unrecorded, so a later import can try again.
        return id == -1 ? -1 : 0;
    }
    // If interpreter 0 imported first, an import from a subinterpreter with id 1 stops here.
    if (state.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return -1;
    }
    return 0;
}

// Copy spec.<from> into the namespace as <to>; a missing attribute is
// skipped, and so is None unless allowed.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        // Other exceptions, such as one raised inside a property of the spec, are passed on and
        // fail the import.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // Matters for submodule_search_locations, which is None for a plain module: setting __path__
    // would make the import system treat the module as a package.
    if (value.get() == Py_None && !allow_none) return 0;
    return PyDict_SetItemString(dict, to, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    if (check_single_interpreter() < 0) return nullptr;
    // A repeated import gets the same object with a new reference. module_exec then recognises it
    // and returns without running the steps again.
    if (PyObject* existing = process_state().module) {
        Py_INCREF(existing);
        return existing;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (dict == nullptr) return nullptr;
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    // The new module is not recorded in the process state yet; module_exec does that. Ownership
    // passes to the import system here.
    return module.release();
}

}  // namespace

// Returns 0 on a match and also after an ordinary warning. It returns -1 when the warning filters
// turn RuntimeWarning into an exception, and that fails the import.
int version_check(const char* running_version, int build_major, int build_minor) noexcept {
    // "3.11.7 (main, ...)": the running major and minor numbers.
    int major = -1;
    int minor = -1;
    char tail = '\0';
    const int parsed = std::sscanf(running_version, "%d.%d%c", &major, &minor, &tail);
    // Accepts the numbers when the minor version ends cleanly: "3.11.7" parses as 3, 11 and '.',
    // "3.13+" leaves '+', and a bare "3.11" gives two fields. In "3.1x" the tail is 'x', so the
    // text is not taken as version 3.1.
    const bool whole = parsed == 2 || (parsed == 3 && (tail == '.' || tail == ' ' || tail == '+'));
    if (whole && major == build_major && minor == build_minor) return 0;
    char running[32];
    if (whole) {
        PyOS_snprintf(running, sizeof running, "%d.%d", major, minor);
    } else {
        // Without clean numbers the raw text up to the first space is quoted instead, cut to 31
        // characters by the size of the buffer.
        PyOS_snprintf(running, sizeof running, "%.*s", static_cast<int>(std::strcspn(running_version, " ")),
                      running_version);
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %d.%d of module '%.100s' does not match runtime version %s", build_major,
                  build_minor, "colmesh", running);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

namespace {

int bind_builtins_and_register(PyObject* module) {
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    if (builtins == nullptr || PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return -1;
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    if (modules == nullptr) return -1;
    // The key is fixed, whatever name the spec had, so a module loaded under another name becomes
    // reachable as "colmesh" too. An entry that is already there is left alone.
    Ref key = Ref::steal(PyUnicode_FromString("colmesh"));
    if (!key) return -1;
    PyObject* listed = PyDict_GetItemWithError(modules, key.get());
    if (listed != nullptr) return 0;
    // A null result above means either that the key is missing or that the lookup failed; the
    // pending exception tells them apart.
    if (PyErr_Occurred()) return -1;
    return PyDict_SetItem(modules, key.get(), module);
}

// type.__text_signature__ reads the signature line from tp_doc, which
// some interpreter versions (3.9) strip when they copy the type's
// docstring. Put the full text back; __doc__ was already set from the
// stripped text when the type was made ready.
int keep_class_signature(PyTypeObject* type, const PyType_Spec* spec) {
    for (const PyType_Slot* slot = spec->slots; slot->slot != 0; ++slot) {
        if (slot->slot != Py_tp_doc || slot->pfunc == nullptr) continue;
        const char* full = static_cast<const char*>(slot->pfunc);
        if (type->tp_doc != nullptr && std::strcmp(type->tp_doc, full) == 0) return 0;
        const std::size_t size = std::strlen(full) + 1;
        // Allocated before the old text is freed, so running out of memory leaves the type with
        // its previous docstring.
        auto* copy = static_cast<char*>(PyObject_Malloc(size));
        if (copy == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        std::memcpy(copy, full, size);
        PyObject_Free(const_cast<char*>(type->tp_doc));  // the type frees tp_doc with PyObject_Free
        type->tp_doc = copy;
    }
    return 0;
}

int create_and_bind_type(PyObject* module, const char* name, PyType_Spec* spec, PyTypeObject** slot) {
    Ref type_object = Ref::steal(PyType_FromSpec(spec));
    if (!type_object) return -1;
    auto* type = reinterpret_cast<PyTypeObject*>(type_object.get());
    if (keep_class_signature(type, spec) < 0) return -1;
    // Every class must be subclassable, weak-referenceable and without an
    // instance dictionary; a spec that says otherwise is a build fault.
    if (type->tp_weaklistoffset <= 0 || type->tp_dictoffset != 0 || !(type->tp_flags & Py_TPFLAGS_BASETYPE)) {
        PyErr_Format(PyExc_SystemError, "type %s lacks weak reference or subclass support", name);
        return -1;
    }
    // Done before the class is bound to the module, so a failure leaves no half-prepared class
    // under that name.
    if (install_pickle_refusal(type) < 0) return -1;
    if (PyObject_SetAttrString(module, name, type_object.get()) < 0) return -1;
    // The slot is non-null when an earlier import attempt failed after this step. The new type is
    // stored before the old one is released, because releasing it may run code that reads the
    // slot. The state and the module hold one reference each.
    PyTypeObject* old = *slot;
    *slot = reinterpret_cast<PyTypeObject*>(type_object.release());
    Py_XDECREF(old);
    return 0;
}

// Value of numpy.array's copy= that copies only when needed.
PyObject* copy_if_needed_for(PyObject* numpy) {
    Ref version = Ref::steal(PyObject_GetAttrString(numpy, "__version__"));
    if (!version) return nullptr;
    const char* text = PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8(version.get()) : nullptr;
    if (text == nullptr) {
        // PyUnicode_AsUTF8 sets its own exception when it fails; a version that is not a string
        // has set none, so the error is raised here.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "numpy.__version__ is not a string");
        return nullptr;
    }
    // atoi stops at the first non-digit: "2.1.0" gives 2 and None, "1.26.4" gives 1 and False.
    // From NumPy 2 on, copy=False raises when a copy cannot be avoided, and None took over the
    // older meaning. The singletons are returned without a new reference.
    return std::atoi(text) >= 2 ? Py_None : Py_False;
}

int import_numpy(PyObject* module) {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    static const char* const kTypes[] = {"dtype", "flatiter", "broadcast", "ndarray", "ufunc"};
    // A check alone: the types are looked up and dropped again, so that a broken or replaced numpy
    // fails the import here and not in a later call.
    for (const char* attr : kTypes) {
        Ref type = Ref::steal(PyObject_GetAttrString(numpy.get(), attr));
        if (!type) return -1;
        if (!PyType_Check(type.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", "numpy", attr);
            return -1;
        }
    }
    PyObject* copy = copy_if_needed_for(numpy.get());
    if (copy == nullptr) return -1;
    if (PyObject_SetAttrString(module, "np", numpy.get()) < 0) return -1;
    decimate_keep_numpy(numpy.get());
    numpy_direct_init(numpy.get());
    ProcessState& state = process_state();
    state.numpy_copy_if_needed = copy;
    // numpy.release() empties the Ref, so the uses of numpy.get() must stay above this point. The
    // reference moves into the state, and the one from an earlier failed attempt is dropped last.
    PyObject* old = state.numpy;
    state.numpy = numpy.release();
    Py_XDECREF(old);
    return 0;
}

int create_marker() {
    // A plain object() has an identity no other live object shares, so it can be recognised by
    // pointer comparison.
    PyObject* marker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (marker == nullptr) return -1;
    ProcessState& state = process_state();
    PyObject* old = state.construction_marker;
    state.construction_marker = marker;
    Py_XDECREF(old);
    return 0;
}

// The names of InternedNames, made once; later imports keep them.
int intern_names(InternedNames& names) {
    // The contact_fields order matches the argument order of Contact as ray_collision builds it:
    // point, normal, depth, then the two features.
    const struct {
        PyObject** slot;
        const char* text;
    } entries[] = {
        {&names.np, "np"},
        {&names.array, "array"},
        {&names.float32, "float32"},
        {&names.contact, "Contact"},
        {&names.id, "_id"},
        {&names.init, "__init__"},
        {&names.contact_fields[0], "point"},
        {&names.contact_fields[1], "normal"},
        {&names.contact_fields[2], "depth"},
        {&names.contact_fields[3], "feature1"},
        {&names.contact_fields[4], "feature2"},
    };
    for (const auto& entry : entries) {
        // After a failure part-way, the names already made stay, and the next attempt carries on
        // with the empty slots without leaking the others.
        if (*entry.slot != nullptr) continue;
        *entry.slot = PyUnicode_InternFromString(entry.text);
        if (*entry.slot == nullptr) return -1;
    }
    return 0;
}

// Stops at the first failing step and undoes nothing. A later attempt copes with what is left:
// interned names are kept, while types, NumPy and the marker are replaced. The functions are added
// after the types and NumPy are in place.
int execute_steps(PyObject* module) {
    ProcessState& state = process_state();
    if (intern_names(state.names) < 0) return -1;
    // The version the module was compiled for, from the interpreter's own
    // headers; a different running version gets a RuntimeWarning.
    if (version_check(Py_GetVersion(), PY_MAJOR_VERSION, PY_MINOR_VERSION) < 0) return -1;
    if (bind_builtins_and_register(module) < 0) return -1;
    if (create_and_bind_type(module, "AABB", &aabb_type_spec, &state.aabb_type) < 0 ||
        create_and_bind_type(module, "AABBSet", &aabbset_type_spec, &state.aabbset_type) < 0 ||
        create_and_bind_type(module, "TriMesh", &trimesh_type_spec, &state.trimesh_type) < 0) {
        return -1;
    }
    if (import_numpy(module) < 0) return -1;
    if (create_marker() < 0) return -1;
    if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
    if (PyModule_AddFunctions(module, batch_functions) < 0) return -1;
    if (PyModule_AddFunctions(module, proximity_functions) < 0) return -1;
    if (contact_class_create(module) < 0) return -1;
    if (PyModule_AddIntConstant(module, "C_BUFFER_MANAGER_SHARED", 1) < 0 ||
        PyModule_AddIntConstant(module, "C_BUFFER_MANAGER_SYSTEM", 0) < 0 ||
        PyModule_AddIntConstant(module, "C_BUFFER_MANAGER__MAX", 2) < 0) {
        return -1;
    }
    if (PyModule_AddStringConstant(module, "__version__", COLMESH_VERSION) < 0) return -1;
    if (PyModule_AddFunctions(module, pickling_functions) < 0) return -1;
#ifdef COLMESH_TESTING
    if (testing_hooks_add(module) < 0) return -1;
#endif
    return 0;
}

int module_exec(PyObject* module) {
    ProcessState& state = process_state();
    if (state.module != nullptr) {
        // module_create hands out the recorded module on a repeated import, so running the execute
        // step on it again must succeed without doing anything.
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'colmesh' has already been imported. Re-initialisation is not supported.");
        add_traceback("init colmesh");
        return -1;
    }
    Py_INCREF(module);
    // Recorded before the steps run, so an import of this module triggered from inside them, for
    // instance while NumPy loads, gets this object and not a second one.
    state.module = module;
    int status;
    try {
        // A C++ exception must not travel through the interpreter's C frames, so it is turned into
        // a Python exception in the handler.
        status = execute_steps(module);
    } catch (...) {
        set_error_from_current_exception();
        status = -1;
    }
    if (status == 0) return 0;
    // A failure return without an exception set would surface as a SystemError, so a step that
    // failed silently gets an ImportError.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init colmesh");
    add_traceback("init colmesh");
    // Cleared before the reference is dropped, so the state does not point at a destroyed module
    // and the next import can create a new one. The recorded interpreter id stays.
    state.module = nullptr;
    Py_DECREF(module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// Multi-phase initialisation rejects a negative m_size. The 0 fits because the lasting data sits
// in process_state(), not in the module object.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "colmesh",     // m_name
    kModuleDoc,    // m_doc
    0,             // m_size: no per-module state
    nullptr,       // m_methods: functions are bound by the execute step
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace colmesh::binding

// Returns the definition, not a module; the import system then runs the create and execute slots.
// The part after PyInit_ must equal the module name, or the loader does not find the symbol.
PyMODINIT_FUNC PyInit_colmesh(void) {
    return PyModuleDef_Init(&colmesh::binding::module_def);
}
