/*
 * Turns Python arguments, numbers and buffers into checked C++ values, and turns failures into
 * Python exceptions. A call's arguments go through one of the two parse functions, which fill an
 * array of borrowed object pointers from a Signature; the scalar conversions, the type checks or
 * BufferView::acquire then take the objects one at a time. The int-returning functions give 0 on
 * success and -1 with an exception set, and those returning Ref give an empty one on failure, so a
 * caller only has to pass the failure on. The rest prepares classes and looks up names in the
 * module namespace, which is also where numpy_array finds NumPy. Nearly everything here calls the
 * interpreter, so the calling thread must hold the GIL.
 */
#include "conventions.h"

#include <frameobject.h>  // PyFrame_New

#include <cstring>
#include <exception>

#include "state.h"

namespace colmesh::binding {

// ---------------------------------------------------------------------------
// Error reporting.

// The entry is a frame of an empty code object named `qualname`, pushed
// onto the pending exception's traceback with the public frame and
// traceback calls (the interpreter's private helper for this is not
// declared by every supported version). It carries no source line; a file
// name in angle brackets keeps the traceback printer from searching for a
// file of that name. The exception is set aside while the objects are made;
// if they cannot be made, the pending error is kept without the entry.
void add_traceback(const char* qualname) noexcept {
    // PyTraceBack_Here extends the exception being raised, so with none pending there is nothing
    // to attach an entry to.
    if (!PyErr_Occurred()) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
#endif
    // Stays null if any of the three objects below cannot be made; the later steps test only this.
    PyFrameObject* frame = nullptr;
    if (PyObject* globals = PyDict_New()) {
        if (PyCodeObject* code = PyCode_NewEmpty("<colmesh>", qualname, 0)) {
            // The frame takes its own references to the code object and the dict, so both are
            // released here whether or not it was made.
            frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
            Py_DECREF(code);
        }
        Py_DECREF(globals);
    }
    // Drops the error of the failed creation step, so that only the caller's exception remains
    // once it is put back.
    if (frame == nullptr) PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, tb);
#endif
    // Must come after the exception is restored: the entry is added to the traceback of whatever
    // exception is current at this moment.
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// Call only from inside a catch block. The bare throw rethrows the exception being handled in
// order to sort it by type, and without one it would end the process through std::terminate.
void set_error_from_current_exception() noexcept {
    try {
        // std::bad_alloc derives from std::exception, so its handler has to stand first; otherwise
        // running out of memory would surface as RuntimeError instead of MemoryError.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in colmesh");
    }
}

// For instances of heap types, each of which owns a reference to its type. The type is read first
// because self is gone after tp_free, and released last because tp_free is reached through it.
void instance_free(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The -1 lets a setter return this call's result directly when it is asked to delete the
// attribute.
int raise_attribute_deletion() noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
}

int raise_subscript_deletion(PyObject* self) noexcept {
    PyErr_Format(PyExc_NotImplementedError, "Subscript deletion not supported by %.200s", Py_TYPE(self)->tp_name);
    return -1;
}

int raise_buffer_out_of_bounds(int axis) noexcept {
    PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
    return -1;
}

// ---------------------------------------------------------------------------
// Argument binding.

namespace {

// Chooses the wording from the side on which the count is wrong. With required 2 and count 4, one
// argument gives "at least 2 positional arguments (1 given)" and five give "at most 4"; when both
// limits are equal it says "exactly". Returns -1 so callers can return it directly.
int raise_positional_count(const Signature& sig, Py_ssize_t given) {
    const bool exact = sig.required == sig.count;
    const char* how;
    Py_ssize_t expected;
    if (given < sig.required) {
        how = exact ? "exactly" : "at least";
        expected = sig.required;
    } else {
        how = exact ? "exactly" : "at most";
        expected = sig.count;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name, how,
                 expected, expected == 1 ? "" : "s", given);
    return -1;
}

// A key that is not a str matches no parameter and raises nothing here; bind_keywords reports it
// in its second pass.
bool keyword_is(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// Keywords are visited through `for_each(callback)`, where callback(key,
// value) returns false to stop; this serves both the dict and the
// vectorcall form. Parameters after the positional ones are filled by name
// first, so a missing required parameter is reported before any problem
// with the keywords themselves; then every keyword that filled nothing is
// explained, the first one in call order deciding the message.
template <class ForEach>
int bind_keywords(const Signature& sig, Py_ssize_t nargs, Py_ssize_t nkw, ForEach for_each, PyObject** values) {
    // Counts parameters filled, not keywords seen. A keyword can match only one name, so equality
    // with nkw later proves that every keyword was used.
    Py_ssize_t matched = 0;
    // Starts after the positional arguments, so a keyword naming one of those is not matched here
    // and is left for the second pass to report as a duplicate.
    for (Py_ssize_t i = nargs; i < sig.count; ++i) {
        PyObject* found = nullptr;
        for_each([&](PyObject* key, PyObject* value) {
            if (keyword_is(key, sig.params[i])) {
                found = value;
                return false;
            }
            return true;
        });
        if (found != nullptr) {
            values[i] = found;
            ++matched;
        } else if (i < sig.required) {
            // Here nargs <= i < required, so the message takes its "too few" form. It counts
            // positional arguments alone, even if other keywords were given.
            return raise_positional_count(sig, nargs);
        }
    }
    // For parameters (a, b), the call f(1, b=2) fills one parameter from one keyword and ends
    // here; f(1, a=2) fills none and goes on to the error pass.
    if (matched == nkw) return 0;

    int status = 0;
    for_each([&](PyObject* key, PyObject*) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            status = -1;
            return false;
        }
        for (Py_ssize_t i = nargs; i < sig.count; ++i) {
            // This keyword did fill a parameter, so the search moves on to the next one.
            if (keyword_is(key, sig.params[i])) return true;
        }
        // The name belongs to a parameter already given by position, as a does in f(1, a=2).
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (keyword_is(key, sig.params[i])) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, key);
                status = -1;
                return false;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        status = -1;
        return false;
    });
    if (status == 0) {
        // Unreachable unless a keyword matched twice; keep the contract.
        PyErr_Format(PyExc_TypeError, "%.200s() got invalid keyword arguments", sig.name);
    }
    return -1;
}

// Writes only the first nargs slots. Slots of omitted optional parameters are never touched, so
// the caller must set their defaults beforehand. The pointers are copied without taking references
// and stay valid only as long as the arguments do.
int bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject** values) {
    if (nargs > sig.count) return raise_positional_count(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    return 0;
}

}  // namespace

// The tuple-and-dict form, as used by tp_new and tp_init; kwds may be null. After a failure some
// slots may already be filled, so values should not be used.
int parse_arguments(const Signature& sig, PyObject* args, PyObject* kwds, PyObject** values) noexcept {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (bind_positional(sig, &PyTuple_GET_ITEM(args, 0), nargs, values) < 0) return -1;
    const Py_ssize_t nkw = kwds != nullptr ? PyDict_GET_SIZE(kwds) : 0;
    // Without keywords only the lower limit is left to check, since bind_positional has already
    // refused too many.
    if (nkw == 0) {
        return nargs < sig.required ? raise_positional_count(sig, nargs) : 0;
    }
    auto for_each = [kwds](auto&& callback) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            if (!callback(key, value)) break;
        }
    };
    return bind_keywords(sig, nargs, nkw, for_each, values);
}

// The vectorcall form: keyword values follow the positional ones in args, and kwnames, which may
// be null, names them in the same order. nargs must be the plain count without the vectorcall
// offset flag, because it is used to find the keyword values.
int parse_arguments_keywords(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject** values) noexcept {
    if (bind_positional(sig, args, nargs, values) < 0) return -1;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        return nargs < sig.required ? raise_positional_count(sig, nargs) : 0;
    }
    // With nargs 2 and kwnames ("x", "y"), args[2] belongs to x and args[3] to y.
    PyObject* const* kwvalues = args + nargs;
    auto for_each = [kwnames, kwvalues, nkw](auto&& callback) {
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            if (!callback(PyTuple_GET_ITEM(kwnames, j), kwvalues[j])) break;
        }
    };
    return bind_keywords(sig, nargs, nkw, for_each, values);
}

// ---------------------------------------------------------------------------
// Scalar conversions.

namespace {

// An exact or subclass int for `obj`, through __int__ (or __index__ when
// the type has no __int__), with the checks of the integer parameters.
Ref integer_of(PyObject* obj) {
    // Covers bool too, so True converts to 1.
    if (PyLong_Check(obj)) return Ref::borrow(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    // Floats take this path, so 2.7 becomes 2 instead of being refused. A str has neither slot and
    // ends at the TypeError below.
    if (nb != nullptr && nb->nb_int != nullptr) {
        Ref result = Ref::steal(nb->nb_int(obj));
        if (!result) return result;
        if (PyLong_CheckExact(result.get())) return result;
        if (PyLong_Check(result.get())) {
            // A warnings filter can turn this warning into an exception; the negative status then
            // has to be passed on as a failure.
            if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                 "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                                 "strict subclass of int is deprecated, and may be removed in a future version of "
                                 "Python.",
                                 Py_TYPE(result.get())->tp_name) < 0) {
                return Ref();
            }
            return result;
        }
        PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                     Py_TYPE(result.get())->tp_name);
        return Ref();
    }
    if (nb != nullptr && nb->nb_index != nullptr) return Ref::steal(PyNumber_Index(obj));
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return Ref();
}

}  // namespace

// Raises OverflowError outside the 32-bit signed range; *out is written only on success. No
// exception may be pending on entry, or a legitimate -1 would be taken for a failure.
int to_int32(PyObject* obj, std::int32_t* out) noexcept {
    Ref integer = integer_of(obj);
    if (!integer) return -1;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    // -1 is both a valid value and the error marker, and it also accompanies a nonzero overflow,
    // which sets no exception. Only the three tests together identify a real error.
    if (value == -1 && overflow == 0 && PyErr_Occurred()) return -1;
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = static_cast<std::int32_t>(value);
    return 0;
}

// Works like to_int32 but reports negative and too large values with different messages.
int to_uint32(PyObject* obj, std::uint32_t* out) noexcept {
    Ref integer = integer_of(obj);
    if (!integer) return -1;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    if (value == -1 && overflow == 0 && PyErr_Occurred()) return -1;
    // The value is meaningful only when overflow is 0. For 2**70 it is -1 with overflow 1, so
    // testing the sign alone would call a huge positive number negative.
    if (overflow < 0 || (overflow == 0 && value < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to CUINT32");
        return -1;
    }
    if (overflow > 0 || value > static_cast<long long>(UINT32_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to CUINT32");
        return -1;
    }
    *out = static_cast<std::uint32_t>(value);
    return 0;
}

// Negative keys do not count from the end: with count 3, keys 0 to 2 are accepted, while -1 and 3
// raise IndexError with range_message. The range is tested by Python comparisons before
// conversion, so a key that cannot be compared with an int raises its own error, and a key's own
// methods may run Python code.
int to_index(PyObject* key, Py_ssize_t count, const char* range_message, Py_ssize_t* out) noexcept {
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return -1;
    int below = PyObject_RichCompareBool(key, zero.get(), Py_LT);
    if (below < 0) return -1;
    if (below == 0) {
        Ref limit = Ref::steal(PyLong_FromSsize_t(count));
        if (!limit) return -1;
        int beyond = PyObject_RichCompareBool(key, limit.get(), Py_GE);
        if (beyond < 0) return -1;
        if (beyond == 0) {
            // Needs __index__, so a float such as 1.0 passes both comparisons and still fails here
            // with TypeError.
            Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
            if (index == -1 && PyErr_Occurred()) return -1;
            // An object whose comparisons disagree with its __index__ must
            // still never address outside the range.
            if (index >= 0 && index < count) {
                *out = index;
                return 0;
            }
        }
    }
    PyErr_SetString(PyExc_IndexError, range_message);
    return -1;
}

// Accepts any object by its truth value and stores 0 or 1. The three singletons are settled by
// identity; anything else may run __bool__ or __len__, whose exception is passed on.
int to_flag(PyObject* obj, int* out) noexcept {
    if (obj == Py_True) {
        *out = 1;
    } else if (obj == Py_False || obj == Py_None) {
        *out = 0;
    } else {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return -1;
        *out = truth;
    }
    return 0;
}

int require_not_none(PyObject* obj, const char* param) noexcept {
    if (obj != Py_None) return 0;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", param);
    return -1;
}

// Instances of subclasses pass. A null type refuses every object, and the message then shows "?"
// as the expected type.
int require_instance(PyObject* obj, PyTypeObject* type, const char* param) noexcept {
    if (type != nullptr && PyObject_TypeCheck(obj, type)) return 0;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 type != nullptr ? type->tp_name : "?", Py_TYPE(obj)->tp_name);
    return -1;
}

// ---------------------------------------------------------------------------
// Buffers.

namespace {

// Elements are compared by kind and byte size instead of by format letter, because several letters
// can describe the same layout.
enum class Kind { Signed, Unsigned, Float, Other };

struct ElementInfo {
    Kind kind;
    Py_ssize_t size;
    // The C type name shown in the dtype mismatch message.
    const char* name;
};

ElementInfo element_info(ElementType type) {
    switch (type) {
        case ElementType::Float32: return {Kind::Float, 4, "float"};
        case ElementType::Float64: return {Kind::Float, 8, "double"};
        case ElementType::Int32: return {Kind::Signed, 4, "int"};
        case ElementType::UInt32: return {Kind::Unsigned, 4, "unsigned int"};
    }
    return {Kind::Other, 0, "?"};
}

// Supplies text for the mismatch message only; whether a buffer is accepted is decided by kind_of
// and the item size.
const char* describe_type_char(char c) {
    switch (c) {
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'n': return "'ssize_t'";
        case 'N': return "'size_t'";
        case 'e': return "'half'";
        case 'f': return "'float'";
        case 'd': return "'double'";
        case 'g': return "'long double'";
        case '?': return "'bool'";
        case 'T': return "a struct";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's':
        case 'p': return "a string";
        default: return "unparseable format string";
    }
}

// c must not be the null character: strchr also finds a string's terminator, so it would count as
// Signed. acquire calls this only with a non-empty format.
Kind kind_of(char c) {
    if (std::strchr("bhilqn", c) != nullptr) return Kind::Signed;
    if (std::strchr("BHILQN", c) != nullptr) return Kind::Unsigned;
    if (std::strchr("efdg", c) != nullptr) return Kind::Float;
    return Kind::Other;
}

// Walks from the last axis outwards, growing the expected stride. For shape (5, 3) with 4-byte
// items, the strides must be 4 on the last axis and 12 on the first.
bool is_c_contiguous(const Py_buffer& view) {
    if (view.strides == nullptr) return true;
    for (int axis = 0; axis < view.ndim; ++axis) {
        // An array without elements has nothing to step over, so its strides are irrelevant.
        if (view.shape[axis] == 0) return true;
    }
    Py_ssize_t expected = view.itemsize;
    for (int axis = view.ndim - 1; axis >= 0; --axis) {
        // The stride of an axis of length 1 is never used to reach another element, so any value
        // is accepted there.
        if (view.shape[axis] > 1 && view.strides[axis] != expected) return false;
        expected *= view.shape[axis];
    }
    return true;
}

}  // namespace

// Any view held before is given up first, even if the new request then fails. The checks run in
// the order dimensions, element type, byte order, contiguity, and the first failure decides the
// message. After a failure no buffer is held; after success the elements can be read as one dense
// block until release().
int BufferView::acquire(PyObject* obj, ElementType type, int ndim, bool writable) noexcept {
    release();
    const int flags = PyBUF_RECORDS_RO | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) return -1;
    acquired_ = true;

    if (view_.ndim != ndim) {
        // The message is formatted before release(), which zeroes view_ and with it the dimension
        // count shown here.
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                     view_.ndim);
        release();
        return -1;
    }

    // In the buffer protocol a missing format means unsigned bytes, and '@' is the native order
    // assumed when there is no prefix.
    const char* format = view_.format != nullptr ? view_.format : "B";
    char order = '@';
    // strchr would also match the terminator of an empty format, so the second test keeps the
    // pointer from stepping past the end.
    if (std::strchr("@=<>!", format[0]) != nullptr && format[0] != '\0') order = *format++;
    const ElementInfo expected = element_info(type);
    bool matches = false;
    const char* described;
    // Complex formats such as "Zf" are recognised only to be named in the error; matches stays
    // false.
    if (format[0] == 'Z' && format[1] != '\0' && format[2] == '\0') {
        described = format[1] == 'f'   ? "'complex float'"
                    : format[1] == 'd' ? "'complex double'"
                    : format[1] == 'g' ? "'complex long double'"
                                       : "unparseable format string";
    } else if (format[0] != '\0' && format[1] == '\0') {
        described = describe_type_char(format[0]);
        // For Int32, 'i' with 4-byte items matches and 'q' with 8-byte items does not. 'l' matches
        // only where the exporter's long has 4 bytes.
        matches = kind_of(format[0]) == expected.kind && view_.itemsize == expected.size;
    } else {
        // Covers an empty format and anything longer than one letter, such as a record or a repeat
        // count.
        described = "a struct";
    }
    if (!matches) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", expected.name, "'",
                     described);
        release();
        return -1;
    }
    const bool little_endian = PY_LITTLE_ENDIAN != 0;
    // '!' means network order, which is big-endian. On a little-endian machine ">f" passes the
    // type check but is refused here, while "<f" and "=f" are accepted.
    if ((little_endian && (order == '>' || order == '!')) || (!little_endian && order == '<')) {
        PyErr_SetString(PyExc_ValueError, "Buffer byte order mismatch");
        release();
        return -1;
    }
    if (!is_c_contiguous(view_)) {
        PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
        release();
        return -1;
    }
    return 0;
}

// May be called repeatedly: the flag ensures that each acquired buffer is released exactly once,
// and clearing view_ leaves no stale pointers behind.
void BufferView::release() noexcept {
    if (acquired_) {
        PyBuffer_Release(&view_);
        acquired_ = false;
    }
    view_ = Py_buffer{};
}

// ---------------------------------------------------------------------------
// Pickling refusal.

namespace {

constexpr const char* kNoReduce = "no default __reduce__ due to non-trivial __cinit__";

// Always returns null with an exception set. Wrong arguments are reported first, as an ordinary
// method would do, and only the refusal itself gets a traceback entry, named after the defining
// class even when called on a subclass instance.
PyObject* refuse_pickling(PyTypeObject* defining, const char* method, Py_ssize_t nargs, Py_ssize_t expected,
                          PyObject* kwnames) {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", method);
        return nullptr;
    }
    if (nargs != expected) {
        if (expected == 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", method, nargs);
        } else {
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", method, nargs);
        }
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, kNoReduce);
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", defining->tp_name, method));
    if (qualname) {
        // The text is owned by qualname, so it must be used before that goes out of scope.
        const char* text = PyUnicode_AsUTF8(qualname.get());
        if (text != nullptr) add_traceback(text);
    }
    return nullptr;
}

PyObject* refuse_reduce(PyObject*, PyTypeObject* defining, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    return refuse_pickling(defining, "__reduce__", PyVectorcall_NARGS(nargsf), 0, kwnames);
}

PyObject* refuse_setstate(PyObject*, PyTypeObject* defining, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    return refuse_pickling(defining, "__setstate__", PyVectorcall_NARGS(nargsf), 1, kwnames);
}

// The flags tell the interpreter the function's real signature, so they must agree with the
// parameters of refuse_reduce. The descriptor keeps a pointer to this record, which therefore has
// to live as long as the type.
PyMethodDef refuse_reduce_def = {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_reduce)),
                                 METH_METHOD | METH_FASTCALL | METH_KEYWORDS, COLMESH_SIGNATURE("__reduce__($self, /)")};
PyMethodDef refuse_setstate_def = {"__setstate__",
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_setstate)),
                                   METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
                                   COLMESH_SIGNATURE("__setstate__($self, state, /)")};

// Writes straight into the type's dict, bypassing attribute assignment and its cache update; the
// caller has to call PyType_Modified afterwards.
int install_method(PyTypeObject* type, PyMethodDef* def) {
    Ref descr = Ref::steal(PyDescr_NewMethod(type, def));
    if (!descr) return -1;
    return PyDict_SetItemString(type->tp_dict, def->ml_name, descr.get());
}

}  // namespace

// The type must already have its dict. Whatever error occurred is replaced by one RuntimeError
// naming the type.
int install_pickle_refusal(PyTypeObject* type) noexcept {
    if (type->tp_dict == nullptr || install_method(type, &refuse_reduce_def) < 0 ||
        install_method(type, &refuse_setstate_def) < 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %s", type->tp_name);
        return -1;
    }
    // Invalidates cached attribute lookups, which could otherwise still find the inherited
    // __reduce__ on this type and its subclasses.
    PyType_Modified(type);
    return 0;
}

// ---------------------------------------------------------------------------
// Module namespace and NumPy.

Ref module_global(const char* name) noexcept {
    // Builds a new string on every call; the overload taking a Python string avoids that for names
    // used often.
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) return Ref();
    return module_global(key.get());
}

// Searches the module dict and then the builtins, as Python does for a global name, so replacing a
// name in the module takes effect at the next lookup.
Ref module_global(PyObject* name) noexcept {
    PyObject* module = state_module();
    if (module != nullptr) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
        if (value != nullptr) return Ref::borrow(value);
        // A missing name and a failed lookup both give null. Only the latter sets an exception,
        // which must not be hidden by the builtins search or the NameError.
        if (PyErr_Occurred()) return Ref();
    }
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        PyObject* value = PyDict_GetItemWithError(builtins, name);
        if (value != nullptr) return Ref::borrow(value);
        if (PyErr_Occurred()) return Ref();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

// Calls np.array(obj, dtype=np.<dtype_attr>, copy=..., order="C"). The C order gives the dense
// layout that BufferView::acquire insists on. Since a copy is not forced, the result may share
// memory with obj.
Ref numpy_array(PyObject* obj, const char* dtype_attr) noexcept {
    Ref np = module_global("np");
    if (!np) return Ref();
    Ref array = Ref::steal(PyObject_GetAttrString(np.get(), "array"));
    if (!array) return Ref();
    Ref dtype = Ref::steal(PyObject_GetAttrString(np.get(), dtype_attr));
    if (!dtype) return Ref();
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return Ref();
    // copy=False means "only if needed" in NumPy 1, but in NumPy 2 it raises when a copy cannot be
    // avoided, so False is only the fallback.
    PyObject* copy = numpy_copy_if_needed() != nullptr ? numpy_copy_if_needed() : Py_False;
    if (PyDict_SetItemString(kwargs.get(), "dtype", dtype.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "copy", copy) < 0) {
        return Ref();
    }
    Ref order = Ref::steal(PyUnicode_FromString("C"));
    if (!order || PyDict_SetItemString(kwargs.get(), "order", order.get()) < 0) return Ref();
    Ref args = Ref::steal(PyTuple_Pack(1, obj));
    if (!args) return Ref();
    return Ref::steal(PyObject_Call(array.get(), args.get(), kwargs.get()));
}

// A built-in function stored in a class does not bind to instances by itself. The instance-method
// wrapper makes it do so, and the instance then arrives as the first positional argument. def must
// outlive the returned object.
Ref plain_class_method(PyMethodDef* def) noexcept {
    Ref module_name = Ref::steal(PyUnicode_FromString("colmesh"));
    if (!module_name) return Ref();
    Ref function = Ref::steal(PyCFunction_NewEx(def, nullptr, module_name.get()));
    if (!function) return Ref();
    return Ref::steal(PyInstanceMethod_New(function.get()));
}

// Can still return 0 if the interpreter has no tag to give, so callers must treat 0 as "no tag"
// and not as a value to compare.
unsigned int class_version_tag_assigned(PyTypeObject* type) noexcept {
    if (class_version_tag(type) == 0) {
#if PY_VERSION_HEX >= 0x030C0000
        PyUnstable_Type_AssignVersionTag(type);
#else
        // A lookup in the class's MRO assigns one: dict lookups of an
        // interned name, so no Python code runs.
        _PyType_Lookup(type, names().init);
#endif
    }
    return class_version_tag(type);
}

}  // namespace colmesh::binding
