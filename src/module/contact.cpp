// The plain Python class Contact and the conversion of core contact arrays
// into lists of Contact objects.
#include "contact.h"

#include "module.h"

namespace colmesh::binding {
namespace {

constexpr const char* kContactDoc =
    "Represents a collision contact\n    \n    :param point: intersection point\n    :type point: Array[float]\n"
    "    :param normal: friction direction\n    :type normal: Array[float]\n    :param depth: peneration depth\n"
    "    :type depth: float\n    :param feature1: index of colliding triangle in first mesh.\n"
    "    :type feature1: int\n    :param feature2: index of colliding triangle in second mesh.\n"
    "    :type feature2: int\n    ";

// Instance attributes in the order __init__ sets them and __str__ shows them.
const char* const kAttributes[] = {"point", "normal", "depth", "feature1", "feature2"};
const char* const kLabels[] = {"Contact: point: ", ", normal: ", ", depth: ", ", feature1: ", ", feature2: "};

const char* const kInitParams[] = {"self", "point", "normal", "depth", "feature1", "feature2"};
const char* const kSelfParam[] = {"self"};
constexpr Signature kInitSignature = make_signature("__init__", kInitParams, 6);
constexpr Signature kStrSignature = make_signature("__str__", kSelfParam, 1);
constexpr Signature kReprSignature = make_signature("__repr__", kSelfParam, 1);

PyObject* contact_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.Contact.__init__", [&]() -> PyObject* {
        PyObject* values[6] = {};
        if (parse_arguments(kInitSignature, args, nargs, kwnames, values) < 0) return nullptr;
        for (int i = 0; i < 5; ++i) {
            if (PyObject_SetAttrString(values[0], kAttributes[i], values[i + 1]) < 0) return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// "Contact: point: <point>, normal: <normal>, ..." with each attribute read
// and formatted as format(value, "") in turn.
Ref contact_text(PyObject* self) {
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    Ref pieces = Ref::steal(PyList_New(0));
    if (!empty || !pieces) return Ref();
    for (int i = 0; i < 5; ++i) {
        Ref label = Ref::steal(PyUnicode_FromString(kLabels[i]));
        if (!label || PyList_Append(pieces.get(), label.get()) < 0) return Ref();
        Ref value = Ref::steal(PyObject_GetAttrString(self, kAttributes[i]));
        if (!value) return Ref();
        Ref text = Ref::steal(PyObject_Format(value.get(), empty.get()));
        if (!text || PyList_Append(pieces.get(), text.get()) < 0) return Ref();
    }
    return Ref::steal(PyUnicode_Join(empty.get(), pieces.get()));
}

PyObject* contact_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.Contact.__str__", [&]() -> Ref {
        PyObject* values[1] = {};
        if (parse_arguments(kStrSignature, args, nargs, kwnames, values) < 0) return Ref();
        return contact_text(values[0]);
    });
}

PyObject* contact_repr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.Contact.__repr__", [&]() -> PyObject* {
        PyObject* values[1] = {};
        if (parse_arguments(kReprSignature, args, nargs, kwnames, values) < 0) return nullptr;
        return PyObject_Str(values[0]);
    });
}

template <auto F>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef contact_method_defs[] = {
    {"__init__", as_cfunction<contact_init>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__str__", as_cfunction<contact_str>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__repr__", as_cfunction<contact_repr>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
};

// A built-in function that binds as a method of the plain class `cls`.
// Its __self__ is the class, which gives it the qualified name
// "Contact.<name>"; the instance arrives as the first positional argument.
Ref class_method(PyMethodDef* def, PyObject* cls) {
    Ref module_name = Ref::steal(PyUnicode_FromString("colmesh"));
    if (!module_name) return Ref();
    Ref function = Ref::steal(PyCFunction_NewEx(def, cls, module_name.get()));
    if (!function) return Ref();
    return Ref::steal(PyInstanceMethod_New(function.get()));
}

int set_item(PyObject* dict, const char* key, const char* text) {
    Ref value = Ref::steal(PyUnicode_FromString(text));
    if (!value) return -1;
    return PyDict_SetItemString(dict, key, value.get());
}

}  // namespace

int contact_class_create(PyObject* module) {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || set_item(ns.get(), "__module__", "colmesh") < 0 || set_item(ns.get(), "__qualname__", "Contact") < 0 ||
        set_item(ns.get(), "__doc__", kContactDoc) < 0) {
        return -1;
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return -1;
    Ref cls = Ref::steal(
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "Contact", bases.get(), ns.get()));
    if (!cls) return -1;
    // The methods refer to the class for their qualified names, so they
    // are added once it exists.
    for (PyMethodDef& def : contact_method_defs) {
        Ref method = class_method(&def, cls.get());
        if (!method || PyObject_SetAttrString(cls.get(), def.ml_name, method.get()) < 0) return -1;
    }
    return PyObject_SetAttrString(module, "Contact", cls.get());
}

Ref float64_array(const double* values, Py_ssize_t count) noexcept {
    Ref np = module_global("np");
    if (!np) return Ref();
    Ref array = Ref::steal(PyObject_GetAttrString(np.get(), "array"));
    if (!array) return Ref();
    Ref items = Ref::steal(PyList_New(count));
    if (!items) return Ref();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) return Ref();
        PyList_SET_ITEM(items.get(), i, item);
    }
    return Ref::steal(PyObject_CallOneArg(array.get(), items.get()));
}

Ref vector_array(const Vec3& v) noexcept {
    const double values[3] = {v.x, v.y, v.z};
    return float64_array(values, 3);
}

PyObject* extract_contact_data(ContactArray& contacts) noexcept {
    // The storage goes when this function returns, whichever way it does.
    struct Release {
        ContactArray& array;
        ~Release() { dynarray_release(array); }
    } release{contacts};
    return guard("colmesh.extract_contact_data", [&]() -> Ref {
        Ref result = Ref::steal(PyList_New(0));
        if (!result) return Ref();
        for (CUINT32 k = 0; k < contacts.count; ++k) {
            const ContactData& contact = contacts.items[k];
            Ref point = vector_array(contact.point);
            if (!point) return Ref();
            Ref normal = vector_array(contact.normal);
            if (!normal) return Ref();
            Ref cls = module_global("Contact");
            if (!cls) return Ref();
            Ref depth = Ref::steal(PyFloat_FromDouble(contact.depth));
            Ref feature1 = Ref::steal(PyLong_FromUnsignedLong(contact.feature1));
            Ref feature2 = Ref::steal(PyLong_FromUnsignedLong(contact.feature2));
            if (!depth || !feature1 || !feature2) return Ref();
            Ref item = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), point.get(), normal.get(), depth.get(),
                                                               feature1.get(), feature2.get(), nullptr));
            if (!item || PyList_Append(result.get(), item.get()) < 0) return Ref();
        }
        return result;
    });
}

}  // namespace colmesh::binding
