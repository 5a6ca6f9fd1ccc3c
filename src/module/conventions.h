// Calling conventions shared by every Python-visible callable of the
// module: owning references, argument binding with the module's error
// messages, scalar conversions, typed buffer views, the error helpers
// (deletion, traceback entries, C++ exception guard), refusal of pickling
// and the NumPy helpers.
//
// Error protocol: functions returning int give 0 on success and -1 with a
// Python error set; functions returning a Ref give an empty Ref with a
// Python error set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>  // PyMemberDef flags and types (T_PYSSIZET, READONLY)

#include <cfloat>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace colmesh::binding {

// ---------------------------------------------------------------------------
// Owning reference.

class Ref {
public:
    Ref() noexcept = default;
    // Take over a new reference (may be null).
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Take a new reference to a borrowed object (may be null).
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hand the reference to the caller; the Ref becomes empty.
    PyObject* release() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    // Drop the current reference and take over `obj` (a new reference).
    void reset(PyObject* obj = nullptr) noexcept {
        PyObject* old = obj_;
        obj_ = obj;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Signatures for introspection.
//
// How a callable gets its signature: its docstring starts with
//     COLMESH_SIGNATURE("name(parameters)") "the docstring itself"
// which puts "name(parameters)\n--\n\n" in front of the text. CPython reads
// that first line as the callable's __text_signature__ (what
// inspect.signature parses) and strips it from __doc__, so __doc__ is the
// text alone, and None when there is none. `name` is the method's or
// function's own name and, for a class docstring (Py_tp_doc), the class
// name; the parameters are written in Python syntax with "$self" first for
// methods and "/" after the positional-only ones, e.g.
//     COLMESH_SIGNATURE("merge($self, aabb, /)")
//     COLMESH_SIGNATURE("trimesh_ray_collision(trimesh, origin, direction, tmax)")
//     COLMESH_SIGNATURE("AABBSet(count, flag=None)")
// Every public function, method and class does this (the private test
// entry points need not), and the stub colmesh.pyi states the same
// parameters: stubtest, run by make test, compares the two, and
// test_introspection.py lists every signature.
#define COLMESH_SIGNATURE(signature) signature "\n--\n\n"

// ---------------------------------------------------------------------------
// Error reporting.

// Add a traceback entry for the callable `qualname` (the full name, e.g.
// "colmesh.AABB.__cinit__") to the pending exception. Every error path that
// leaves a function, method, property or constructor calls this once.
void add_traceback(const char* qualname) noexcept;

// Inside a catch block: turn the active C++ exception into a Python error.
// std::bad_alloc becomes MemoryError, other std::exception a RuntimeError
// with its what(), anything else a SystemError.
void set_error_from_current_exception() noexcept;

// Run `body` so that no C++ exception leaves it and every failure carries
// the traceback entry `qualname`. `body` returns PyObject* (new reference,
// null on error), Ref (empty on error), or an integer type (-1 on error);
// Ref results are handed out as PyObject*. The guard itself is noexcept.
template <class F>
auto guard(const char* qualname, F&& body) noexcept {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_same_v<R, Ref>) {
        try {
            Ref result = body();
            if (!result) add_traceback(qualname);
            return result.release();
        } catch (...) {
            set_error_from_current_exception();
        }
        add_traceback(qualname);
        return static_cast<PyObject*>(nullptr);
    } else if constexpr (std::is_pointer_v<R>) {
        try {
            R result = body();
            if (result == nullptr) add_traceback(qualname);
            return result;
        } catch (...) {
            set_error_from_current_exception();
        }
        add_traceback(qualname);
        return static_cast<R>(nullptr);
    } else {
        static_assert(std::is_integral_v<R>, "guard: body must return PyObject*, Ref or an integer");
        try {
            R result = body();
            if (result == static_cast<R>(-1)) add_traceback(qualname);
            return result;
        } catch (...) {
            set_error_from_current_exception();
        }
        add_traceback(qualname);
        return static_cast<R>(-1);
    }
}

// Last step of the tp_dealloc of the module's classes (heap types): free
// the instance's memory and drop the reference every instance holds to its
// type. tp_traverse of a GC class visits Py_TYPE(self) for the same reason.
void instance_free(PyObject* self) noexcept;

// NotImplementedError "__del__" (deleting an attribute that has a setter).
int raise_attribute_deletion() noexcept;
// NotImplementedError "Subscript deletion not supported by <type name>".
int raise_subscript_deletion(PyObject* self) noexcept;
// IndexError "Out of bounds on buffer access (axis <axis>)".
int raise_buffer_out_of_bounds(int axis) noexcept;

// ---------------------------------------------------------------------------
// Argument binding for constructors and module-level functions: each
// parameter may be given by position or by keyword.

struct Signature {
    const char* name;           // callable name in messages ("__cinit__", "trimesh_ray_collision")
    const char* const* params;  // parameter names, in order
    Py_ssize_t count;           // number of parameters
    Py_ssize_t required;        // the first `required` parameters have no default
};

template <Py_ssize_t N>
constexpr Signature make_signature(const char* name, const char* const (&params)[N], Py_ssize_t required) {
    return Signature{name, params, N, required};
}

// Bind the call's arguments to values[0 .. sig.count-1] (borrowed
// references). A parameter that is not given leaves its slot untouched, so
// pre-fill optional slots with their defaults. Errors (TypeError):
// positional count, unexpected keyword, multiple values, non-string keyword.
// Tuple/dict form (tp_new, tp_init, METH_VARARGS|METH_KEYWORDS); kwds may be null.
int parse_arguments(const Signature& sig, PyObject* args, PyObject* kwds, PyObject** values) noexcept;
// Vectorcall form (METH_FASTCALL|METH_KEYWORDS); kwnames may be null.
// Inline for the common call, positional arguments only and as many as
// the signature takes: they bind without a call. Everything else goes to
// parse_arguments_keywords, which binds (or refuses) any call.
int parse_arguments_keywords(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject** values) noexcept;
inline int parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** values) noexcept {
    if (kwnames == nullptr && nargs >= sig.required && nargs <= sig.count) {
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
        return 0;
    }
    return parse_arguments_keywords(sig, args, nargs, kwnames, values);
}

// ---------------------------------------------------------------------------
// Scalar conversions.

// double -> 32-bit float, rounded to nearest; finite values beyond the
// float range round to +-FLT_MAX or +-inf as IEEE rounding does. (Inline,
// as the next one: every vector argument item goes through both.)
inline float creal_from_double(double value) noexcept {
    static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);
    // Converting a finite double outside the float range is undefined in
    // C++; give the IEEE round-to-nearest result explicitly. Halfway between
    // FLT_MAX and 2^128 rounds to even, which is infinity.
    constexpr double kMax = static_cast<double>(FLT_MAX);
    constexpr double kHalfway = 0x1.ffffffp127;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (value > kMax) return value >= kHalfway ? kInf : FLT_MAX;
    if (value < -kMax) return value <= -kHalfway ? -kInf : -FLT_MAX;
    return static_cast<float>(value);  // in range, infinite or NaN
}
// Float parameter: Python float conversion (float, int, __float__,
// __index__) to double, then rounded to a 32-bit float. Python's own
// TypeError on failure.
inline int to_creal(PyObject* obj, float* out) noexcept {
    double value;
    if (PyFloat_CheckExact(obj)) {
        value = PyFloat_AS_DOUBLE(obj);
    } else {
        value = PyFloat_AsDouble(obj);
        if (value == -1.0 && PyErr_Occurred()) return -1;
    }
    *out = creal_from_double(value);
    return 0;
}
// Signed 32-bit parameter: int, or any object with __int__ (floats are
// truncated toward zero) or __index__. TypeError "an integer is required",
// "__int__ returned non-int (type X)", the DeprecationWarning for a strict
// int subclass, OverflowError outside the 32-bit range.
int to_int32(PyObject* obj, std::int32_t* out) noexcept;
// Unsigned 32-bit parameter: as to_int32; a negative value raises
// OverflowError "can't convert negative value to CUINT32".
int to_uint32(PyObject* obj, std::uint32_t* out) noexcept;
// Index parameter: `key` is compared with 0 (<) and with `count` (>=) as
// Python objects, either raising IndexError(range_message); then it is
// converted through the index protocol. Python's own TypeError when the
// comparison or the conversion is impossible.
int to_index(PyObject* key, Py_ssize_t count, const char* range_message, Py_ssize_t* out) noexcept;
// Truth value: True, False and None directly, others via their truth protocol.
int to_flag(PyObject* obj, int* out) noexcept;
// TypeError "Argument '<param>' must not be None".
int require_not_none(PyObject* obj, const char* param) noexcept;
// TypeError "Argument '<param>' has incorrect type (expected X, got Y)"
// unless obj is an instance of `type` or of a subclass.
int require_instance(PyObject* obj, PyTypeObject* type, const char* param) noexcept;

// ---------------------------------------------------------------------------
// Typed, C-contiguous buffer views (Python buffer protocol).

enum class ElementType { Float32, Float64, Int32, UInt32 };

class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }

    // Acquire `obj` as a C-contiguous buffer of `ndim` dimensions whose
    // elements are `type` (any format of that kind and size matches, e.g.
    // 'i' or 'l' of 4 bytes for Int32), writable when asked. Errors:
    // the exporter's own (TypeError for objects without the protocol,
    // ValueError for read-only arrays); ValueError "Buffer has wrong number
    // of dimensions (expected %d, got %d)", "Buffer dtype mismatch, expected
    // 'float' but got 'double'", "Buffer byte order mismatch",
    // "Buffer not C contiguous.".
    int acquire(PyObject* obj, ElementType type, int ndim, bool writable) noexcept;
    void release() noexcept;

    bool acquired() const noexcept { return acquired_; }
    void* data() const noexcept { return view_.buf; }
    template <class T>
    T* data_as() const noexcept { return static_cast<T*>(view_.buf); }
    int ndim() const noexcept { return view_.ndim; }
    Py_ssize_t shape(int axis) const noexcept { return view_.shape[axis]; }
    // Number of elements (product of the shape).
    Py_ssize_t size() const noexcept { return view_.itemsize > 0 ? view_.len / view_.itemsize : 0; }

private:
    Py_buffer view_{};
    bool acquired_ = false;
};

// ---------------------------------------------------------------------------
// Pickling refusal: replace `__reduce__` (no arguments) and `__setstate__`
// (one argument) of a ready type by methods raising TypeError "no default
// __reduce__ due to non-trivial __cinit__". On failure: RuntimeError
// "Unable to initialize pickling for <tp_name>".
int install_pickle_refusal(PyTypeObject* type) noexcept;

// ---------------------------------------------------------------------------
// Module namespace and NumPy.

// The module-global `name`, looked up at each call in the module namespace,
// then in builtins; NameError "name '<name>' is not defined" otherwise.
Ref module_global(const char* name) noexcept;
// The same with the name as a str object (interned: see names() in state.h).
Ref module_global(PyObject* name) noexcept;
// np.array(obj, dtype=np.<dtype_attr>, copy=<only when needed>, order="C"),
// with `np` looked up in the module namespace. dtype_attr: "float32", "int32", ...
Ref numpy_array(PyObject* obj, const char* dtype_attr) noexcept;

// A function object that binds as a method when stored in a plain class's
// namespace (for the classes created with type(...)). Its __module__ is
// "colmesh"; the function receives self as its first positional argument.
Ref plain_class_method(PyMethodDef* def) noexcept;

// A class's version tag, 0 when it has no valid one. The interpreter gives
// a class a new tag whenever its namespace, bases or slots change, so an
// answer that depends only on those may be kept with the tag it was found
// under and given again while the tag stays. (Inline: the checks of the
// Contact and TriMesh classes read it at every call.)
inline unsigned int class_version_tag(const PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 on a tag is valid exactly when it is not 0; the flag is
    // no longer kept.
    return type->tp_version_tag;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}
// The same, having the interpreter assign a tag first when the class has
// none (it runs no Python code for that); 0 when it cannot.
unsigned int class_version_tag_assigned(PyTypeObject* type) noexcept;

}  // namespace colmesh::binding
