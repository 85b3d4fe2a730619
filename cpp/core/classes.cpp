// cpp/core/classes.cpp: making classes by calling their metaclass, and the native types of their instances' native parts.
#include "veltra/classes.hpp"

#include <vector>

namespace veltra {

// Fills the class namespace with __module__ (the module's name object), __qualname__ (the bare
// class name) and, when doc is not null, __doc__, as a class statement would before calling its
// metaclass. Each failing C API step raises through check.
ClassBuilder::ClassBuilder(PyObject *module, const char *name, const char *doc)
    : module_(module), name_(name), ns_(steal(PyDict_New())) {
    nb::object modname = steal(PyModule_GetNameObject(module));
    check(PyDict_SetItemString(ns_.ptr(), "__module__", modname.ptr()));
    nb::object qualname = steal(PyUnicode_FromString(name));
    check(PyDict_SetItemString(ns_.ptr(), "__qualname__", qualname.ptr()));
    if (doc) {
        nb::object text = steal(PyUnicode_FromString(doc));
        check(PyDict_SetItemString(ns_.ptr(), "__doc__", text.ptr()));
    }
}

// Stores the function in the namespace under def.name, with the qualified name class name + "." +
// function name: "Box" and "size" give "Box.size". A later entry under the same name replaces an
// earlier one, as any dict assignment does.
ClassBuilder &ClassBuilder::def(const FunctionDef &def) {
    std::string qualname = name_ + "." + def.name;
    nb::object function = make_function(module_, def, qualname.c_str());
    check(PyDict_SetItemString(ns_.ptr(), def.name, function.ptr()));
    return *this;
}

// Calls the built-in property type with (fget, fset, fdel, doc): fdel is always None, fset is None
// when setter is null, and doc is None when doc is null. The getter and setter both get the
// qualified name "Class.name".
ClassBuilder &ClassBuilder::property(const char *name, const FunctionDef &getter, const FunctionDef *setter,
                                     const char *doc) {
    std::string qualname = name_ + "." + name;
    nb::object fget = make_function(module_, getter, qualname.c_str());
    nb::object fset = setter ? make_function(module_, *setter, qualname.c_str()) : nb::none();
    nb::object text = doc ? steal(PyUnicode_FromString(doc)) : nb::none();
    PyObject *argv[] = {fget.ptr(), fset.ptr(), Py_None, text.ptr()};
    nb::object prop = steal(PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyProperty_Type), argv, 4, nullptr));
    check(PyDict_SetItemString(ns_.ptr(), name, prop.ptr()));
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    check(PyDict_SetItemString(ns_.ptr(), name, value.ptr()));
    return *this;
}

// Makes the class and also binds it on the module under the builder's name; make alone leaves the
// module untouched.
nb::object ClassBuilder::build(std::initializer_list<nb::handle> bases, nb::handle metaclass) {
    nb::object cls = make(bases, metaclass);
    check(PyObject_SetAttrString(module_, name_.c_str(), cls.ptr()));
    return cls;
}

// Packs the bases into a new tuple. Each base gets its own reference because PyTuple_SET_ITEM
// takes over the one it is given. An empty list gives an empty tuple, so the class derives from
// object alone.
nb::object ClassBuilder::make(std::initializer_list<nb::handle> bases, nb::handle metaclass) {
    nb::object tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    Py_ssize_t i = 0;
    for (nb::handle base : bases) PyTuple_SET_ITEM(tuple.ptr(), i++, Py_NewRef(base.ptr()));
    return make(tuple, metaclass);
}

nb::object ClassBuilder::build(nb::handle bases, nb::handle metaclass) {
    nb::object cls = make(bases, metaclass);
    check(PyObject_SetAttrString(module_, name_.c_str(), cls.ptr()));
    return cls;
}

// bases must be a tuple: the size and item macros below read it without any type check.
nb::object ClassBuilder::make(nb::handle bases, nb::handle metaclass) {
    // As a class statement does: the explicit metaclass, else that of the
    // first base; type.__new__ then settles the most derived one.
    PyObject *meta = metaclass.ptr();
    if (!meta) meta = PyTuple_GET_SIZE(bases.ptr()) ? reinterpret_cast<PyObject *>(Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0)))
                                                   : reinterpret_cast<PyObject *>(&PyType_Type);
    nb::object name = steal(PyUnicode_FromString(name_.c_str()));
    PyObject *argv[] = {name.ptr(), bases.ptr(), ns_.ptr()};
    // The metaclass receives (name, bases, namespace) as three positional arguments, and the
    // builder's own namespace dict is what is handed over.
    return steal(PyObject_Vectorcall(meta, argv, 3, nullptr));
}

// Declares a heap type named "module.name" whose instances are size bytes, tied to module. The
// default, immutable and no-instantiation flags are always set, so Python code can neither call
// the type nor set attributes on it. Caller flags only add to these. The slots are copied and
// closed with the {0, nullptr} entry the spec needs, so callers pass them without one.
nb::object native_type(nb::handle module, const char *name, size_t size, unsigned long flags,
                       std::initializer_list<PyType_Slot> slots) {
    const char *module_name = PyModule_GetName(module.ptr());
    if (!module_name) throw_error();
    // The type keeps copies of its name, its documentation and its members.
    const std::string full = std::string(module_name) + "." + name;
    std::vector<PyType_Slot> table(slots);
    table.push_back({0, nullptr});
    PyType_Spec spec{full.c_str(), static_cast<int>(size), 0,
                     static_cast<unsigned>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                           Py_TPFLAGS_DISALLOW_INSTANTIATION | flags),
                     table.data()};
    return steal(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
}

// Deallocator for instances of such heap types. The type is read before tp_free because self is
// gone afterwards. The reference each instance holds on its heap type is dropped last.
void free_native(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace veltra
