// NumPy arrays that show memory of the module's objects: read-only windows
// onto memory an object owns (no copy; the array keeps the object alive),
// and read-only or fresh copies of core arrays.
#pragma once

#include "conventions.h"

namespace colmesh::binding {

// Element formats of the arrays below (buffer-protocol format strings).
inline constexpr const char kFormatFloat32[] = "f";
inline constexpr const char kFormatInt32[] = "i";

// A read-only C-ordered array of `rows` x `columns` 4-byte elements
// (`columns` 0: one dimension of `rows` elements) at `data`, which `owner`
// keeps valid for as long as it lives; the array holds a reference to
// `owner`. `data` may be null only when there are no elements.
Ref readonly_window(PyObject* owner, const void* data, Py_ssize_t rows, Py_ssize_t columns,
                    const char* format) noexcept;

// A read-only array holding a copy of the elements at `data` (same shape
// rules); it can be made writable by no one.
Ref readonly_copy(const void* data, Py_ssize_t rows, Py_ssize_t columns, const char* format) noexcept;

// A new, ordinary (writable, owning) int32 array of shape (rows, columns)
// holding a copy of the elements at `data`.
Ref int32_array_copy(const void* data, Py_ssize_t rows, Py_ssize_t columns) noexcept;

}  // namespace colmesh::binding

namespace colmesh::binding {

// numpy.asarray(obj) for the bulk inputs (faces, boxes). NumPy's ValueError
// for nested sequences of uneven lengths is replaced by ValueError
// "<what> must be a rectangular array", chained from NumPy's.
Ref rectangular_array(PyObject* obj, const char* what) noexcept;

// The one-letter kind of an array's dtype ('i', 'u', 'f', 'b', 'O', ...)
// and the dtype's name in `name` for messages; 0 with an error set when the
// attributes cannot be read.
char array_dtype_kind(PyObject* array, Ref& name) noexcept;

// The shape of an array as a tuple, and its number of elements.
Ref array_shape(PyObject* array) noexcept;
int array_size(PyObject* array, Py_ssize_t* out) noexcept;

}  // namespace colmesh::binding
