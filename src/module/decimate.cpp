// TriMesh.decimate: welds the mesh's corner positions (as numpy.unique
// would), runs the quadric simplifier once and builds the result as a new
// TriMesh.
#include <cstdint>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <limits>
#include <vector>

#include "module.h"
#include "simplify/simplifier.h"
#include "simplify/weld.h"
#include "trimesh.h"

namespace colmesh::binding {

const char trimesh_decimate_doc[] =
    COLMESH_SIGNATURE("decimate($self, target_count, /)")
    "Simplifies mesh to a given target number of faces. Returns the same mesh \n"
    "        if its face count is less than or equal to target_count.\n"
    "        \n"
    "        :param target_count: target number of faces\n"
    "        :type target_count: int\n"
    "        :return: simplified trimesh\n"
    "        :rtype: Trimesh\n"
    "        ";

namespace {

// ---------------------------------------------------------------------------
// Read-only, typed window onto a mesh's own memory. NumPy wraps it without
// copying; the window keeps the mesh alive, so an array made from it can
// never outlive the memory it shows.

struct MeshMemoryObject {
    PyObject_HEAD
    PyObject* owner;
    void* data;
    int ndim;
    Py_ssize_t itemsize;
    const char* format;
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

int mesh_memory_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* memory = reinterpret_cast<MeshMemoryObject*>(self);
    if (memory->data == nullptr || memory->owner == nullptr) {
        PyErr_SetString(PyExc_BufferError, "no mesh memory to show");
        view->obj = nullptr;
        return -1;
    }
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "mesh memory is read-only");
        view->obj = nullptr;
        return -1;
    }
    Py_ssize_t count = 1;
    for (int axis = 0; axis < memory->ndim; ++axis) count *= memory->shape[axis];
    view->buf = memory->data;
    Py_INCREF(self);
    view->obj = self;
    view->len = count * memory->itemsize;
    view->readonly = 1;
    view->itemsize = memory->itemsize;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(memory->format) : nullptr;
    if ((flags & PyBUF_ND) == PyBUF_ND) {
        view->ndim = memory->ndim;
        view->shape = memory->shape;
    } else {
        view->ndim = 1;
        view->shape = nullptr;
    }
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? memory->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void mesh_memory_dealloc(PyObject* self) {
    Py_CLEAR(reinterpret_cast<MeshMemoryObject*>(self)->owner);
    instance_free(self);
}

PyType_Slot mesh_memory_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(mesh_memory_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(mesh_memory_dealloc)},
    {0, nullptr},
};

PyType_Spec mesh_memory_spec = {
    "colmesh._MeshMemory",
    static_cast<int>(sizeof(MeshMemoryObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    mesh_memory_slots,
};

// Made on first use and kept for the life of the process, like the classes.
PyTypeObject* mesh_memory_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyType_FromSpec(&mesh_memory_spec);
    return reinterpret_cast<PyTypeObject*>(type);
}

// A C-ordered window of `rows` x `columns` elements (columns 0: one
// dimension of `rows` elements) at `data`, owned by `owner`.
Ref mesh_memory_new(PyObject* owner, void* data, Py_ssize_t rows, Py_ssize_t columns, const char* format) {
    if (data == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Cannot create an array from a NULL pointer");
        return Ref();
    }
    PyTypeObject* type = mesh_memory_type();
    if (type == nullptr) return Ref();
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return Ref();
    auto* memory = reinterpret_cast<MeshMemoryObject*>(self.get());
    Py_INCREF(owner);
    memory->owner = owner;
    memory->data = data;
    memory->itemsize = 4;
    memory->format = format;
    if (columns > 0) {
        memory->ndim = 2;
        memory->shape[0] = rows;
        memory->shape[1] = columns;
        memory->strides[0] = columns * memory->itemsize;
        memory->strides[1] = memory->itemsize;
    } else {
        memory->ndim = 1;
        memory->shape[0] = rows;
        memory->strides[0] = memory->itemsize;
    }
    return self;
}

// ---------------------------------------------------------------------------

// Unlocks the vertex and index arrays once, on whichever way out.
class ArrayLock {
public:
    explicit ArrayLock(MeshData& mesh) : mesh_(mesh) {
        lock_buffer_array(mesh_.vertices, C_BUFFER_LOCK_READ);
        lock_buffer_array(mesh_.indices, C_BUFFER_LOCK_READ);
    }
    ArrayLock(const ArrayLock&) = delete;
    ArrayLock& operator=(const ArrayLock&) = delete;
    ~ArrayLock() { unlock(); }
    void unlock() {
        if (!locked_) return;
        locked_ = false;
        unlock_buffer_array(mesh_.vertices);
        unlock_buffer_array(mesh_.indices);
    }

private:
    MeshData& mesh_;
    bool locked_ = true;
};

// `first, second = pair` with Python's unpacking rules and messages.
int unpack_two(PyObject* pair, Ref& first, Ref& second) {
    Ref iterator = Ref::steal(PyObject_GetIter(pair));
    if (!iterator) return -1;
    Ref* slots[2] = {&first, &second};
    for (int k = 0; k < 2; ++k) {
        *slots[k] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*slots[k]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

Ref method_call(PyObject* obj, const char* name, PyObject* arg) {
    Ref method = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!method) return Ref();
    return Ref::steal(PyObject_CallFunctionObjArgs(method.get(), arg, nullptr));
}

template <class T, class Make>
Ref list_of(const std::vector<T>& values, Make make) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return Ref();
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = make(values[i]);
        if (item == nullptr) return Ref();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

int to_int32_count(Py_ssize_t value, std::int32_t* out) {
    Ref number = Ref::steal(PyLong_FromSsize_t(value));
    if (!number) return -1;
    return to_int32(number.get(), out);
}

// ---------------------------------------------------------------------------
// The NumPy functions and types decimate uses, as the module found them at
// import. While `np` is that NumPy and these are unchanged, the native weld
// and the direct result arrays give exactly what the calls through `np`
// would; otherwise every step goes through the lookups.

constexpr const char* NUMPY_NAMES[] = {"asarray", "unique", "array", "empty", "float32", "int32"};
constexpr std::size_t NUMPY_NAME_COUNT = sizeof(NUMPY_NAMES) / sizeof(NUMPY_NAMES[0]);
PyObject* numpy_originals[NUMPY_NAME_COUNT] = {};  // owned; null when unknown

bool numpy_untouched(PyObject* np) {
    if (np != state_numpy()) return false;
    for (std::size_t k = 0; k < NUMPY_NAME_COUNT; ++k) {
        if (numpy_originals[k] == nullptr) return false;
        // Attribute lookups on the NumPy module have no side effects; one
        // that fails leaves the error to the path through the lookups.
        PyObject* value = PyObject_GetAttrString(np, NUMPY_NAMES[k]);
        if (value == nullptr) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(value);
        if (value != numpy_originals[k]) return false;
    }
    return true;
}

// The welded mesh handed to the simplifier, from either path.
struct Welded {
    const float* positions = nullptr;
    std::int32_t vertex_count = 0;
    const std::int32_t* corners = nullptr;
    std::int32_t corner_count = 0;
};

// Steps 4 to 9 through `np`: views of the mesh memory, numpy.unique of the
// corner rows, and checks of what it returned.
// int32_type keeps np.int32 for the result arrays.
int weld_through_numpy(PyObject* np, PyObject* self, MeshData& mesh, BufferView& unique_view,
                       BufferView& inverse_view, Ref& int32_type, Welded& out) {
    Ref vertex_memory = mesh_memory_new(self, mesh.vertices.data, mesh.vertices.count, 3, "f");
    if (!vertex_memory) return -1;
    Ref vertex_view = method_call(np, "asarray", vertex_memory.get());
    if (!vertex_view) return -1;
    // The stored indices are unsigned but all below the vertex count, so
    // their signed reading is the same.
    Ref index_memory = mesh_memory_new(self, mesh.indices.data, mesh.indices.count, 0, "i");
    if (!index_memory) return -1;
    Ref index_view = method_call(np, "asarray", index_memory.get());
    if (!index_view) return -1;

    // One row per triangle corner, welded to the distinct positions.
    Ref corner_rows = Ref::steal(PyObject_GetItem(vertex_view.get(), index_view.get()));
    if (!corner_rows) return -1;
    Ref unique_function = Ref::steal(PyObject_GetAttrString(np, "unique"));
    if (!unique_function) return -1;
    Ref args = Ref::steal(PyTuple_Pack(1, corner_rows.get()));
    if (!args) return -1;
    Ref kwargs = Ref::steal(Py_BuildValue("{sOsi}", "return_inverse", Py_True, "axis", 0));
    if (!kwargs) return -1;
    Ref welded = Ref::steal(PyObject_Call(unique_function.get(), args.get(), kwargs.get()));
    if (!welded) return -1;
    Ref unique;
    Ref inverse;
    if (unpack_two(welded.get(), unique, inverse) < 0) return -1;

    Ref unique_array = numpy_array(unique.get(), "float32");
    if (!unique_array) return -1;
    if (unique_view.acquire(unique_array.get(), ElementType::Float32, 2, false) < 0) return -1;
    int32_type = Ref::steal(PyObject_GetAttrString(np, "int32"));
    if (!int32_type) return -1;
    Ref inverse_int32 = method_call(inverse.get(), "astype", int32_type.get());
    if (!inverse_int32) return -1;
    // NumPy versions differ in the shape of the inverse; it is one entry
    // per corner in any case.
    Ref minus_one = Ref::steal(PyLong_FromLong(-1));
    if (!minus_one) return -1;
    Ref inverse_flat = method_call(inverse_int32.get(), "reshape", minus_one.get());
    if (!inverse_flat) return -1;
    Ref inverse_array = numpy_array(inverse_flat.get(), "int32");
    if (!inverse_array) return -1;
    if (inverse_view.acquire(inverse_array.get(), ElementType::Int32, 1, false) < 0) return -1;

    if (unique_view.shape(0) == 0 || inverse_view.size() == 0) {
        raise_buffer_out_of_bounds(0);
        return -1;
    }
    Ref size = Ref::steal(PyObject_GetAttrString(index_view.get(), "size"));
    if (!size) return -1;
    if (to_int32(size.get(), &out.corner_count) < 0) return -1;
    if (to_int32_count(unique_view.shape(0), &out.vertex_count) < 0) return -1;

    // The simplifier trusts its input: three floats per position, at least
    // corner_count corners, each naming a loaded position.
    if (unique_view.shape(1) != 3) {
        PyErr_SetString(PyExc_ValueError, "vertices must have shape (n, 3)");
        return -1;
    }
    if (out.corner_count > inverse_view.size()) {
        raise_buffer_out_of_bounds(0);
        return -1;
    }
    const std::int32_t* corners = inverse_view.data_as<std::int32_t>();
    for (std::int32_t k = 0; k < out.corner_count; ++k) {
        if (corners[k] < 0 || corners[k] >= out.vertex_count) {
            PyErr_SetString(PyExc_ValueError, "Vertex index out of range");
            return -1;
        }
    }
    out.positions = unique_view.data_as<float>();
    out.corners = corners;
    return 0;
}

// The same weld without NumPy when its order is certain (see weld.h).
bool weld_natively(const MeshData& mesh, std::vector<float>& positions, std::vector<std::int32_t>& corners,
                   Welded& out) {
    constexpr CUINT32 limit = static_cast<CUINT32>(std::numeric_limits<std::int32_t>::max());
    if (mesh.vertices.data == nullptr || mesh.indices.data == nullptr) return false;
    if (mesh.vertices.count > limit || mesh.indices.count > limit) return false;
    const auto corner_count = static_cast<std::int32_t>(mesh.indices.count);
    if (!weld_corners(static_cast<const float*>(mesh.vertices.data), static_cast<std::int32_t>(mesh.vertices.count),
                      static_cast<const std::uint32_t*>(mesh.indices.data), corner_count, positions, corners)) {
        return false;
    }
    out.positions = positions.data();
    out.vertex_count = static_cast<std::int32_t>(positions.size() / 3);
    out.corners = corners.data();
    out.corner_count = corner_count;
    return true;
}

// Steps 14 and 15: Python lists of the exported values turned into arrays
// through `np`.
int result_through_lists(PyObject* np, PyObject* int32_type, std::vector<float>& positions,
                         std::vector<std::int32_t>& corners, Ref& new_vertices, Ref& new_indices) {
    Ref position_list = list_of(positions, [](float v) { return PyFloat_FromDouble(v); });
    if (!position_list) return -1;
    Ref corner_list = list_of(corners, [](std::int32_t v) { return PyLong_FromLong(v); });
    if (!corner_list) return -1;
    positions = {};
    corners = {};

    Ref array_function = Ref::steal(PyObject_GetAttrString(np, "array"));
    if (!array_function) return -1;
    Ref float32_type = Ref::steal(PyObject_GetAttrString(np, "float32"));
    if (!float32_type) return -1;
    Ref flat_vertices =
        Ref::steal(PyObject_CallFunctionObjArgs(array_function.get(), position_list.get(), float32_type.get(), nullptr));
    if (!flat_vertices) return -1;
    Ref shape = Ref::steal(Py_BuildValue("(ii)", -1, 3));
    if (!shape) return -1;
    new_vertices = method_call(flat_vertices.get(), "reshape", shape.get());
    if (!new_vertices) return -1;
    new_indices =
        Ref::steal(PyObject_CallFunctionObjArgs(array_function.get(), corner_list.get(), int32_type, nullptr));
    return new_indices ? 0 : -1;
}

// numpy.empty(shape, dtype) filled with `bytes` bytes from `data`.
Ref filled_array(PyObject* np, PyObject* shape, const char* dtype_name, const void* data, std::size_t bytes,
                 ElementType type, int ndim) {
    Ref empty_function = Ref::steal(PyObject_GetAttrString(np, "empty"));
    if (!empty_function) return Ref();
    Ref dtype = Ref::steal(PyObject_GetAttrString(np, dtype_name));
    if (!dtype) return Ref();
    Ref array = Ref::steal(PyObject_CallFunctionObjArgs(empty_function.get(), shape, dtype.get(), nullptr));
    if (!array) return Ref();
    BufferView view;
    if (view.acquire(array.get(), type, ndim, true) < 0) return Ref();
    if (bytes != 0) std::memcpy(view.data(), data, bytes);
    return array;
}

// The same arrays as result_through_lists (float32 (n, 3) and flat int32,
// the same values: float -> double -> float and int32 -> int -> int32 are
// exact), made directly.
int result_directly(PyObject* np, const std::vector<float>& positions, const std::vector<std::int32_t>& corners,
                    Ref& new_vertices, Ref& new_indices) {
    Ref vertex_shape = Ref::steal(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(positions.size() / 3), Py_ssize_t{3}));
    if (!vertex_shape) return -1;
    new_vertices = filled_array(np, vertex_shape.get(), "float32", positions.data(), positions.size() * sizeof(float),
                                ElementType::Float32, 2);
    if (!new_vertices) return -1;
    Ref index_shape = Ref::steal(Py_BuildValue("(n)", static_cast<Py_ssize_t>(corners.size())));
    if (!index_shape) return -1;
    new_indices = filled_array(np, index_shape.get(), "int32", corners.data(), corners.size() * sizeof(std::int32_t),
                               ElementType::Int32, 1);
    return new_indices ? 0 : -1;
}

// Gives the simplifier's working memory back on every way out of a call
// that loaded it; the result it holds stays. After a big run the C heap is
// also asked to return its free pages: blocks of a few MiB to a few tens of
// MiB come from the heap, which would otherwise keep them resident.
class SimplifierTrim {
public:
    SimplifierTrim() = default;
    SimplifierTrim(const SimplifierTrim&) = delete;
    SimplifierTrim& operator=(const SimplifierTrim&) = delete;
    ~SimplifierTrim() { now(); }
    void now() noexcept {
        if (done_) return;
        done_ = true;
        if (simplifier_trim() == 0) return;
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }

private:
    bool done_ = false;
};

Ref decimate(PyObject* self, PyObject* target_arg) {
    std::int32_t target_count;
    if (to_int32(target_arg, &target_count) < 0) return Ref();
    Ref target = Ref::steal(PyLong_FromLong(target_count));
    if (!target) return Ref();
    Ref triangle_count = Ref::steal(PyObject_GetAttrString(self, "triangle_count"));
    if (!triangle_count) return Ref();
    const int nothing_to_do = PyObject_RichCompareBool(target.get(), triangle_count.get(), Py_GE);
    if (nothing_to_do < 0) return Ref();
    if (nothing_to_do) return Ref::borrow(self);

    MeshData& mesh = *trimesh_record(self);
    ArrayLock lock(mesh);

    Ref np = module_global("np");
    if (!np) return Ref();
    const bool direct = numpy_untouched(np.get());

    std::vector<float> native_positions;
    std::vector<std::int32_t> native_corners;
    BufferView unique_view;
    BufferView inverse_view;
    Ref int32_type;
    Welded welded;
    if (!(direct && weld_natively(mesh, native_positions, native_corners, welded))) {
        if (weld_through_numpy(np.get(), self, mesh, unique_view, inverse_view, int32_type, welded) < 0) return Ref();
    }

    SimplifierTrim trim;
    simplifier_load(welded.positions, welded.vertex_count, welded.corners, welded.corner_count);
    lock.unlock();
    native_positions = {};
    native_corners = {};
    unique_view.release();
    inverse_view.release();
    simplify_to_count(target_count, 7.0);
    std::vector<float> positions;
    std::vector<std::int32_t> result_corners;
    simplifier_export(positions, result_corners);
    trim.now();  // before the result is built: the peak stays the run's own

    Ref new_vertices;
    Ref new_indices;
    if (direct ? result_directly(np.get(), positions, result_corners, new_vertices, new_indices)
               : result_through_lists(np.get(), int32_type.get(), positions, result_corners, new_vertices, new_indices)) {
        return Ref();
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(trimesh_type()), new_vertices.get(),
                                                   new_indices.get(), nullptr));
}

}  // namespace

PyObject* trimesh_decimate(PyObject* self, PyObject* target_count) {
    return guard("colmesh.TriMesh.decimate", [&]() -> Ref { return decimate(self, target_count); });
}

void decimate_keep_numpy(PyObject* numpy) noexcept {
    for (std::size_t k = 0; k < NUMPY_NAME_COUNT; ++k) {
        PyObject* value = PyObject_GetAttrString(numpy, NUMPY_NAMES[k]);
        if (value == nullptr) PyErr_Clear();  // that NumPy gets no direct path
        PyObject* old = numpy_originals[k];
        numpy_originals[k] = value;
        Py_XDECREF(old);
    }
}

}  // namespace colmesh::binding
