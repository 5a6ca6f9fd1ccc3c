// TriMesh.decimate: welds the mesh's corner positions with numpy.unique,
// runs the quadric simplifier once and builds the result as a new TriMesh.
#include <cstdint>
#include <vector>

#include "arrays.h"
#include "module.h"
#include "simplify/simplifier.h"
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
    // Zero-copy windows onto the mesh's memory; they keep the mesh alive,
    // so one that escapes can never outlive the memory it shows.
    if (mesh.vertices.data == nullptr || mesh.indices.data == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Cannot create an array from a NULL pointer");
        return Ref();
    }
    Ref vertex_view = readonly_window(self, mesh.vertices.data, mesh.vertices.count, 3, kFormatFloat32);
    if (!vertex_view) return Ref();
    // The stored indices are unsigned but all below the vertex count, so
    // their signed reading is the same.
    Ref index_view = readonly_window(self, mesh.indices.data, mesh.indices.count, 0, kFormatInt32);
    if (!index_view) return Ref();

    // One row per triangle corner, welded to the distinct positions.
    Ref corner_rows = Ref::steal(PyObject_GetItem(vertex_view.get(), index_view.get()));
    if (!corner_rows) return Ref();
    Ref unique_function = Ref::steal(PyObject_GetAttrString(np.get(), "unique"));
    if (!unique_function) return Ref();
    Ref args = Ref::steal(PyTuple_Pack(1, corner_rows.get()));
    if (!args) return Ref();
    Ref kwargs = Ref::steal(Py_BuildValue("{sOsi}", "return_inverse", Py_True, "axis", 0));
    if (!kwargs) return Ref();
    Ref welded = Ref::steal(PyObject_Call(unique_function.get(), args.get(), kwargs.get()));
    if (!welded) return Ref();
    Ref unique;
    Ref inverse;
    if (unpack_two(welded.get(), unique, inverse) < 0) return Ref();

    Ref unique_array = numpy_array(unique.get(), "float32");
    if (!unique_array) return Ref();
    BufferView unique_view;
    if (unique_view.acquire(unique_array.get(), ElementType::Float32, 2, false) < 0) return Ref();
    Ref int32_type = Ref::steal(PyObject_GetAttrString(np.get(), "int32"));
    if (!int32_type) return Ref();
    Ref inverse_int32 = method_call(inverse.get(), "astype", int32_type.get());
    if (!inverse_int32) return Ref();
    // NumPy versions differ in the shape of the inverse; it is one entry
    // per corner in any case.
    Ref minus_one = Ref::steal(PyLong_FromLong(-1));
    if (!minus_one) return Ref();
    Ref inverse_flat = method_call(inverse_int32.get(), "reshape", minus_one.get());
    if (!inverse_flat) return Ref();
    Ref inverse_array = numpy_array(inverse_flat.get(), "int32");
    if (!inverse_array) return Ref();
    BufferView inverse_view;
    if (inverse_view.acquire(inverse_array.get(), ElementType::Int32, 1, false) < 0) return Ref();

    if (unique_view.shape(0) == 0 || inverse_view.size() == 0) {
        raise_buffer_out_of_bounds(0);
        return Ref();
    }
    Ref size = Ref::steal(PyObject_GetAttrString(index_view.get(), "size"));
    if (!size) return Ref();
    std::int32_t corner_count;
    if (to_int32(size.get(), &corner_count) < 0) return Ref();
    std::int32_t vertex_count;
    if (to_int32_count(unique_view.shape(0), &vertex_count) < 0) return Ref();

    // The simplifier trusts its input: three floats per position, at least
    // corner_count corners, each naming a loaded position.
    if (unique_view.shape(1) != 3) {
        PyErr_SetString(PyExc_ValueError, "vertices must have shape (n, 3)");
        return Ref();
    }
    if (corner_count > inverse_view.size()) {
        raise_buffer_out_of_bounds(0);
        return Ref();
    }
    const std::int32_t* corners = inverse_view.data_as<std::int32_t>();
    for (std::int32_t k = 0; k < corner_count; ++k) {
        if (corners[k] < 0 || corners[k] >= vertex_count) {
            PyErr_SetString(PyExc_ValueError, "Vertex index out of range");
            return Ref();
        }
    }

    simplifier_load(unique_view.data_as<float>(), vertex_count, corners, corner_count);
    lock.unlock();
    simplify_to_count(target_count, 7.0);
    std::vector<float> positions;
    std::vector<std::int32_t> result_corners;
    simplifier_export(positions, result_corners);

    Ref position_list = list_of(positions, [](float v) { return PyFloat_FromDouble(v); });
    if (!position_list) return Ref();
    Ref corner_list = list_of(result_corners, [](std::int32_t v) { return PyLong_FromLong(v); });
    if (!corner_list) return Ref();
    positions = {};
    result_corners = {};

    Ref array_function = Ref::steal(PyObject_GetAttrString(np.get(), "array"));
    if (!array_function) return Ref();
    Ref float32_type = Ref::steal(PyObject_GetAttrString(np.get(), "float32"));
    if (!float32_type) return Ref();
    Ref flat_vertices =
        Ref::steal(PyObject_CallFunctionObjArgs(array_function.get(), position_list.get(), float32_type.get(), nullptr));
    if (!flat_vertices) return Ref();
    Ref shape = Ref::steal(Py_BuildValue("(ii)", -1, 3));
    if (!shape) return Ref();
    Ref new_vertices = method_call(flat_vertices.get(), "reshape", shape.get());
    if (!new_vertices) return Ref();
    Ref new_indices =
        Ref::steal(PyObject_CallFunctionObjArgs(array_function.get(), corner_list.get(), int32_type.get(), nullptr));
    if (!new_indices) return Ref();

    return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(trimesh_type()), new_vertices.get(),
                                                   new_indices.get(), nullptr));
}

}  // namespace

PyObject* trimesh_decimate(PyObject* self, PyObject* target_count) {
    return guard("colmesh.TriMesh.decimate", [&]() -> Ref { return decimate(self, target_count); });
}

}  // namespace colmesh::binding
