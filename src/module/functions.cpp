// The six module-level collision functions: each binds and converts its
// arguments, runs one core query on the mesh of a TriMesh argument and
// turns the result into Python objects.
#include <cstdint>

#include "contact.h"
#include "core/collision/mesh_mesh.h"
#include "core/collision/shapes.h"
#include "module.h"
#include "numpy_direct.h"
#include "trimesh.h"

namespace colmesh::binding {
namespace {

// ---------------------------------------------------------------------------
// Argument helpers.

// Accept only TriMesh instances (subclasses included). Python code never
// gets to hand over a mesh address: the record is taken from the verified
// instance. Exactly a TriMesh, the common case, is settled here.
int require_trimesh(PyObject* obj, const char* param) {
    if (Py_TYPE(obj) == trimesh_type()) return 0;
    // Subclass instances and wrong types both end up here. Callers test the result with < 0 and
    // then return at once, leaving the exception set.
    return require_instance(obj, trimesh_type(), param);
}

// Call obj._id() for its ordering and side effects (an override that
// raises, or returns something other than an int, fails the call). The
// returned number is not used to reach the mesh, so TriMesh's own _id,
// which has no effect but the int, is not called.
int call_id(PyObject* obj) {
    if (trimesh_own_id(obj)) return 0;
    Ref id = Ref::steal(PyObject_CallMethodNoArgs(obj, names().id));
    if (!id) return -1;
    // Called for its errors alone: a non-int raises TypeError and an int too large for a pointer
    // raises OverflowError. NULL comes back both on error and for a legitimate 0, so the next line
    // asks PyErr_Occurred instead of looking at the pointer.
    PyLong_AsVoidPtr(id.get());
    return PyErr_Occurred() ? -1 : 0;
}

// obj[index] converted to a 32-bit float. Exact lists give their item and
// float NumPy vectors their value without the item call, as obj[index]
// would.
int item_creal(PyObject* obj, Py_ssize_t index, float* out) {
    // Stays empty when neither shortcut below applies, which sends the call on to the general
    // obj[index] path.
    Ref item;
    if (PyList_CheckExact(obj)) {
        // Held: the item's float conversion may change the list.
        if (index < PyList_GET_SIZE(obj)) item = Ref::borrow(PyList_GET_ITEM(obj, index));
    } else {
        double value;
        // A result of 1 means value was filled in and can be narrowed to float. With any other
        // result the item is fetched through the object protocol.
        if (numpy_vector_item(obj, index, &value) == 1) {
            *out = creal_from_double(value);
            return 0;
        }
    }
    // A list that is too short also arrives here with item empty, so Python's own IndexError is
    // raised: [1.0, 2.0] asked for index 2 fails in PyObject_GetItem, not in a separate check.
    if (!item) {
        Ref key = Ref::steal(PyLong_FromSsize_t(index));
        if (!key) return -1;
        item = Ref::steal(PyObject_GetItem(obj, key.get()));
        if (!item) return -1;
    }
    // item still owns its reference during the conversion, which may run Python code such as
    // __float__.
    return to_creal(item.get(), out);
}

// obj[0] .. obj[count - 1] converted in turn; further items are ignored.
// An exact tuple long enough gives its items as obj[k] would, and they
// need no reference of their own: the tuple holds them and cannot change,
// and the caller's arguments hold the tuple.
int items_creal(PyObject* obj, Py_ssize_t count, float* out) {
    // A tuple shorter than count is not rejected here. It takes the loop below, which converts the
    // items it does have and then raises IndexError: (1.0, 2.0) with count 3 fails at k = 2, and a
    // bad item at k = 0 is reported before the short length.
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) >= count) {
        for (Py_ssize_t k = 0; k < count; ++k) {
            if (to_creal(PyTuple_GET_ITEM(obj, k), &out[k]) < 0) return -1;
        }
        return 0;
    }
    // item_creal looks at the object afresh for each k, including the size of a list, because
    // converting an earlier item may run Python code that shrinks it.
    for (Py_ssize_t k = 0; k < count; ++k) {
        if (item_creal(obj, k, &out[k]) < 0) return -1;
    }
    return 0;
}

// obj[0], obj[1], obj[2] as a vector.
int vector_from(PyObject* obj, Vec3& out) {
    // Converted into a local array first, so out keeps its old value when an item fails.
    float xyz[3];
    if (items_creal(obj, 3, xyz) < 0) return -1;
    out = Vec3{xyz[0], xyz[1], xyz[2]};
    return 0;
}

// ---------------------------------------------------------------------------
// Docstrings.

constexpr const char* kMeshMeshDoc =
    COLMESH_SIGNATURE("trimesh_trimesh_collision(trimesh1, trimesh2, first_only=False)")
    "Determines contacts of a trimesh-trimesh collision. \n    \n    :param trimesh1: first triangle mesh\n"
    "    :type trimesh1: Trimesh\n    :param trimesh2: second triangle mesh\n    :type trimesh2: Trimesh\n"
    "    :param first_only: flag that indicates only first contact is required\n    :type first_only: bool\n"
    "    :return: a list of Contacts\n    :rtype: List[Contact]\n    ";

constexpr const char* kSphereDoc =
    COLMESH_SIGNATURE("trimesh_sphere_collision(trimesh, center, radius, first_only=False)")
    "Determines contacts of a trimesh-sphere collision\n    \n    :param trimesh: triangle mesh\n"
    "    :type trimesh: Trimesh\n    :param center: center of the sphere\n    :type center: Array[float]\n"
    "    :param radius: radius of the sphere\n    :type radius: float\n"
    "    :param first_only: flag that indicates only first contact is required\n    :type first_only: bool\n"
    "    :return: a list of Contacts\n    :rtype: List[Contact]\n    ";

constexpr const char* kCapsuleDoc =
    COLMESH_SIGNATURE("trimesh_capsule_collision(trimesh, point1, point2, radius, first_only=False)")
    "Determines contacts of a trimesh-capsule collision.\n    \n    :param trimesh: triangle mesh\n"
    "    :type trimesh: Trimesh\n    :param point1: first end-point of the capsule\n"
    "    :type point1: Array[float]\n    :param point2: second end-point of the capsule\n"
    "    :type point2: Array[float]\n    :param radius: radius of the sphere\n    :type radius: float\n"
    "    :param first_only: flag that indicates only first contact is required\n    :type first_only: bool\n"
    "    :return: a list of Contacts\n    :rtype: List[Contact]\n    ";

constexpr const char* kPlaneDoc =
    COLMESH_SIGNATURE("trimesh_plane_collision(trimesh, plane, first_only=False)")
    "Determines contacts of a trimesh-plane collision.\n    \n    :param trimesh: triangle mesh\n"
    "    :type trimesh: Trimesh\n"
    "    :param plane: plane parameters (a, b, c, d) in form of ax + by + cz + d = 0\n"
    "    :type plane: Array[float]\n"
    "    :param first_only: flag that indicates only first contact is required\n    :type first_only: bool\n"
    "    :return: a list of tuples containing point and penetration depth\n"
    "    :rtype: List[Tuple[Array[float], float]]\n    ";

constexpr const char* kRayDoc =
    COLMESH_SIGNATURE("trimesh_ray_collision(trimesh, origin, direction, tmax)")
    "Determines contact of a trimesh-ray collision. Collision is considered\n"
    "    valid only when the ray collides with the front faces of the trimesh\n    \n"
    "    :param trimesh: triangle mesh\n    :type trimesh: Trimesh\n    :param origin: origin point of ray\n"
    "    :type origin: Array[float]\n    :param direction: direction vector of ray\n"
    "    :type direction: Array[float]\n    :param tmax: max distance param for ray.\n    :type tmax: float\n"
    "    :return: random contact if ray collides else None\n    :rtype: Union[Contact, None]\n    ";

constexpr const char* kRayClosestDoc =
    COLMESH_SIGNATURE("trimesh_ray_closest_collision(trimesh, origin, direction, tmax)")
    "Determines closest contact of a trimesh-ray collision. Collision is considered\n"
    "    valid only when the ray collides with the front faces of the trimesh\n    \n"
    "    :param trimesh: triangle mesh\n    :type trimesh: Trimesh\n    :param origin: origin point of ray\n"
    "    :type origin: Array[float]\n    :param direction: direction vector of ray\n"
    "    :type direction: Array[float]\n    :param tmax: max distance param for ray.\n    :type tmax: float\n"
    "    :return: closest contact if ray collides else None\n    :rtype: Union[Contact, None]\n    ";

// ---------------------------------------------------------------------------
// Signatures.

const char* const kMeshMeshParams[] = {"trimesh1", "trimesh2", "first_only"};
// The position of a name here is the index of its argument in the values array of the matching
// function: for the sphere, values[1] is the center and values[2] the radius. Reordering a list
// means changing those indices, the defaults and the docstring signature too.
const char* const kSphereParams[] = {"trimesh", "center", "radius", "first_only"};
const char* const kPlaneParams[] = {"trimesh", "plane", "first_only"};
const char* const kCapsuleParams[] = {"trimesh", "point1", "point2", "radius", "first_only"};
// Shared by both ray signatures, which differ in the function name they carry.
const char* const kRayParams[] = {"trimesh", "origin", "direction", "tmax"};

// The last argument is the number of leading parameters that are required. Here it is 2 of 3, so
// first_only may be left out; the ray signatures use 4 of 4 and have no optional parameter.
constexpr Signature kMeshMeshSignature = make_signature("trimesh_trimesh_collision", kMeshMeshParams, 2);
constexpr Signature kSphereSignature = make_signature("trimesh_sphere_collision", kSphereParams, 3);
constexpr Signature kPlaneSignature = make_signature("trimesh_plane_collision", kPlaneParams, 2);
constexpr Signature kCapsuleSignature = make_signature("trimesh_capsule_collision", kCapsuleParams, 4);
constexpr Signature kRaySignature = make_signature("trimesh_ray_collision", kRayParams, 4);
constexpr Signature kRayClosestSignature = make_signature("trimesh_ray_closest_collision", kRayParams, 4);

// ---------------------------------------------------------------------------
// Functions.

PyObject* trimesh_trimesh_collision(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The lambda returns a raw new reference or nullptr with an exception set. guard also takes
    // lambdas that return a Ref, as in the plane and capsule functions, where an empty Ref stands
    // for the error.
    return guard("colmesh.trimesh_trimesh_collision", [&]() -> PyObject* {
        // Borrowed pointers, held by the caller's arguments for the length of the call, so nothing
        // here releases them. The Py_False entry is the default that remains when first_only is
        // not passed.
        PyObject* values[3] = {nullptr, nullptr, Py_False};
        if (parse_arguments(kMeshMeshSignature, args, nargs, kwnames, values) < 0) return nullptr;
        int first_only;
        // The flag is converted before the mesh types are checked, so a call with both wrong
        // reports the flag's error.
        if (to_flag(values[2], &first_only) < 0) return nullptr;
        if (require_trimesh(values[0], "trimesh1") < 0 || require_trimesh(values[1], "trimesh2") < 0) {
            return nullptr;
        }
        QueryContacts contacts;
        // Runs after both type checks and before trimesh_record, because an overridden _id may
        // execute arbitrary Python code. No record reference is held while that happens. The ||
        // makes trimesh1's _id run first and skips trimesh2's if it fails.
        if (call_id(values[0]) < 0 || call_id(values[1]) < 0) return nullptr;
        mesh_mesh_collision(*trimesh_record(values[0]), *trimesh_record(values[1]), contacts.a, first_only);
        // The contacts buffer belongs to this scope and is released when the lambda ends, so the
        // conversion to Python objects has to happen here.
        return extract_contact_data(contacts.a);
    });
}

PyObject* trimesh_sphere_collision(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.trimesh_sphere_collision", [&]() -> PyObject* {
        PyObject* values[4] = {nullptr, nullptr, nullptr, Py_False};
        if (parse_arguments(kSphereSignature, args, nargs, kwnames, values) < 0) return nullptr;
        float radius;
        int first_only;
        // Errors surface in a fixed order: radius, first_only, mesh type, _id, then the items of
        // center. Moving a conversion changes which exception a call with several bad arguments
        // raises.
        if (to_creal(values[2], &radius) < 0 || to_flag(values[3], &first_only) < 0) return nullptr;
        if (require_trimesh(values[0], "trimesh") < 0) return nullptr;
        QueryContacts contacts;
        if (call_id(values[0]) < 0) return nullptr;
        Vec3 center;
        // The center is read after _id, and reading it may run Python code as well, so the mesh
        // record is fetched in the query call below, once no more argument code can run.
        if (vector_from(values[1], center) < 0) return nullptr;
        mesh_sphere_collision(*trimesh_record(values[0]), center, radius, contacts.a,
                              static_cast<std::uint8_t>(first_only));
        return extract_contact_data(contacts.a);
    });
}

PyObject* trimesh_plane_collision(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.trimesh_plane_collision", [&]() -> Ref {
        PyObject* values[3] = {nullptr, nullptr, Py_False};
        if (parse_arguments(kPlaneSignature, args, nargs, kwnames, values) < 0) return Ref();
        int first_only;
        if (to_flag(values[2], &first_only) < 0) return Ref();
        if (require_trimesh(values[0], "trimesh") < 0) return Ref();
        // Receives one Vec4 per result: x, y, z are the contact point and w is the penetration
        // depth. The array is local, so its entries are copied into Python objects before the
        // lambda returns.
        ScopedDynArray<Vec4> points(64);
        if (call_id(values[0]) < 0) return Ref();
        Vec4 plane;
        float abcd[4];
        // Four numbers a, b, c, d of ax + by + cz + d = 0, so the plane z = 2 is given as (0, 0,
        // 1, -2). A sequence of three raises IndexError instead of taking d as 0.
        if (items_creal(values[1], 4, abcd) < 0) return Ref();
        plane = Vec4{abcd[0], abcd[1], abcd[2], abcd[3]};
        mesh_plane_collision(*trimesh_record(values[0]), plane, points.a, static_cast<std::uint8_t>(first_only));

        // Each entry becomes (c[0:3], c[3]) of c = np.array([x, y, z, p]):
        // a view of c's first three items and a float64 scalar.
        Ref result = Ref::steal(PyList_New(0));
        // The index objects are built once and reused for every contact. three serves twice: as
        // the end of the slice and as the index of the depth.
        Ref start = Ref::steal(PyLong_FromLong(0));
        Ref three = Ref::steal(PyLong_FromLong(3));
        if (!result || !start || !three) return Ref();
        // slice(0, 3, None); PySlice_New takes a null step as None.
        Ref head = Ref::steal(PySlice_New(start.get(), three.get(), nullptr));
        if (!head) return Ref();
        for (CUINT32 k = 0; k < points.a.count; ++k) {
            const Vec4& p = points.a.items[k];
            // Widening float to double is exact, so Python sees the 32-bit value itself: a
            // coordinate stored as 0.1f shows up as 0.10000000149011612.
            const double values4[4] = {p.x, p.y, p.z, p.w};
            // A fresh array for each contact. The point returned is a view that keeps this array
            // alive, so one array reused across the loop would make all points show the last
            // contact.
            Ref c = float64_array(values4, 4);
            if (!c) return Ref();
            Ref point = Ref::steal(PyObject_GetItem(c.get(), head.get()));
            if (!point) return Ref();
            Ref penetration = Ref::steal(PyObject_GetItem(c.get(), three.get()));
            if (!penetration) return Ref();
            // PyTuple_Pack and PyList_Append take references of their own, so the Refs of this
            // iteration can drop theirs at the closing brace, also on the error paths.
            Ref pair = Ref::steal(PyTuple_Pack(2, point.get(), penetration.get()));
            if (!pair || PyList_Append(result.get(), pair.get()) < 0) return Ref();
        }
        // Without contacts the loop does not run and the caller gets an empty list, not None.
        return result;
    });
}

PyObject* trimesh_capsule_collision(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.trimesh_capsule_collision", [&]() -> Ref {
        PyObject* values[5] = {nullptr, nullptr, nullptr, nullptr, Py_False};
        if (parse_arguments(kCapsuleSignature, args, nargs, kwnames, values) < 0) return Ref();
        float radius;
        int first_only;
        if (to_creal(values[3], &radius) < 0 || to_flag(values[4], &first_only) < 0) return Ref();
        if (require_trimesh(values[0], "trimesh") < 0) return Ref();
        QueryContacts contacts;
        if (call_id(values[0]) < 0) return Ref();
        CapsuleData capsule;
        capsule.radius = radius;
        // point1 is converted completely before point2 is touched, and both come after _id. The
        // radius was converted earlier, so a bad radius is reported ahead of a bad end point.
        if (vector_from(values[1], capsule.point1) < 0 || vector_from(values[2], capsule.point2) < 0) return Ref();
        mesh_capsule_collision(*trimesh_record(values[0]), capsule, contacts.a, static_cast<std::uint8_t>(first_only));
        Ref result = Ref::steal(extract_contact_data(contacts.a));
        // An empty Ref is a failure and is passed on with its exception. With first_only set, the
        // slice below turns [c0, c1] into [c0] and leaves an empty list empty.
        if (!result || !first_only) return result;
        // The first triangle that touches may deliver two contacts.
        return Ref::steal(PySequence_GetSlice(result.get(), 0, 1));
    });
}

using RayQuery = int (*)(MeshData&, const Vec3&, const Vec3&, CREAL, RayHit&);

// Contact(np.array(point), np.array(normal), t, triangle, None), or None
// when the query finds no hit.
Ref ray_collision(const Signature& sig, RayQuery query, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
    // No defaults are needed because both ray signatures require all four parameters, so every
    // entry is filled once parse_arguments succeeds.
    PyObject* values[4] = {};
    if (parse_arguments(sig, args, nargs, kwnames, values) < 0) return Ref();
    float tmax;
    if (to_creal(values[3], &tmax) < 0) return Ref();
    if (require_trimesh(values[0], "trimesh") < 0) return Ref();
    Vec3 origin;
    Vec3 direction;
    // Unlike in the sphere, plane and capsule functions, the vectors are converted before _id is
    // called. The direction goes to the query as given; it is not normalised here, so t should be
    // read against the vector the caller passed.
    if (vector_from(values[1], origin) < 0 || vector_from(values[2], direction) < 0) return Ref();
    if (call_id(values[0]) < 0) return Ref();
    RayHit hit{};
    // A return of 0 means no hit, and then hit is not read. Ref::borrow takes a new reference to
    // None, which the caller of the function will own.
    if (query(*trimesh_record(values[0]), origin, direction, tmax, hit) == 0) return Ref::borrow(Py_None);
    return contact_result(hit.point, hit.normal, hit.t, hit.triangle, nullptr, ClassLookup::BeforeVectors);
}

PyObject* trimesh_ray_collision(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // This function and the closest-hit one differ in the signature and the query they hand to
    // ray_collision; argument handling and result building are common to both.
    return guard("colmesh.trimesh_ray_collision",
                 [&]() { return ray_collision(kRaySignature, mesh_ray_first_hit, args, nargs, kwnames); });
}

PyObject* trimesh_ray_closest_collision(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.trimesh_ray_closest_collision",
                 [&]() { return ray_collision(kRayClosestSignature, mesh_ray_closest_hit, args, nargs, kwnames); });
}

template <auto F>
PyCFunction as_cfunction() {
    // The functions take four parameters while PyCFunction has two. Going through void (*)()
    // avoids the compiler's warning about incompatible function types; the interpreter casts back
    // to the real type according to the method flags before calling.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Must agree with the four-parameter form of the functions above. args holds the positional values
// followed by the keyword values, nargs counts the positional ones alone, and kwnames is the tuple
// of keyword names or null.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// Added to the module by execute_steps through PyModule_AddFunctions. The function objects keep
// pointers to these entries, so the table must live as long as the process, and the null entry
// marks its end.
PyMethodDef module_functions[] = {
    {"trimesh_trimesh_collision", as_cfunction<trimesh_trimesh_collision>(), kFlags, kMeshMeshDoc},
    {"trimesh_sphere_collision", as_cfunction<trimesh_sphere_collision>(), kFlags, kSphereDoc},
    {"trimesh_plane_collision", as_cfunction<trimesh_plane_collision>(), kFlags, kPlaneDoc},
    {"trimesh_capsule_collision", as_cfunction<trimesh_capsule_collision>(), kFlags, kCapsuleDoc},
    {"trimesh_ray_collision", as_cfunction<trimesh_ray_collision>(), kFlags, kRayDoc},
    {"trimesh_ray_closest_collision", as_cfunction<trimesh_ray_closest_collision>(), kFlags, kRayClosestDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace colmesh::binding
