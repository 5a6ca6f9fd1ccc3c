// The private holder class behind the module's read-only arrays: it
// exports a typed, read-only buffer over memory that its owner keeps valid,
// and NumPy wraps it without copying.
#include "arrays.h"

#include <cstring>

#include "state.h"

namespace colmesh::binding {
namespace {

// Bytes per element for both element formats; the strides, buffer lengths and overflow check below
// are worked out from it, so an 8-byte format does not fit these helpers.
constexpr Py_ssize_t kItemSize = 4;

// The array NumPy makes refers to this object, and this object holds a strong reference to owner,
// so the chain keeps data valid. Shape and strides are stored inside it because a Py_buffer only
// points at them.
struct MemoryObject {
    PyObject_HEAD
    PyObject* owner;
    const void* data;
    int ndim;
    // A borrowed pointer, so the string must outlive the object, as the static format constants
    // do.
    const char* format;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

// Refuses writable requests with BufferError; other requests succeed, with format, shape and
// strides filled in only when flags ask for them.
int memory_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* memory = reinterpret_cast<MemoryObject*>(self);
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "colmesh memory is read-only");
        // The buffer protocol requires obj to be null after a failed request.
        view->obj = nullptr;
        return -1;
    }
    // For 5 rows of 3 columns count is 15 and len is 60 bytes; with no rows both are 0.
    Py_ssize_t count = 1;
    for (int axis = 0; axis < memory->ndim; ++axis) count *= memory->shape[axis];
    view->buf = const_cast<void*>(memory->data);
    // This reference belongs to the view and is dropped by PyBuffer_Release; until then the shape
    // and strides the view points at stay in place.
    Py_INCREF(self);
    view->obj = self;
    view->len = count * kItemSize;
    view->readonly = 1;
    view->itemsize = kItemSize;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(memory->format) : nullptr;
    if ((flags & PyBUF_ND) == PyBUF_ND) {
        view->ndim = memory->ndim;
        view->shape = memory->shape;
    } else {
        view->ndim = 1;
        view->shape = nullptr;
    }
    // PyBUF_STRIDES includes the PyBUF_ND bit, so the whole mask is compared; a plain PyBUF_ND
    // request would otherwise match.
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? memory->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void memory_dealloc(PyObject* self) {
    // May drop the last reference to owner and so free the elements; it has to happen while this
    // object's own memory still exists.
    Py_CLEAR(reinterpret_cast<MemoryObject*>(self)->owner);
    instance_free(self);
}

PyType_Slot memory_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(memory_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(memory_dealloc)},
    {0, nullptr},
};

PyType_Spec memory_spec = {
    "colmesh._Memory",
    static_cast<int>(sizeof(MemoryObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    memory_slots,
};

// Made on first use and kept for the life of the process, like the classes.
PyTypeObject* memory_type() {
    // A failed creation leaves this null, so the next call tries again.
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyType_FromSpec(&memory_spec);
    return reinterpret_cast<PyTypeObject*>(type);
}

// An empty window still needs an address; nothing is ever read from it.
const std::int32_t kNoElements = 0;

Ref numpy_call(const char* function, PyObject* arg) {
    Ref np = module_global("np");
    if (!np) return Ref();
    Ref callable = Ref::steal(PyObject_GetAttrString(np.get(), function));
    if (!callable) return Ref();
    return Ref::steal(PyObject_CallOneArg(callable.get(), arg));
}

}  // namespace

Ref readonly_window(PyObject* owner, const void* data, Py_ssize_t rows, Py_ssize_t columns,
                    const char* format) noexcept {
    // One dimension still needs a width for the row stride: columns 0 gives 1 and a stride of 4
    // bytes, columns 3 gives 12.
    const Py_ssize_t width = columns > 0 ? columns : 1;
    if (rows < 0 || (rows > 0 && data == nullptr)) {
        PyErr_SetString(PyExc_SystemError, "colmesh: no memory to show");
        return Ref();
    }
    if (rows == 0) data = &kNoElements;
    PyTypeObject* type = memory_type();
    if (type == nullptr) return Ref();
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return Ref();
    auto* memory = reinterpret_cast<MemoryObject*>(self.get());
    // Balances the Py_CLEAR in memory_dealloc, which also runs if numpy_call fails and self is
    // dropped.
    Py_INCREF(owner);
    memory->owner = owner;
    memory->data = data;
    memory->format = format;
    memory->ndim = columns > 0 ? 2 : 1;
    memory->shape[0] = rows;
    memory->shape[1] = width;
    memory->strides[0] = width * kItemSize;
    memory->strides[1] = kItemSize;
    return numpy_call("asarray", self.get());
}

Ref readonly_copy(const void* data, Py_ssize_t rows, Py_ssize_t columns, const char* format) noexcept {
    const Py_ssize_t width = columns > 0 ? columns : 1;
    // Dividing keeps the test itself from overflowing, and width is at least 1, so there is no
    // division by zero.
    if (rows > PY_SSIZE_T_MAX / kItemSize / width) return Ref::steal(PyErr_NoMemory());
    // Bytes are immutable, so the copy stays as it was made.
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, rows * width * kItemSize));
    if (!bytes) return Ref();
    if (rows > 0) std::memcpy(PyBytes_AS_STRING(bytes.get()), data, static_cast<std::size_t>(rows * width * kItemSize));
    // The bytes object becomes the owner, so the array keeps the copy alive after the local
    // reference goes.
    return readonly_window(bytes.get(), PyBytes_AS_STRING(bytes.get()), rows, columns, format);
}

Ref int32_array_copy(const void* data, Py_ssize_t rows, Py_ssize_t columns) noexcept {
    Ref np = module_global("np");
    if (!np) return Ref();
    Ref empty = Ref::steal(PyObject_GetAttrString(np.get(), "empty"));
    if (!empty) return Ref();
    Ref dtype = Ref::steal(PyObject_GetAttrString(np.get(), "int32"));
    if (!dtype) return Ref();
    Ref shape = Ref::steal(Py_BuildValue("(nn)", rows, columns));
    if (!shape) return Ref();
    Ref array = Ref::steal(PyObject_CallFunctionObjArgs(empty.get(), shape.get(), dtype.get(), nullptr));
    if (!array) return Ref();
    BufferView view;
    if (view.acquire(array.get(), ElementType::Int32, 2, true) < 0) return Ref();
    // An empty array skips memcpy, so data may be null when there is nothing to copy.
    if (view.size() > 0) std::memcpy(view.data(), data, static_cast<std::size_t>(view.size()) * kItemSize);
    view.release();
    return array;
}

}  // namespace colmesh::binding

namespace colmesh::binding {

Ref rectangular_array(PyObject* obj, const char* what) noexcept {
    Ref array = numpy_call("asarray", obj);
    // Only a ValueError is reworded below; success and other errors go back to the caller
    // unchanged.
    if (array || !PyErr_ExceptionMatches(PyExc_ValueError)) return array;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched value may not be an exception instance yet, and the traceback and chaining calls
    // need one.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_Format(PyExc_ValueError, "%s must be a rectangular array", what);
    PyObject *new_type, *new_value, *new_traceback;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    if (new_value != nullptr && value != nullptr) {
        // The two calls below each steal a reference, but the fetch gave only one.
        Py_INCREF(value);
        PyException_SetContext(new_value, value);  // steals
        PyException_SetCause(new_value, value);    // steals
    } else {
        Py_XDECREF(value);
    }
    PyErr_Restore(new_type, new_value, new_traceback);
    return Ref();
}

char array_dtype_kind(PyObject* array, Ref& name) noexcept {
    Ref dtype = Ref::steal(PyObject_GetAttrString(array, "dtype"));
    if (!dtype) return 0;
    Ref kind = Ref::steal(PyObject_GetAttrString(dtype.get(), "kind"));
    if (!kind) return 0;
    name = Ref::steal(PyObject_Str(dtype.get()));
    if (!name) return 0;
    const char* text = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (text == nullptr || text[0] == '\0') {
        // PyUnicode_AsUTF8 may have set an error of its own, which is kept.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "dtype.kind is not a one-letter string");
        return 0;
    }
    return text[0];
}

Ref array_shape(PyObject* array) noexcept {
    Ref shape = Ref::steal(PyObject_GetAttrString(array, "shape"));
    if (shape && !PyTuple_Check(shape.get())) {
        PyErr_SetString(PyExc_TypeError, "array shape is not a tuple");
        return Ref();
    }
    return shape;
}

int array_size(PyObject* array, Py_ssize_t* out) noexcept {
    Ref size = Ref::steal(PyObject_GetAttrString(array, "size"));
    if (!size) return -1;
    *out = PyLong_AsSsize_t(size.get());
    // -1 is also what a failed conversion returns, so only a pending error makes it a failure.
    return (*out == -1 && PyErr_Occurred()) ? -1 : 0;
}

}  // namespace colmesh::binding
