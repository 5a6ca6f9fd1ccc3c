// Private entry points that exercise the calling conventions directly, for
// the binding's own tests. Compiled only into builds configured with
// COLMESH_TESTING=ON; release builds expose none of them.
#ifdef COLMESH_TESTING

#include <cstring>
#include <new>
#include <stdexcept>

#include "contact.h"
#include "module.h"
#include "numpy_direct.h"

namespace colmesh::binding {
namespace {

// Used for the vectorcall form and for the three-argument tuple/dict form, neither of which has
// the type PyCFunction. The table's flags must name the form that F really has.
template <auto F>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

const char* const kSignatureParams[] = {"a", "b", "c"};
// One signature serves both forms below, so differing results for the same call come from the
// argument parsing and not from the declaration.
constexpr Signature kSignature = make_signature("testing_signature", kSignatureParams, 2);

// testing_signature(a, b, c=None) in the vectorcall form.
PyObject* testing_signature(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh._testing_signature", [&]() -> PyObject* {
        // The None placed here shows up in the result when c is omitted: a call with (1, 2)
        // returns (1, 2, None).
        PyObject* values[3] = {nullptr, nullptr, Py_None};
        if (parse_arguments(kSignature, args, nargs, kwnames, values) < 0) return nullptr;
        // The parsed values are borrowed, and PyTuple_Pack takes its own references, so there is
        // nothing to release on either path.
        return PyTuple_Pack(3, values[0], values[1], values[2]);
    });
}

// The same signature in the tuple/dict form.
PyObject* testing_signature_tuple(PyObject*, PyObject* args, PyObject* kwds) {
    return guard("colmesh._testing_signature_tuple", [&]() -> PyObject* {
        // Same default as in the vectorcall form, so that the two can be compared directly.
        PyObject* values[3] = {nullptr, nullptr, Py_None};
        if (parse_arguments(kSignature, args, kwds, values) < 0) return nullptr;
        return PyTuple_Pack(3, values[0], values[1], values[2]);
    });
}

// _testing_convert(kind, value): the converted value as a Python object.
PyObject* testing_convert(PyObject*, PyObject* args) {
    return guard("colmesh._testing_convert", [&]() -> PyObject* {
        const char* kind;
        PyObject* value;
        // Neither result is owned here: kind points into the str argument, and value is a borrowed
        // reference.
        if (!PyArg_ParseTuple(args, "sO", &kind, &value)) return nullptr;
        if (std::strcmp(kind, "creal") == 0) {
            // The result passes through a 32-bit float, so precision loss is visible: 16777217 has
            // no float form and cannot come back unchanged.
            float out;
            if (to_creal(value, &out) < 0) return nullptr;
            return PyFloat_FromDouble(out);
        }
        if (std::strcmp(kind, "int32") == 0) {
            std::int32_t out;
            if (to_int32(value, &out) < 0) return nullptr;
            return PyLong_FromLong(out);
        }
        if (std::strcmp(kind, "uint32") == 0) {
            std::uint32_t out;
            if (to_uint32(value, &out) < 0) return nullptr;
            // The unsigned call is needed for the upper half of the range. 4294967295 would not
            // fit a signed long on platforms where that is 32 bits wide.
            return PyLong_FromUnsignedLong(out);
        }
        if (std::strcmp(kind, "flag") == 0) {
            // Returned as an int and not as a bool, so the exact number to_flag stored can be
            // seen.
            int out;
            if (to_flag(value, &out) < 0) return nullptr;
            return PyLong_FromLong(out);
        }
        // This kind and the next check without converting, so None means the value was accepted
        // and a refusal shows as an exception.
        if (std::strcmp(kind, "not_none") == 0) {
            if (require_not_none(value, "matrix") < 0) return nullptr;
            Py_RETURN_NONE;
        }
        if (std::strcmp(kind, "aabb") == 0) {
            // aabb_type() is asked on each call, so the check uses the type it returns at that
            // moment.
            if (require_instance(value, aabb_type(), "aabb") < 0) return nullptr;
            Py_RETURN_NONE;
        }
        // Reached only when kind matched none of the names above; the matching branches all
        // return.
        PyErr_SetString(PyExc_ValueError, "unknown conversion");
        return nullptr;
    });
}

// _testing_index(key, count)
PyObject* testing_index(PyObject*, PyObject* args) {
    return guard("colmesh._testing_index", [&]() -> PyObject* {
        PyObject* key;
        Py_ssize_t count;
        // The "n" code reads count as a Py_ssize_t, the width to_index takes.
        if (!PyArg_ParseTuple(args, "On", &key, &count)) return nullptr;
        Py_ssize_t index;
        // The message is passed in by the caller, so a test can recognise a range error raised
        // through this hook. The returned number is the index to_index stored, which need not be
        // the key as given.
        if (to_index(key, count, "test index out of range", &index) < 0) return nullptr;
        return PyLong_FromSsize_t(index);
    });
}

// _testing_buffer(obj, type_name, ndim, writable): (shape tuple, first element or None)
PyObject* testing_buffer(PyObject*, PyObject* args) {
    return guard("colmesh._testing_buffer", [&]() -> PyObject* {
        PyObject* obj;
        const char* type_name;
        int ndim;
        int writable;
        // The "p" code accepts any object for writable and stores its truth value as 0 or 1.
        if (!PyArg_ParseTuple(args, "Osip", &obj, &type_name, &ndim, &writable)) return nullptr;
        ElementType type;
        if (std::strcmp(type_name, "float32") == 0) {
            type = ElementType::Float32;
        } else if (std::strcmp(type_name, "float64") == 0) {
            type = ElementType::Float64;
        } else if (std::strcmp(type_name, "int32") == 0) {
            type = ElementType::Int32;
        } else {
            // Every name other than the three above selects UInt32, including a misspelt one.
            type = ElementType::UInt32;
        }
        BufferView view;
        // ndim and the writable request go to acquire as given, so a mismatch is reported by the
        // view and not by this hook.
        if (view.acquire(obj, type, ndim, writable != 0) < 0) return nullptr;
        Ref shape = Ref::steal(PyTuple_New(view.ndim()));
        if (!shape) return nullptr;
        for (int axis = 0; axis < view.ndim(); ++axis) {
            PyObject* extent = PyLong_FromSsize_t(view.shape(axis));
            if (extent == nullptr) return nullptr;
            // PyTuple_SET_ITEM takes over the reference to extent. If a later extent fails,
            // dropping shape releases those already stored; a tuple may be destroyed with empty
            // slots.
            PyTuple_SET_ITEM(shape.get(), axis, extent);
        }
        Ref first;
        // An empty buffer has no element 0 to read, so None takes its place. This test must stay
        // ahead of the typed reads.
        if (view.size() == 0) {
            first = Ref::borrow(Py_None);
        } else if (type == ElementType::Float32) {
            first = Ref::steal(PyFloat_FromDouble(view.data_as<float>()[0]));
        } else if (type == ElementType::Float64) {
            first = Ref::steal(PyFloat_FromDouble(view.data_as<double>()[0]));
        } else if (type == ElementType::Int32) {
            first = Ref::steal(PyLong_FromLong(view.data_as<std::int32_t>()[0]));
        } else {
            first = Ref::steal(PyLong_FromUnsignedLong(view.data_as<std::uint32_t>()[0]));
        }
        // One test covers a failed number creation in whichever branch ran.
        if (!first) return nullptr;
        Ref size = Ref::steal(PyLong_FromSsize_t(view.size()));
        if (!size) return nullptr;
        // The order is shape, total size, first element. A float32 array of shape (2, 3) beginning
        // with 1.5 gives ((2, 3), 6, 1.5).
        return PyTuple_Pack(3, shape.get(), size.get(), first.get());
    });
}

// _testing_numpy_array(obj, dtype_attr)
PyObject* testing_numpy_array(PyObject*, PyObject* args) {
    // Here the lambda returns a Ref, where most hooks return a raw pointer, so this also exercises
    // guard with that result type. An empty Ref stands for failure with the exception already set.
    return guard("colmesh._testing_numpy_array", [&]() -> Ref {
        PyObject* obj;
        const char* dtype;
        if (!PyArg_ParseTuple(args, "Os", &obj, &dtype)) return Ref();
        return numpy_array(obj, dtype);
    });
}

// _testing_raise(kind): failures of every origin through the guard.
PyObject* testing_raise(PyObject*, PyObject* arg) {
    return guard("colmesh._testing_raise", [&]() -> PyObject* {
        // Gives null with an exception set when arg is not a str. The text belongs to arg, so it
        // is not freed here.
        const char* kind = PyUnicode_AsUTF8(arg);
        if (kind == nullptr) return nullptr;
        // The throws sit inside the lambda because a C++ exception must not unwind through the
        // interpreter's C frames; guard is the boundary that has to stop it.
        if (std::strcmp(kind, "bad_alloc") == 0) throw std::bad_alloc();
        if (std::strcmp(kind, "runtime_error") == 0) throw std::runtime_error("core failure");
        // An int does not derive from std::exception, so a handler for that base class would not
        // catch it.
        if (std::strcmp(kind, "other") == 0) throw 42;
        // This branch and the next call a helper that raises the Python error, then report failure
        // themselves by returning nullptr.
        if (std::strcmp(kind, "attribute_deletion") == 0) {
            raise_attribute_deletion();
            return nullptr;
        }
        if (std::strcmp(kind, "out_of_bounds") == 0) {
            raise_buffer_out_of_bounds(1);
            return nullptr;
        }
        // Any other kind becomes the message of a ValueError, so "abc" raises ValueError("abc").
        // It covers an error set through the C API with no C++ exception involved.
        PyErr_SetString(PyExc_ValueError, kind);
        return nullptr;
    });
}

// _testing_subscript_deletion(obj)
PyObject* testing_subscript_deletion(PyObject*, PyObject* obj) {
    // The lambda returns an int status, the convention of CPython's assignment slots, so guard is
    // exercised with that type too. A negative status is then turned into the nullptr a method
    // must return.
    int status = guard("colmesh._testing_subscript_deletion", [&]() -> int { return raise_subscript_deletion(obj); });
    if (status < 0) return nullptr;
    Py_RETURN_NONE;
}

// _testing_global(name)
PyObject* testing_global(PyObject*, PyObject* arg) {
    return guard("colmesh._testing_global", [&]() -> Ref {
        const char* name = PyUnicode_AsUTF8(arg);
        if (name == nullptr) return Ref();
        // The Ref from module_global is passed on unchanged, an empty one included.
        return module_global(name);
    });
}

// A method for a plain class: returns (self, value).
PyObject* testing_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Both are static because sig is a static constant that refers to params, and the address of a
    // local array would not be a constant expression.
    static const char* const params[] = {"self", "value"};
    // self is an ordinary required parameter here and arrives as the first argument; the unnamed
    // C-level argument is not read.
    static constexpr Signature sig = make_signature("method", params, 2);
    return guard("colmesh._Plain.method", [&]() -> PyObject* {
        // No defaults are needed with both parameters required. The slots are uninitialised until
        // parse_arguments succeeds and must not be read before that.
        PyObject* values[2];
        if (parse_arguments(sig, args, nargs, kwnames, values) < 0) return nullptr;
        return PyTuple_Pack(2, values[0], values[1]);
    });
}

// Needs static storage: CPython method and function objects keep a pointer to their PyMethodDef
// and do not copy it.
PyMethodDef testing_method_def = {"method", as_cfunction<testing_method>(), METH_FASTCALL | METH_KEYWORDS, nullptr};

// _testing_plain_class(): a class made by type(...) holding one method.
PyObject* testing_plain_class(PyObject*, PyObject*) {
    return guard("colmesh._testing_plain_class", [&]() -> PyObject* {
        Ref method = plain_class_method(&testing_method_def);
        if (!method) return nullptr;
        // In "s()N" the empty pair is the bases tuple, and "N" hands over the dict reference that
        // Py_BuildValue returns. If building the dict fails, the null makes this call fail with
        // that error. The "O" inside the dict takes its own reference, so method still releases
        // the first.
        return PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N", "_Plain",
                                     Py_BuildValue("{sO}", "method", method.get()));
    });
}

// _testing_version_check(running_version, build_major, build_minor): the
// import's check against a simulated build.
PyObject* testing_version_check(PyObject*, PyObject* args) {
    return guard("colmesh._testing_version_check", [&]() -> PyObject* {
        const char* running;
        int major;
        int minor;
        if (!PyArg_ParseTuple(args, "sii", &running, &major, &minor)) return nullptr;
        // The running version is a string while the build is two numbers, so a mismatch can be
        // simulated without another interpreter. Success returns None; a refusal leaves the
        // exception from version_check in place.
        if (version_check(running, major, minor) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

// _testing_direct_paths(): whether a call made now would take the direct
// paths, as (np.array, np.array with np.float32, the Contact class bound now).
PyObject* testing_direct_paths(PyObject*, PyObject*) {
    return guard("colmesh._testing_direct_paths", [&]() -> PyObject* {
        const bool array = numpy_array_untouched();
        const bool float32 = numpy_float32_array_untouched();
        // The class is looked up on each call, so replacing Contact between two calls can change
        // the third answer. A failed lookup raises and does not count as False.
        Ref cls = contact_class_lookup();
        if (!cls) return nullptr;
        const bool contact = contact_class_untouched(cls.get());
        // "O" adds a reference to the shared True and False objects, so passing them borrowed is
        // correct.
        return Py_BuildValue("(OOO)", array ? Py_True : Py_False, float32 ? Py_True : Py_False,
                             contact ? Py_True : Py_False);
    });
}

// _testing_version_tag(cls): the class's valid version tag, 0 for none.
PyObject* testing_version_tag(PyObject*, PyObject* cls) {
    return guard("colmesh._testing_version_tag", [&]() -> PyObject* {
        // METH_O lets any object through, so this check must precede the cast; reading type fields
        // from an ordinary instance would read unrelated memory.
        if (!PyType_Check(cls)) {
            PyErr_SetString(PyExc_TypeError, "a class is needed");
            return nullptr;
        }
        return PyLong_FromUnsignedLong(class_version_tag(reinterpret_cast<PyTypeObject*>(cls)));
    });
}

// The flags decide what the second argument is: a tuple for METH_VARARGS, the object itself for
// METH_O, and null for METH_NOARGS. That is why the METH_O hooks parse no tuple. Entries without
// as_cfunction already have the two-argument PyCFunction type.
PyMethodDef testing_functions[] = {
    {"_testing_signature", as_cfunction<testing_signature>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_testing_signature_tuple", as_cfunction<testing_signature_tuple>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_testing_convert", testing_convert, METH_VARARGS, nullptr},
    {"_testing_index", testing_index, METH_VARARGS, nullptr},
    {"_testing_buffer", testing_buffer, METH_VARARGS, nullptr},
    {"_testing_numpy_array", testing_numpy_array, METH_VARARGS, nullptr},
    {"_testing_raise", testing_raise, METH_O, nullptr},
    {"_testing_subscript_deletion", testing_subscript_deletion, METH_O, nullptr},
    {"_testing_global", testing_global, METH_O, nullptr},
    {"_testing_plain_class", testing_plain_class, METH_NOARGS, nullptr},
    {"_testing_version_check", testing_version_check, METH_VARARGS, nullptr},
    {"_testing_direct_paths", testing_direct_paths, METH_NOARGS, nullptr},
    {"_testing_version_tag", testing_version_tag, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0, or -1 with an exception set. The functions created keep pointers into
// testing_functions, so that table must live as long as they do.
int testing_hooks_add(PyObject* module) {
    return PyModule_AddFunctions(module, testing_functions);
}

}  // namespace colmesh::binding

#endif  // COLMESH_TESTING
