// The proximity functions: nearest surface points, mesh-mesh distance (one
// pose or a batch of poses of the first mesh), inside tests, signed
// distances and every crossing along rays. Each reads the mesh at its
// current pose: the pose's world data is materialised once and copied
// (proximity_scene_detach) under the interpreter lock, and kept for later
// calls at the same pose (prepared_pose), so the workers of batch_run read
// only private arrays and the mesh's immutable hierarchy.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "batch.h"
#include "core/collision/closest_point.h"
#include "core/collision/mesh_distance.h"
#include "core/collision/point_order.h"
#include "core/collision/ray_hits.h"
#include "core/collision/winding.h"
#include "core/mesh/mesh_posed.h"
#include "core/mesh/mesh_world.h"
#include "module.h"
#include "trimesh.h"

namespace colmesh::binding {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMinQueriesPerWorker = 256;
constexpr std::size_t kMaxQueriesPerChunk = 1024;
constexpr std::size_t kMinPosesPerWorker = 4;
constexpr std::size_t kMaxPosesPerChunk = 16;

int require_trimesh(PyObject* obj, const char* param) { return require_instance(obj, trimesh_type(), param); }

PyObject* default_threads() {
    static PyObject* one = PyLong_FromLong(1);
    return one;
}

// max_distance: None (no limit) or a real number >= 0 (inf allowed), kept
// in double.
int to_max_distance(PyObject* obj, double* out) {
    if (obj == Py_None) {
        *out = INFINITY;
        return 0;
    }
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    if (!(v >= 0.0)) {
        PyErr_SetString(PyExc_ValueError, "max_distance must be None or a number >= 0");
        return -1;
    }
    *out = v;
    return 0;
}

// ---------------------------------------------------------------------------
// Prepared poses.
//
// Preparing a mesh's pose for the proximity queries (world vertices and
// indices copied, node boxes fitted, the winding or ray tree built) is a
// pass over the whole mesh, for a large mesh a good part of a call. The
// last kKeptPoses prepared poses are kept, each for one TriMesh at one
// matrix (bit for bit), and a later call on that mesh at that matrix
// reads them instead of preparing again. A mesh's model vertices, indices
// and hierarchy never change and its world vertices depend only on them
// and the matrix, so a kept pose is exactly what preparing again would
// give. Each entry holds a weak reference to its mesh whose callback drops
// the entry when the mesh goes away; calls hold a shared pointer, so an
// entry dropped while workers read it lives until they are done. Only
// touched under the interpreter lock (trees are built before the workers
// start).
struct PreparedPose {
    ProximitySceneStore store;
    ProximityScene scene;
    CREAL matrix[16];
    std::unique_ptr<WindingTree> winding;  // made on first use
    std::unique_ptr<RayHitTree> rays;

    const WindingTree& winding_tree() {
        if (!winding) {
            auto tree = std::make_unique<WindingTree>();
            winding_tree_build(scene, *tree);
            winding = std::move(tree);
        }
        return *winding;
    }
    const RayHitTree& ray_tree() {
        if (!rays) {
            auto tree = std::make_unique<RayHitTree>();
            ray_hit_tree_build(scene, *tree);
            rays = std::move(tree);
        }
        return *rays;
    }
};

constexpr std::size_t kKeptPoses = 2;

struct KeptPose {
    PyObject* mesh;     // the TriMesh, alive while the entry is (see drop_kept_pose)
    PyObject* weakref;  // owned
    std::shared_ptr<PreparedPose> pose;
};

// Never destroyed: its weak references must not be released after the
// interpreter has finished.
std::vector<KeptPose>& kept_poses() {
    static auto* kept = new std::vector<KeptPose>();
    return *kept;
}

void forget_kept_pose(std::size_t i) {
    std::vector<KeptPose>& kept = kept_poses();
    PyObject* weakref = kept[i].weakref;
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    Py_DECREF(weakref);
}

// Weak reference callback: the mesh is going away.
PyObject* drop_kept_pose(PyObject*, PyObject* weakref) {
    std::vector<KeptPose>& kept = kept_poses();
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i].weakref == weakref) {
            forget_kept_pose(i);
            break;
        }
    Py_RETURN_NONE;
}

PyMethodDef drop_kept_pose_def = {"_drop_prepared_pose", drop_kept_pose, METH_O, nullptr};

// The prepared pose of TriMesh `obj` at its current matrix; null with a
// Python error set when the weak reference cannot be made. May throw
// std::bad_alloc (call inside a guard).
std::shared_ptr<PreparedPose> prepared_pose(PyObject* obj) {
    MeshData& mesh = *trimesh_record(obj);
    std::vector<KeptPose>& kept = kept_poses();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].mesh != obj) continue;
        if (std::memcmp(kept[i].pose->matrix, mesh.transform.m, sizeof mesh.transform.m) == 0) {
            std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                        kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return kept[0].pose;
        }
        forget_kept_pose(i);  // the mesh has moved
        break;
    }
    auto pose = std::make_shared<PreparedPose>();
    {
        MeshWorkLock lock(mesh);
        proximity_scene_current(mesh, pose->store, pose->scene);
        proximity_scene_detach(pose->scene, mesh.vertices.count, pose->store);
    }
    std::memcpy(pose->matrix, mesh.transform.m, sizeof pose->matrix);
    static PyObject* callback = nullptr;  // made once, kept for the process
    if (!callback) {
        callback = PyCFunction_New(&drop_kept_pose_def, nullptr);
        if (!callback) return nullptr;
    }
    if (kept.size() == kKeptPoses) forget_kept_pose(kept.size() - 1);
    kept.reserve(kKeptPoses);  // before the reference exists: insert cannot throw
    PyObject* weakref = PyWeakref_NewRef(obj, callback);
    if (!weakref) return nullptr;
    kept.insert(kept.begin(), KeptPose{obj, weakref, pose});
    return pose;
}

// Points of one input: (n, 3), or (3,) for a single point (n = 1).
int point_rows(PyObject* obj, const char* param, BatchInput& in, std::size_t* n) {
    if (batch_input(obj, param, 3, in) < 0) return -1;
    *n = in.rows < 0 ? 1 : static_cast<std::size_t>(in.rows);
    return 0;
}

// The points in Morton order (order[k] is the index of the k-th of them,
// rank[i] the place of point i in that order), so that nearby queries run
// one after another. Ordered straight from the float rows (n of them, or
// the one shared row when n is 1); each chunk of the work takes its own
// points in double (chunk), so no serial pass copies them all. Answers are
// kept in this order, each chunk writing its own contiguous run, and a
// second pass split by output row gathers each row's answer (gather):
// storing answers straight at their points' rows would have every worker
// write all over the output arrays, into cache lines the other workers
// are writing too.
struct SortedPoints {
    const float* rows;
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> rank;
    SortedPoints(const BatchInput& in, std::size_t n) : rows(in.values.data()) {
        point_morton_order(rows, n, order);
        rank.resize(n);
        for (std::size_t k = 0; k < n; ++k) rank[order[k]] = static_cast<std::uint32_t>(k);
    }
    // Points k in [b, e) of the order, three doubles each, into xyz.
    void chunk(std::size_t b, std::size_t e, std::vector<double>& xyz) const {
        xyz.resize(3 * (e - b));
        for (std::size_t k = b; k < e; ++k)
            for (int a = 0; a < 3; ++a) xyz[3 * (k - b) + a] = rows[3 * std::size_t{order[k]} + a];
    }
};

// store(i, k) for every output row i, k its place in the order, split by
// rows over the workers (no progress calls: the answers are all known); on
// the calling thread for one worker.
template <typename Store>
int gather_rows(const SortedPoints& points, const WorkSplit& split, unsigned workers, Store store) {
    if (workers <= 1) {
        for (std::size_t i = 0; i < split.total; ++i) store(i, points.rank[i]);
        return 0;
    }
    return batch_run(split, workers, Py_None, [&](unsigned, std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) store(i, points.rank[i]);
    });
}

// ---------------------------------------------------------------------------
// Docstrings (text signature first).

constexpr const char* kClosestPointsDoc =
    COLMESH_SIGNATURE("closest_points(mesh, points, max_distance=None, threads=1, progress=None)")
    "The nearest surface point of the mesh, at its current pose, to each point.\n\n"
    "Points are rounded to 32-bit floats like every coordinate of the library;\n"
    "distances are computed in double precision over the float world vertices.\n"
    "Ties between triangles go to the lower triangle index. A point farther than\n"
    "max_distance from the surface (or not finite) has no result: triangle -1,\n"
    "distance inf, point and barycentric NaN.\n\n"
    ":param points: (n, 3) array, or (3,) for one point\n"
    ":param max_distance: search radius; None (or inf) for no limit\n"
    ":param threads: worker threads, 0 for all cores\n"
    ":param progress: None or a callable called with (done, total)\n"
    ":return: dict of arrays: point (n, 3), distance (n,), triangle (n,) int64,\n"
    "    barycentric (n, 3) (weights of the triangle's three vertices)\n";

constexpr const char* kMeshDistanceDoc =
    COLMESH_SIGNATURE("mesh_distance(mesh1, mesh2, max_distance=None)")
    "The least distance between two meshes at their current poses.\n\n"
    "Computed in double precision over the float world vertices; 0 when they\n"
    "intersect, with both witness points at a crossing. Ties go to the lower\n"
    "(triangle1, triangle2).\n\n"
    ":param max_distance: give up beyond this distance; None (or inf) for no limit\n"
    ":return: None when no pair lies within max_distance (or a pose is not\n"
    "    finite), else a dict: distance, point1 (3,), point2 (3,), triangle1,\n"
    "    triangle2\n";

constexpr const char* kMeshDistancePosesDoc =
    COLMESH_SIGNATURE("mesh_distance_poses(mesh1, mesh2, poses, max_distance=None, threads=1, progress=None)")
    "Element i is exactly ``mesh_distance(mesh1, mesh2, max_distance)`` with\n"
    "``mesh1`` posed at ``poses[i]``; ``mesh1`` keeps its own pose.\n\n"
    ":param poses: (n, 4, 4) array of matrices\n"
    ":return: dict of arrays: distance (n,) (inf for none), point1 (n, 3),\n"
    "    point2 (n, 3) (NaN for none), triangle1, triangle2 (int64, -1 for none)\n";

constexpr const char* kContainsDoc =
    COLMESH_SIGNATURE("contains(mesh, points, threads=1, progress=None)")
    "Whether each point lies inside the mesh at its current pose: its\n"
    "generalised winding number exceeds 1/2. The number is 1 inside and 0\n"
    "outside a closed mesh with outward normals and changes smoothly across\n"
    "holes, so small gaps of scanned meshes do not leak. It is summed exactly\n"
    "over nearby triangles and by far-field terms for distant groups; it stays\n"
    "within about 0.04 of the exact sum. Non-finite points are outside.\n\n"
    ":param points: (n, 3) array, or (3,) for one point\n"
    ":return: bool array (n,)\n";

constexpr const char* kSignedDistanceDoc =
    COLMESH_SIGNATURE("signed_distance(mesh, points, threads=1, progress=None)")
    "The distance of each point to the surface, negative inside (as\n"
    "``contains`` decides), as ``closest_points`` measures it. NaN for\n"
    "non-finite points, inf for an empty mesh.\n\n"
    ":param points: (n, 3) array, or (3,) for one point\n"
    ":return: float64 array (n,)\n";

constexpr const char* kRayAllHitsDoc =
    COLMESH_SIGNATURE("ray_all_hits(mesh, origins, directions, tmax, threads=1, progress=None)")
    "Every crossing of each ray segment origin + t * direction, 0 <= t <= tmax,\n"
    "with the mesh at its current pose, front and back faces, sorted by t (ties\n"
    "to the lower triangle). Computed in double precision; a ray through a\n"
    "shared edge or corner crosses each triangle there.\n\n"
    ":param origins: (n, 3) or (3,) array\n:param directions: (n, 3) or (3,) array\n"
    ":param tmax: number or (n,) array\n"
    ":return: dict of arrays: offsets (n + 1,) int64 (ray i's hits are rows\n"
    "    offsets[i] to offsets[i + 1]), t, triangle (int64), point (m, 3),\n"
    "    front (bool: the ray travels against the triangle's normal)\n";

const char* const kClosestParams[] = {"mesh", "points", "max_distance", "threads", "progress"};
const char* const kDistanceParams[] = {"mesh1", "mesh2", "max_distance"};
const char* const kDistancePosesParams[] = {"mesh1", "mesh2", "poses", "max_distance", "threads", "progress"};
const char* const kPointsParams[] = {"mesh", "points", "threads", "progress"};
const char* const kRayAllParams[] = {"mesh", "origins", "directions", "tmax", "threads", "progress"};

constexpr Signature kClosestSignature = make_signature("closest_points", kClosestParams, 2);
constexpr Signature kDistanceSignature = make_signature("mesh_distance", kDistanceParams, 2);
constexpr Signature kDistancePosesSignature = make_signature("mesh_distance_poses", kDistancePosesParams, 3);
constexpr Signature kContainsSignature = make_signature("contains", kPointsParams, 2);
constexpr Signature kSignedSignature = make_signature("signed_distance", kPointsParams, 2);
constexpr Signature kRayAllSignature = make_signature("ray_all_hits", kRayAllParams, 4);

// ---------------------------------------------------------------------------
// closest_points

void store_closest(const ClosestPoint& c, std::size_t i, double* point, double* distance, std::int64_t* tri,
                   double* bary) {
    if (c.triangle == UINT32_MAX) {
        distance[i] = INFINITY;
        tri[i] = -1;
        for (int a = 0; a < 3; ++a) point[3 * i + a] = bary[3 * i + a] = kNaN;
        return;
    }
    distance[i] = std::sqrt(c.hit.distance2);
    tri[i] = c.triangle;
    for (int a = 0; a < 3; ++a) {
        point[3 * i + a] = c.hit.point[a];
        bary[3 * i + a] = c.hit.weights[a];
    }
}

PyObject* closest_points(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.closest_points", [&]() -> Ref {
        PyObject* values[5] = {nullptr, nullptr, nullptr, default_threads(), Py_None};
        if (parse_arguments(kClosestSignature, args, nargs, kwnames, values) < 0) return Ref();
        if (require_trimesh(values[0], "mesh") < 0) return Ref();
        double max_distance = INFINITY;
        unsigned threads;
        if ((values[2] && to_max_distance(values[2], &max_distance) < 0) || batch_threads(values[3], &threads) < 0 ||
            batch_progress(values[4]) < 0) {
            return Ref();
        }
        BatchInput in;
        std::size_t n;
        if (point_rows(values[1], "points", in, &n) < 0) return Ref();
        const SortedPoints points(in, n);
        MeshData& mesh = *trimesh_record(values[0]);
        MeshBatchUse use;
        use.add(mesh);
        const std::shared_ptr<PreparedPose> prepared = prepared_pose(values[0]);
        if (!prepared) return Ref();
        const ProximityScene& scene = prepared->scene;

        const Py_ssize_t rows = static_cast<Py_ssize_t>(n);
        void *point_data, *distance_data, *tri_data, *bary_data;
        Ref out[4] = {batch_array("float64", rows, 3, &point_data), batch_array("float64", rows, 0, &distance_data),
                      batch_array("int64", rows, 0, &tri_data), batch_array("float64", rows, 3, &bary_data)};
        for (const Ref& r : out)
            if (!r) return Ref();
        const unsigned workers = batch_workers(threads, n, kMinQueriesPerWorker);
        const WorkSplit split = work_split(n, workers, kMaxQueriesPerChunk);
        // Left uninitialised: every entry is written by its chunk (the
        // pages are first touched by the workers, not zeroed up front).
        const std::unique_ptr<ClosestPoint[]> found(new ClosestPoint[n]);
        const int rc = batch_run(split, workers, values[4], [&](unsigned, std::size_t, std::size_t b, std::size_t e) {
            std::vector<double> xyz;
            points.chunk(b, e, xyz);
            closest_points_range(scene, xyz.data(), 0, e - b, max_distance, found.get() + b);
        });
        if (rc < 0) return Ref();
        const int gathered = gather_rows(points, split, workers, [&](std::size_t i, std::size_t k) {
            store_closest(found[k], i, static_cast<double*>(point_data), static_cast<double*>(distance_data),
                          static_cast<std::int64_t*>(tri_data), static_cast<double*>(bary_data));
        });
        if (gathered < 0) return Ref();
        const char* const names[4] = {"point", "distance", "triangle", "barycentric"};
        return batch_table(names, out, 4);
    });
}

// ---------------------------------------------------------------------------
// mesh_distance, mesh_distance_poses

Ref distance_vector(const double p[3]) {
    void* data;
    Ref a = batch_array("float64", 3, 0, &data);
    if (!a) return Ref();
    for (int k = 0; k < 3; ++k) static_cast<double*>(data)[k] = p[k];
    return a;
}

PyObject* mesh_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.mesh_distance", [&]() -> Ref {
        PyObject* values[3] = {nullptr, nullptr, nullptr};
        if (parse_arguments(kDistanceSignature, args, nargs, kwnames, values) < 0) return Ref();
        if (require_trimesh(values[0], "mesh1") < 0 || require_trimesh(values[1], "mesh2") < 0) return Ref();
        double max_distance = INFINITY;
        if (values[2] && to_max_distance(values[2], &max_distance) < 0) return Ref();
        MeshData& m1 = *trimesh_record(values[0]);
        MeshData& m2 = *trimesh_record(values[1]);
        // Runs under the interpreter lock on the meshes themselves.
        MeshDistance d;
        mesh_distance_meshes(m1, m2, max_distance, d);
        if (d.triangle1 == UINT32_MAX) return Ref::borrow(Py_None);
        Ref values_out[5] = {Ref::steal(PyFloat_FromDouble(std::sqrt(d.pair.distance2))), distance_vector(d.pair.point1),
                             distance_vector(d.pair.point2), Ref::steal(PyLong_FromUnsignedLong(d.triangle1)),
                             Ref::steal(PyLong_FromUnsignedLong(d.triangle2))};
        for (const Ref& r : values_out)
            if (!r) return Ref();
        const char* const names[5] = {"distance", "point1", "point2", "triangle1", "triangle2"};
        return batch_table(names, values_out, 5);
    });
}

PyObject* mesh_distance_poses(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.mesh_distance_poses", [&]() -> Ref {
        PyObject* values[6] = {nullptr, nullptr, nullptr, nullptr, default_threads(), Py_None};
        if (parse_arguments(kDistancePosesSignature, args, nargs, kwnames, values) < 0) return Ref();
        if (require_trimesh(values[0], "mesh1") < 0 || require_trimesh(values[1], "mesh2") < 0) return Ref();
        double max_distance = INFINITY;
        unsigned threads;
        if ((values[3] && to_max_distance(values[3], &max_distance) < 0) || batch_threads(values[4], &threads) < 0 ||
            batch_progress(values[5]) < 0) {
            return Ref();
        }
        std::vector<float> poses;
        std::size_t n = 0;
        if (batch_poses(values[2], poses, &n) < 0) return Ref();
        MeshData& m1 = *trimesh_record(values[0]);
        MeshData& m2 = *trimesh_record(values[1]);
        const bool self = &m1 == &m2;
        MeshBatchUse use;
        use.add(m1);
        if (!self) use.add(m2);
        // Each worker walks private copies of both meshes (lazily posed
        // world data, as the single call reads the meshes themselves).
        const unsigned workers = batch_workers(threads, n, kMinPosesPerWorker);
        const WorkSplit split = work_split(n, workers, kMaxPosesPerChunk);
        WorkerCopies moving_copies(m1, workers);
        std::unique_ptr<WorkerCopies> fixed_copies;
        if (!self) fixed_copies = std::make_unique<WorkerCopies>(m2, workers);

        const Py_ssize_t rows = static_cast<Py_ssize_t>(n);
        void *dist_data, *p1_data, *p2_data, *t1_data, *t2_data;
        Ref out[5] = {batch_array("float64", rows, 0, &dist_data), batch_array("float64", rows, 3, &p1_data),
                      batch_array("float64", rows, 3, &p2_data), batch_array("int64", rows, 0, &t1_data),
                      batch_array("int64", rows, 0, &t2_data)};
        for (const Ref& r : out)
            if (!r) return Ref();
        auto* dist = static_cast<double*>(dist_data);
        auto* p1 = static_cast<double*>(p1_data);
        auto* p2 = static_cast<double*>(p2_data);
        auto* t1 = static_cast<std::int64_t*>(t1_data);
        auto* t2 = static_cast<std::int64_t*>(t2_data);
        const int rc = batch_run(split, workers, values[5], [&](unsigned w, std::size_t, std::size_t b, std::size_t e) {
            MeshData& moving = moving_copies.get(w);
            MeshData& other = self ? moving : fixed_copies->get(w);
            for (std::size_t i = b; i < e; ++i) {
                mesh_pose_as_transform(m1, moving, &poses[16 * i]);
                MeshDistance d;
                mesh_distance_meshes(moving, other, max_distance, d);
                if (d.triangle1 == UINT32_MAX) {
                    dist[i] = INFINITY;
                    t1[i] = t2[i] = -1;
                    for (int a = 0; a < 3; ++a) p1[3 * i + a] = p2[3 * i + a] = kNaN;
                    continue;
                }
                dist[i] = std::sqrt(d.pair.distance2);
                t1[i] = d.triangle1;
                t2[i] = d.triangle2;
                for (int a = 0; a < 3; ++a) {
                    p1[3 * i + a] = d.pair.point1[a];
                    p2[3 * i + a] = d.pair.point2[a];
                }
            }
        });
        if (rc < 0) return Ref();
        const char* const names[5] = {"distance", "point1", "point2", "triangle1", "triangle2"};
        return batch_table(names, out, 5);
    });
}

// ---------------------------------------------------------------------------
// contains, signed_distance

// Winding numbers and, for signed distances, nearest distances of points.
Ref inside_query(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Signature& sig, bool signed_out) {
    PyObject* values[4] = {nullptr, nullptr, default_threads(), Py_None};
    if (parse_arguments(sig, args, nargs, kwnames, values) < 0) return Ref();
    if (require_trimesh(values[0], "mesh") < 0) return Ref();
    unsigned threads;
    if (batch_threads(values[2], &threads) < 0 || batch_progress(values[3]) < 0) return Ref();
    BatchInput in;
    std::size_t n;
    if (point_rows(values[1], "points", in, &n) < 0) return Ref();
    const SortedPoints points(in, n);
    MeshData& mesh = *trimesh_record(values[0]);
    MeshBatchUse use;
    use.add(mesh);
    const std::shared_ptr<PreparedPose> prepared = prepared_pose(values[0]);
    if (!prepared) return Ref();
    const ProximityScene& scene = prepared->scene;
    const WindingTree& tree = prepared->winding_tree();

    void* data;
    Ref out = batch_array(signed_out ? "float64" : "bool", static_cast<Py_ssize_t>(n), 0, &data);
    if (!out) return Ref();
    const unsigned workers = batch_workers(threads, n, kMinQueriesPerWorker);
    const WorkSplit split = work_split(n, workers, kMaxQueriesPerChunk);
    // Per place in the order: the answer (the signed distance, or 1.0 /
    // 0.0 for inside or not).
    const std::unique_ptr<double[]> answer(new double[n]);  // every entry written by its chunk
    const int rc = batch_run(split, workers, values[3], [&](unsigned, std::size_t, std::size_t b, std::size_t e) {
        std::vector<double> xyz;
        points.chunk(b, e, xyz);
        const std::size_t m = e - b;
        std::vector<double> winding(m);
        winding_numbers_range(scene, tree, xyz.data(), 0, m, winding.data());
        if (!signed_out) {
            for (std::size_t k = 0; k < m; ++k) answer[b + k] = winding[k] > 0.5 ? 1.0 : 0.0;
            return;
        }
        std::vector<ClosestPoint> nearest(m);
        closest_points_range(scene, xyz.data(), 0, m, INFINITY, nearest.data());
        for (std::size_t k = 0; k < m; ++k) {
            const double* p = &xyz[3 * k];
            double d = nearest[k].triangle == UINT32_MAX ? INFINITY : std::sqrt(nearest[k].hit.distance2);
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) || !scene.finite_pose)
                d = kNaN;
            answer[b + k] = winding[k] > 0.5 ? -d : d;
        }
    });
    if (rc < 0) return Ref();
    const int gathered = gather_rows(points, split, workers, [&](std::size_t i, std::size_t k) {
        if (signed_out)
            static_cast<double*>(data)[i] = answer[k];
        else
            static_cast<bool*>(data)[i] = answer[k] != 0.0;
    });
    if (gathered < 0) return Ref();
    return out;
}

PyObject* contains(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.contains", [&]() -> Ref { return inside_query(args, nargs, kwnames, kContainsSignature, false); });
}

PyObject* signed_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.signed_distance",
                 [&]() -> Ref { return inside_query(args, nargs, kwnames, kSignedSignature, true); });
}

// ---------------------------------------------------------------------------
// ray_all_hits

PyObject* ray_all_hits(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.ray_all_hits", [&]() -> Ref {
        PyObject* values[6] = {nullptr, nullptr, nullptr, nullptr, default_threads(), Py_None};
        if (parse_arguments(kRayAllSignature, args, nargs, kwnames, values) < 0) return Ref();
        if (require_trimesh(values[0], "mesh") < 0) return Ref();
        unsigned threads;
        if (batch_threads(values[4], &threads) < 0 || batch_progress(values[5]) < 0) return Ref();
        BatchInput origins, directions, tmax;
        if (batch_input(values[1], "origins", 3, origins) < 0 ||
            batch_input(values[2], "directions", 3, directions) < 0 || batch_input(values[3], "tmax", 0, tmax) < 0) {
            return Ref();
        }
        const BatchNamedInput named[] = {{"origins", &origins}, {"directions", &directions}, {"tmax", &tmax}};
        std::size_t n;
        if (origins.rows < 0 && directions.rows < 0 && tmax.rows < 0) {
            n = 1;  // one ray
        } else if (batch_rows(named, 3, &n) < 0) {
            return Ref();
        }
        MeshData& mesh = *trimesh_record(values[0]);
        MeshBatchUse use;
        use.add(mesh);
        const std::shared_ptr<PreparedPose> prepared = prepared_pose(values[0]);
        if (!prepared) return Ref();
        const ProximityScene& scene = prepared->scene;
        const RayHitTree& tree = prepared->ray_tree();
        const unsigned workers = batch_workers(threads, n, kMinQueriesPerWorker);
        const WorkSplit split = work_split(n, workers, kMaxQueriesPerChunk);
        std::vector<std::vector<RayCrossing>> chunks(split.chunks);
        std::vector<std::size_t> per_ray(n);
        const int rc = batch_run(split, workers, values[5], [&](unsigned, std::size_t k, std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                const float* o = origins.row(i);
                const float* d = directions.row(i);
                const double od[3] = {o[0], o[1], o[2]}, dd[3] = {d[0], d[1], d[2]};
                const std::size_t before = chunks[k].size();
                ray_all_crossings(scene, tree, od, dd, tmax.scalar(i), chunks[k]);
                per_ray[i] = chunks[k].size() - before;
            }
        });
        if (rc < 0) return Ref();
        std::size_t m = 0;
        for (const auto& c : chunks) m += c.size();
        void *off_data, *t_data, *tri_data, *point_data, *front_data;
        const Py_ssize_t hits = static_cast<Py_ssize_t>(m);
        Ref out[5] = {batch_array("int64", static_cast<Py_ssize_t>(n) + 1, 0, &off_data),
                      batch_array("float64", hits, 0, &t_data), batch_array("int64", hits, 0, &tri_data),
                      batch_array("float64", hits, 3, &point_data), batch_array("bool", hits, 0, &front_data)};
        for (const Ref& r : out)
            if (!r) return Ref();
        auto* off = static_cast<std::int64_t*>(off_data);
        off[0] = 0;
        for (std::size_t i = 0; i < n; ++i) off[i + 1] = off[i] + static_cast<std::int64_t>(per_ray[i]);
        std::size_t row = 0, ray = 0;
        for (const auto& c : chunks) {
            std::size_t left_in_ray = 0;
            for (const RayCrossing& h : c) {
                while (left_in_ray == 0) left_in_ray = per_ray[ray++];
                --left_in_ray;
                const float* o = origins.row(ray - 1);
                const float* d = directions.row(ray - 1);
                static_cast<double*>(t_data)[row] = h.t;
                static_cast<std::int64_t*>(tri_data)[row] = h.triangle;
                auto* p = static_cast<double*>(point_data) + 3 * row;
                for (int a = 0; a < 3; ++a) p[a] = double(o[a]) + h.t * double(d[a]);
                static_cast<bool*>(front_data)[row] = h.front;
                ++row;
            }
        }
        const char* const names[5] = {"offsets", "t", "triangle", "point", "front"};
        return batch_table(names, out, 5);
    });
}

template <auto F>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

PyMethodDef proximity_functions[] = {
    {"closest_points", as_cfunction<closest_points>(), kFlags, kClosestPointsDoc},
    {"mesh_distance", as_cfunction<mesh_distance>(), kFlags, kMeshDistanceDoc},
    {"mesh_distance_poses", as_cfunction<mesh_distance_poses>(), kFlags, kMeshDistancePosesDoc},
    {"contains", as_cfunction<contains>(), kFlags, kContainsDoc},
    {"signed_distance", as_cfunction<signed_distance>(), kFlags, kSignedDistanceDoc},
    {"ray_all_hits", as_cfunction<ray_all_hits>(), kFlags, kRayAllHitsDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace colmesh::binding
