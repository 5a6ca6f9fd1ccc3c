// The plain Python class Contact and the conversion of core contact arrays
// into lists of Contact objects.
#include "contact.h"

#include "module.h"
#include "numpy_direct.h"

namespace colmesh::binding {
namespace {

constexpr const char* kContactDoc =
    "Represents a collision contact\n    \n    :param point: intersection point\n    :type point: Array[float]\n"
    "    :param normal: friction direction\n    :type normal: Array[float]\n    :param depth: peneration depth\n"
    "    :type depth: float\n    :param feature1: index of colliding triangle in first mesh.\n"
    "    :type feature1: int\n    :param feature2: index of colliding triangle in second mesh.\n"
    "    :type feature2: int\n    ";

// Instance attributes in the order __init__ sets them and __str__ shows
// them (interned as names().contact_fields).
const char* const kAttributes[] = {"point", "normal", "depth", "feature1", "feature2"};
const char* const kLabels[] = {"Contact: point: ", ", normal: ", ", depth: ", ", feature1: ", ", feature2: "};

const char* const kInitParams[] = {"self", "point", "normal", "depth", "feature1", "feature2"};
const char* const kSelfParam[] = {"self"};
constexpr Signature kInitSignature = make_signature("__init__", kInitParams, 6);
constexpr Signature kStrSignature = make_signature("__str__", kSelfParam, 1);
constexpr Signature kReprSignature = make_signature("__repr__", kSelfParam, 1);

// The body of __init__: self.point = fields[0], ... in attribute order.
// PyObject_SetAttr with an interned name only calls the type's setter, so
// the generic setter (every class without __setattr__ has it) is called
// directly.
int store_fields(PyObject* self, PyObject* const* fields) {
    const bool generic = Py_TYPE(self)->tp_setattro == PyObject_GenericSetAttr;
    for (int i = 0; i < 5; ++i) {
        PyObject* name = names().contact_fields[i];
        const int status = generic ? PyObject_GenericSetAttr(self, name, fields[i])
                                   : PyObject_SetAttr(self, name, fields[i]);
        if (status < 0) return -1;
    }
    return 0;
}

PyObject* contact_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard("colmesh.Contact.__init__", [&]() -> PyObject* {
        PyObject* values[6] = {};
        if (parse_arguments(kInitSignature, args, nargs, kwnames, values) < 0) return nullptr;
        if (store_fields(values[0], values + 1) < 0) return nullptr;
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
    {"__init__", as_cfunction<contact_init>(), METH_FASTCALL | METH_KEYWORDS,
     COLMESH_SIGNATURE("__init__(self, point, normal, depth, feature1, feature2)")},
    {"__str__", as_cfunction<contact_str>(), METH_FASTCALL | METH_KEYWORDS, COLMESH_SIGNATURE("__str__(self)")},
    {"__repr__", as_cfunction<contact_repr>(), METH_FASTCALL | METH_KEYWORDS, COLMESH_SIGNATURE("__repr__(self)")},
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

// ---------------------------------------------------------------------------
// inspect.signature(Contact). Before 3.13, inspect reads the signature of a
// class made by type(...) neither from a built-in __init__ nor from the
// class docstring, so the class carries a __signature__ descriptor. On the
// class itself it answers with __init__'s own signature minus `self`, made
// on first use (inspect is imported then, not when colmesh is); on
// subclasses, which may define their own __init__, it answers None, which
// tells inspect to look further as usual.

struct SignatureDescriptor {
    PyObject_HEAD
    PyObject* signature;  // owned, null until first computed
};

PyObject* class_signature(PyObject* cls) {
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref init = Ref::steal(PyObject_GetAttrString(cls, "__init__"));
    if (!init) return nullptr;
    Ref full = Ref::steal(PyObject_CallMethod(inspect.get(), "signature", "O", init.get()));
    if (!full) return nullptr;
    Ref parameters = Ref::steal(PyObject_GetAttrString(full.get(), "parameters"));
    if (!parameters) return nullptr;
    Ref values = Ref::steal(PyObject_CallMethod(parameters.get(), "values", nullptr));
    if (!values) return nullptr;
    Ref list = Ref::steal(PySequence_List(values.get()));
    if (!list) return nullptr;
    Ref rest = Ref::steal(PyList_GetSlice(list.get(), 1, PY_SSIZE_T_MAX));
    if (!rest) return nullptr;
    Ref replace = Ref::steal(PyObject_GetAttrString(full.get(), "replace"));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!replace || !kwargs || PyDict_SetItemString(kwargs.get(), "parameters", rest.get()) < 0) return nullptr;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    return PyObject_Call(replace.get(), no_args.get(), kwargs.get());
}

PyObject* signature_descriptor_get(PyObject* self, PyObject* obj, PyObject* type) {
    return guard("colmesh.Contact.__signature__.__get__", [&]() -> PyObject* {
        auto* descriptor = reinterpret_cast<SignatureDescriptor*>(self);
        PyObject* cls = obj != nullptr && obj != Py_None ? reinterpret_cast<PyObject*>(Py_TYPE(obj)) : type;
        static PyObject* key = PyUnicode_InternFromString("__signature__");
        if (key == nullptr) return nullptr;
        PyObject* own = cls != nullptr && PyType_Check(cls)
                            ? PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, key)
                            : nullptr;
        if (own != self) {
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;
        }
        if (descriptor->signature == nullptr) {
            descriptor->signature = class_signature(cls);
            if (descriptor->signature == nullptr) return nullptr;
        }
        Py_INCREF(descriptor->signature);
        return descriptor->signature;
    });
}

void signature_descriptor_dealloc(PyObject* self) {
    Py_CLEAR(reinterpret_cast<SignatureDescriptor*>(self)->signature);
    instance_free(self);
}

PyType_Slot signature_descriptor_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(signature_descriptor_get)},
    {Py_tp_dealloc, reinterpret_cast<void*>(signature_descriptor_dealloc)},
    {0, nullptr},
};

PyType_Spec signature_descriptor_spec = {
    "colmesh._ContactSignature",
    static_cast<int>(sizeof(SignatureDescriptor)),
    0,
    Py_TPFLAGS_DEFAULT,
    signature_descriptor_slots,
};

int add_signature_descriptor(PyObject* cls) {
    Ref type = Ref::steal(PyType_FromSpec(&signature_descriptor_spec));
    if (!type) return -1;
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
    Ref descriptor = Ref::steal(type_object->tp_alloc(type_object, 0));
    if (!descriptor) return -1;
    return PyObject_SetAttrString(cls, "__signature__", descriptor.get());
}

// ---------------------------------------------------------------------------
// Making instances without the call. Calling Contact runs type.__call__:
// the class's tp_new (object.__new__) and then __init__, which the class
// finds in its namespace. While the class is what import made (its
// namespace holds the same objects, its bases and slots are unchanged and
// its metatype is type), that is object.__new__ and store_fields, which
// contact_new then calls itself.
//
// The interpreter gives a class a new version tag whenever its namespace,
// bases or slots change, so a valid tag equal to the one recorded when the
// class was last found as made is the whole test. A different tag (a patch
// since, perhaps undone, or a cleared type cache) sends the class through
// the full comparison; when that passes, its tag is recorded anew.
//
// Before 3.11 a cleared type cache also restarts the numbering, so a class
// patched after it may be handed the recorded tag again. The recorded tag
// is then trusted only while the witness class still holds the tag it was
// given at the same time: clearing the cache takes every tag away, and
// nothing else looks the witness up to give it a new one.

int record_class(PyObject* cls) {
    ProcessState& state = process_state();
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // contact_new passes object.__new__ no arguments: only right for it.
    if (type->tp_new != PyBaseObject_Type.tp_new) return 0;
    Ref copy = Ref::steal(PyDict_Copy(type->tp_dict));
    if (!copy) return -1;
    Py_INCREF(cls);
    Py_XSETREF(state.contact_class, cls);
    Py_XSETREF(state.contact_namespace, copy.release());
    state.contact_new = type->tp_new;
    state.contact_init = type->tp_init;
    state.contact_alloc = type->tp_alloc;
    state.contact_setattro = type->tp_setattro;
    state.contact_version_tag = 0;
    return 0;
}

bool class_as_recorded(const PyTypeObject* type) {
    const ProcessState& state = process_state();
    if (state.contact_namespace == nullptr || type->tp_new != state.contact_new ||
        type->tp_init != state.contact_init || type->tp_alloc != state.contact_alloc ||
        type->tp_setattro != state.contact_setattro) {
        return false;
    }
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != 2 ||
        PyTuple_GET_ITEM(mro, 0) != reinterpret_cast<const PyObject*>(type) ||
        PyTuple_GET_ITEM(mro, 1) != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        return false;
    }
    PyObject* now = type->tp_dict;
    if (now == nullptr || PyDict_GET_SIZE(now) != PyDict_GET_SIZE(state.contact_namespace)) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(state.contact_namespace, &pos, &key, &value)) {
        PyObject* current = PyDict_GetItemWithError(now, key);
        if (current != value) {
            if (PyErr_Occurred()) PyErr_Clear();
            return false;
        }
    }
    return true;
}

#if PY_VERSION_HEX < 0x030B0000
PyType_Slot tag_witness_slots[] = {
    {0, nullptr},
};

PyType_Spec tag_witness_spec = {
    "colmesh._TagWitness",
    static_cast<int>(sizeof(PyObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    tag_witness_slots,
};

int tag_witness_create() {
    ProcessState& state = process_state();
    if (state.tag_witness != nullptr) return 0;
    state.tag_witness = PyType_FromSpec(&tag_witness_spec);
    return state.tag_witness != nullptr ? 0 : -1;
}
#endif

// Whether a tag recorded with take_version_tag cannot have been handed out
// again since.
bool recorded_tag_unique(const ProcessState& state) {
#if PY_VERSION_HEX >= 0x030B0000
    static_cast<void>(state);
    return true;
#else
    const auto* witness = reinterpret_cast<const PyTypeObject*>(state.tag_witness);
    return witness != nullptr && class_version_tag(witness) == state.tag_witness_tag;
#endif
}

// Record the class's version tag (and the witness's before 3.11), having
// the interpreter assign one where there is none; false when it cannot.
bool take_version_tag(PyTypeObject* type) {
    ProcessState& state = process_state();
#if PY_VERSION_HEX < 0x030B0000
    if (state.tag_witness == nullptr) return false;
    const unsigned int witness = class_version_tag_assigned(reinterpret_cast<PyTypeObject*>(state.tag_witness));
    if (witness == 0) return false;
#endif
    const unsigned int tag = class_version_tag_assigned(type);
    if (tag == 0) return false;
    state.contact_version_tag = tag;
#if PY_VERSION_HEX < 0x030B0000
    state.tag_witness_tag = witness;
#endif
    return true;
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
    if (add_signature_descriptor(cls.get()) < 0) return -1;
#if PY_VERSION_HEX < 0x030B0000
    if (tag_witness_create() < 0) return -1;
#endif
    if (record_class(cls.get()) < 0) return -1;
    return PyObject_SetAttrString(module, "Contact", cls.get());
}

bool contact_class_untouched(PyObject* cls) noexcept {
    ProcessState& state = process_state();
    if (cls != state.contact_class || Py_TYPE(cls) != &PyType_Type) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    const unsigned int tag = class_version_tag(type);
    if (tag != 0 && tag == state.contact_version_tag && recorded_tag_unique(state)) return true;
    return class_as_recorded(type) && take_version_tag(type);
}

namespace {

// cls(*fields) for the five fields (point, normal, depth, feature1,
// feature2): made directly while contact_class_untouched(cls), by the call
// otherwise.
Ref contact_new(PyObject* cls, PyObject* const* fields) noexcept {
    if (!contact_class_untouched(cls)) return Ref::steal(PyObject_Vectorcall(cls, fields, 5, nullptr));
    // What calling the class does: object.__new__ makes the instance (the
    // arguments are __init__'s), then __init__ stores the fields.
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return Ref();
    Ref contact = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
    if (!contact) return Ref();
    if (store_fields(contact.get(), fields) == 0) return contact;
    add_traceback("colmesh.Contact.__init__");
    return Ref();
}

}  // namespace

Ref contact_class_lookup() noexcept {
    PyObject* cls = module_contact_seen();
    if (cls != nullptr) return Ref::borrow(cls);
    return module_global(names().contact);
}

Ref float64_array(const double* values, Py_ssize_t count) noexcept {
    if (numpy_array_untouched()) return numpy_float64_vector(values, count);
    Ref np = module_global(names().np);
    if (!np) return Ref();
    Ref array = Ref::steal(PyObject_GetAttr(np.get(), names().array));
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

Ref contact_result(const Vec3& point, const Vec3& normal, double depth, unsigned long feature1,
                   const unsigned long* feature2, ClassLookup lookup) noexcept {
    const double p[3] = {point.x, point.y, point.z};
    const double n[3] = {normal.x, normal.y, normal.z};
    const NumpySeen* seen = numpy_lookups();
    // While np.array and Contact are both as a lookup would find them, one
    // look serves the whole contact: nothing from here to contact_new runs
    // Python code (NumPy's C code makes the arrays, and the arrays, the
    // float and the ints are no objects the collector tracks, so not even
    // a collection can start). Otherwise each lookup is made at its use,
    // after whatever the calls before it ran.
    const bool direct = seen != nullptr && seen->array && seen->contact != nullptr;
    Ref cls;
    if (lookup == ClassLookup::BeforeVectors) {
        cls = direct ? Ref::borrow(seen->contact) : contact_class_lookup();
        if (!cls) return Ref();
    }
    Ref point_array = direct ? numpy_float64_vector(p, 3) : float64_array(p, 3);
    if (!point_array) return Ref();
    Ref normal_array = direct ? numpy_float64_vector(n, 3) : float64_array(n, 3);
    if (!normal_array) return Ref();
    if (lookup == ClassLookup::AfterVectors) {
        cls = direct ? Ref::borrow(seen->contact) : contact_class_lookup();
        if (!cls) return Ref();
    }
    Ref depth_value = Ref::steal(PyFloat_FromDouble(depth));
    Ref feature1_value = Ref::steal(PyLong_FromUnsignedLong(feature1));
    Ref feature2_value =
        feature2 != nullptr ? Ref::steal(PyLong_FromUnsignedLong(*feature2)) : Ref::borrow(Py_None);
    if (!depth_value || !feature1_value || !feature2_value) return Ref();
    PyObject* const fields[5] = {point_array.get(), normal_array.get(), depth_value.get(), feature1_value.get(),
                                 feature2_value.get()};
    return contact_new(cls.get(), fields);
}

QueryContacts::QueryContacts() {
    ProcessState& state = process_state();
    if (!state.contact_block_held && state.contact_block != nullptr) {
        a = ContactArray{state.contact_block, 0, state.contact_block_capacity};
        state.contact_block_held = true;
        kept_ = true;
        return;
    }
    dynarray_create(a, CONTACT_ARRAY_CAPACITY);
    // The first block, or one made while the kept one is held: it becomes
    // the kept block when none is kept yet.
    if (state.contact_block == nullptr) {
        state.contact_block = a.items;
        state.contact_block_capacity = a.capacity;
        state.contact_block_held = true;
        kept_ = true;
    }
}

QueryContacts::~QueryContacts() {
    if (!kept_) {
        dynarray_release(a);
        return;
    }
    // The query may have grown the block (and moved it).
    ProcessState& state = process_state();
    state.contact_block_held = false;
    if (a.capacity <= kContactBlockKept) {
        state.contact_block = a.items;
        state.contact_block_capacity = a.capacity;
        return;
    }
    dynarray_release(a);
    state.contact_block = nullptr;
    state.contact_block_capacity = 0;
}

PyObject* extract_contact_data(ContactArray& contacts) noexcept {
    // The records go when this function returns, whichever way it does.
    struct Drop {
        ContactArray& array;
        ~Drop() { dynarray_clear(array); }
    } drop{contacts};
    return guard("colmesh.extract_contact_data", [&]() -> Ref {
        Ref result = Ref::steal(PyList_New(0));
        if (!result) return Ref();
        for (CUINT32 k = 0; k < contacts.count; ++k) {
            const ContactData& contact = contacts.items[k];
            const unsigned long feature2 = contact.feature2;
            Ref item = contact_result(contact.point, contact.normal, contact.depth, contact.feature1, &feature2,
                                      ClassLookup::AfterVectors);
            if (!item || PyList_Append(result.get(), item.get()) < 0) return Ref();
        }
        return result;
    });
}

}  // namespace colmesh::binding
