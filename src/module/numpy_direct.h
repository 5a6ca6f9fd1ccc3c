// The NumPy conversions made on every call (the float64 vectors of contacts
// and ray hits, the 4 x 4 matrix of TriMesh.transform), done through
// NumPy's C API instead of Python calls while the calls would give the same
// objects: `np` in the module namespace is still the numpy module imported
// at start-up, and the attributes the call would use are still the ones it
// had then. Callers check that at each use (one check serves uses with no
// Python code run between them) and otherwise make the call itself, so a
// replaced `colmesh.np` or `numpy.array` is always called.
#pragma once

#include "conventions.h"

namespace colmesh::binding {

struct NumpySeen;

// Import NumPy's C API and remember numpy.array and numpy.float32; called
// once at import, right after `numpy` is bound as np. A NumPy whose C API
// this build cannot use (or a module that is no NumPy) leaves every direct
// path off, so the calls are made; the import goes on either way.
void numpy_direct_init(PyObject* numpy) noexcept;

// What lookups made now would find (see NumpySeen in state.h: whether
// np.array and np.float32 are the ones seen at import, and the namespace's
// `Contact`), read again only when a namespace has changed since the last
// look; null when these paths are off. Valid until Python code runs.
// Never raises.
const NumpySeen* numpy_lookups() noexcept;

// True when np.array would be the numpy.array seen at import (and, for
// the second, np.float32 the numpy.float32 seen then). Never raises: any
// doubt answers false and leaves the lookups, and their errors, to the call.
bool numpy_array_untouched() noexcept;
bool numpy_float32_array_untouched() noexcept;

// The module namespace's `Contact` as a lookup made now would find it
// there (borrowed), known without the lookup while the namespace is
// unchanged since the last one. Null when the namespace has none or these
// paths are off: the caller then makes the lookup. Never raises.
PyObject* module_contact_seen() noexcept;

// A new float64 array of shape (count,) holding `values`: what
// np.array([v0, v1, ...]) gives for a list of Python floats (owning its
// data, writeable, C- and F-contiguous). Only while numpy_array_untouched().
Ref numpy_float64_vector(const double* values, Py_ssize_t count) noexcept;

// obj[index] as a double when obj is exactly a numpy.ndarray of one
// dimension and native float32 or float64 with more than `index` items:
// the value Python's float conversion gets from the scalar obj[index]
// returns. This reads the argument's own type, so it holds whatever `np`
// is. Returns 1 when `out` was filled, 0 otherwise (no error set).
int numpy_vector_item(PyObject* obj, Py_ssize_t index, double* out) noexcept;

// The sixteen values numpy_array(obj, "float32") would give for a 4 x 4
// matrix, read directly when np.array and np.float32 are untouched and obj
// is exactly a numpy.ndarray of native float32 or float64 (any strides)
// whose values are finite and inside the float32 range: for those the
// conversion is a plain element-wise cast. Returns 1 when `out` was
// filled, 0 when obj must take the general conversion (no error set).
int matrix4_from_ndarray(PyObject* obj, float out[16]) noexcept;

}  // namespace colmesh::binding
