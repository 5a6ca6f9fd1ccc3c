// NumPy's C API for the conversions made on every call. This is the only
// unit that includes NumPy's headers; the API table it imports is private
// to it.
#include "numpy_direct.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "state.h"

namespace colmesh::binding {
namespace {

// The version of a dict: the interpreter gives a dict a new value, never
// used before, at every change. (The field is marked deprecated from 3.12
// on; it is kept up to date through 3.13.)
std::uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
}

// Whether `dict` holds `original` under `name`; a lookup error counts as no.
bool entry_is(PyObject* dict, PyObject* name, PyObject* original) noexcept {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) PyErr_Clear();
    return value != nullptr && value == original;
}

// What np.array, np.float32 and Contact are now, from the module namespace
// and NumPy's, looked up again only when one of the two dicts has changed
// since the last look. For an object of exactly the module type,
// attribute lookup of a name present in its namespace returns that entry
// (the module type defines no attribute that could come first), so reading
// the namespace is the lookup; that the numpy module still is of that type
// is checked at each use. Only while direct_possible().
const NumpySeen& numpy_seen() noexcept {
    ProcessState& state = process_state();
    NumpySeen& seen = state.numpy_seen;
    PyObject* module_dict = state.module_dict;
    PyObject* numpy_dict = state.numpy_dict;
    const std::uint64_t module_version = dict_version(module_dict);
    const std::uint64_t numpy_version = dict_version(numpy_dict);
    if (seen.looked && module_version == seen.module_version && numpy_version == seen.numpy_version) return seen;
    seen.looked = true;
    seen.module_version = module_version;
    seen.numpy_version = numpy_version;
    seen.array = entry_is(module_dict, state.names.np, state.numpy) &&
                 entry_is(numpy_dict, state.names.array, state.numpy_array);
    seen.float32 = seen.array && entry_is(numpy_dict, state.names.float32, state.numpy_float32);
    seen.contact = PyDict_GetItemWithError(module_dict, state.names.contact);
    if (seen.contact == nullptr && PyErr_Occurred()) PyErr_Clear();
    return seen;
}

bool direct_possible() noexcept {
    const ProcessState& state = process_state();
    return state.numpy_c_api && state_module() != nullptr && state.module_dict != nullptr &&
           PyModule_CheckExact(state.numpy);
}

// The major version in numpy.__version__, 0 when unreadable.
int numpy_major_version(PyObject* numpy) noexcept {
    Ref version = Ref::steal(PyObject_GetAttrString(numpy, "__version__"));
    const char* text = version && PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8(version.get()) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return 0;
    }
    return std::atoi(text);
}

}  // namespace

void numpy_direct_init(PyObject* numpy) noexcept {
    ProcessState& state = process_state();
    state.numpy_c_api = false;
    Ref array = Ref::steal(PyObject_GetAttr(numpy, state.names.array));
    Ref float32 = Ref::steal(PyObject_GetAttr(numpy, state.names.float32));
    if (!array || !float32 || !PyModule_CheckExact(numpy)) {
        // Not a NumPy these paths know: every conversion is made by call.
        PyErr_Clear();
        return;
    }
    // Headers of NumPy 1 describe an array layout NumPy 2 no longer has
    // (and asking NumPy 2 for that API prints a warning), so a build
    // against them stays on the calls there. Headers of NumPy 2 work with
    // both; an older NumPy than they target refuses the import below.
    if (NPY_ABI_VERSION < 0x02000000 && numpy_major_version(numpy) >= 2) return;
    if (_import_array() < 0) {
        PyErr_Clear();
        return;
    }
    // The descriptor PyArray_SimpleNew would take for NPY_DOUBLE: NumPy's
    // own, which lives as long as NumPy.
    PyObject* descr = reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE));
    PyObject* module = state_module();
    if (descr == nullptr || module == nullptr) {
        PyErr_Clear();
        Py_XDECREF(descr);
        return;
    }
    Py_XSETREF(state.float64_descr, descr);
    Py_XSETREF(state.numpy_array, array.release());
    Py_XSETREF(state.numpy_float32, float32.release());
    state.module_dict = PyModule_GetDict(module);
    state.numpy_dict = PyModule_GetDict(numpy);
    state.numpy_seen = NumpySeen{};
    state.numpy_c_api = true;
}

const NumpySeen* numpy_lookups() noexcept {
    return direct_possible() ? &numpy_seen() : nullptr;
}

bool numpy_array_untouched() noexcept {
    const NumpySeen* seen = numpy_lookups();
    return seen != nullptr && seen->array;
}

bool numpy_float32_array_untouched() noexcept {
    const NumpySeen* seen = numpy_lookups();
    return seen != nullptr && seen->float32;
}

PyObject* module_contact_seen() noexcept {
    const NumpySeen* seen = numpy_lookups();
    return seen != nullptr ? seen->contact : nullptr;
}

Ref numpy_float64_vector(const double* values, Py_ssize_t count) noexcept {
    npy_intp shape[1] = {count};
    // PyArray_SimpleNew(1, shape, NPY_DOUBLE) with the descriptor it would
    // look up taken from the one kept (NewFromDescr takes a reference).
    auto* descr = reinterpret_cast<PyArray_Descr*>(process_state().float64_descr);
    Py_INCREF(descr);
    Ref array = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, shape, nullptr, nullptr, 0, nullptr));
    if (!array) return Ref();
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values,
                static_cast<std::size_t>(count) * sizeof(double));
    return array;
}

int numpy_vector_item(PyObject* obj, Py_ssize_t index, double* out) noexcept {
    if (!process_state().numpy_c_api || !PyArray_CheckExact(obj)) return 0;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != 1 || index < 0 || index >= PyArray_DIM(array, 0) || !PyArray_ISNOTSWAPPED(array)) {
        return 0;
    }
    const char* p = PyArray_BYTES(array) + index * PyArray_STRIDE(array, 0);
    switch (PyArray_TYPE(array)) {
        case NPY_FLOAT: {
            float f;
            std::memcpy(&f, p, sizeof f);
            *out = f;
            return 1;
        }
        case NPY_DOUBLE: std::memcpy(out, p, sizeof *out); return 1;
        default: return 0;
    }
}

int matrix4_from_ndarray(PyObject* obj, float out[16]) noexcept {
    if (!numpy_float32_array_untouched() || !PyArray_CheckExact(obj)) return 0;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != 2 || PyArray_DIM(array, 0) != 4 || PyArray_DIM(array, 1) != 4 ||
        !PyArray_ISNOTSWAPPED(array)) {
        return 0;
    }
    const int type = PyArray_TYPE(array);
    if (type != NPY_FLOAT && type != NPY_DOUBLE) return 0;
    const char* data = PyArray_BYTES(array);
    if (type == NPY_FLOAT && PyArray_IS_C_CONTIGUOUS(array)) {
        std::memcpy(out, data, 16 * sizeof(float));
        return 1;
    }
    const npy_intp* strides = PyArray_STRIDES(array);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const char* p = data + r * strides[0] + c * strides[1];
            if (type == NPY_FLOAT) {
                std::memcpy(&out[4 * r + c], p, sizeof(float));
                continue;
            }
            double d;
            std::memcpy(&d, p, sizeof d);
            // Outside the float range (or not finite) the cast, and the
            // warning NumPy may give for it, are left to NumPy.
            if (!(std::fabs(d) <= 3.4028234663852886e38)) return 0;
            out[4 * r + c] = static_cast<float>(d);
        }
    }
    return 1;
}

}  // namespace colmesh::binding
