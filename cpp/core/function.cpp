// cpp/core/function.cpp: the function type of the package, argument binding and checks.
#include "veltra/function.hpp"
#include "veltra/names.hpp"

#include <atomic>
#include <cassert>
#include <iterator>
#include <cstddef>
#include <string>
#include <string_view>

namespace veltra {

namespace {

/// Most parameters an operation may declare (arguments are bound on the stack).
constexpr size_t kMaxParams = 32;

/// Parameter data of one function object, made from its FunctionDef.
struct Bound {
    size_t named = 0;          ///< parameters that take one argument (slots)
    size_t positional = 0;     ///< leading slots that take positional arguments
    bool has_varargs = false;  ///< declares *args
    bool has_varkw = false;    ///< declares **kwargs
    const Param *params[kMaxParams];    ///< the declaration of each slot
    PyObject *names[kMaxParams];        ///< interned name of each slot
    PyObject *defaults[kMaxParams];     ///< constant default (strong), or null
    bool none_allowed[kMaxParams];      ///< null passes the slot's type test

    // Releasing only the first named slots is enough: make_bound nulls each slot's name and
    // default right after claiming it, before any step that can fail, so a partly built Bound can
    // be deleted.
    ~Bound() {
        for (size_t i = 0; i < named; ++i) {
            Py_XDECREF(names[i]);
            Py_XDECREF(defaults[i]);
        }
    }
};

// name and qualname always hold str objects (the constructor makes them and the setters refuse
// anything else), so traverse and clear skip them and only dealloc releases them. The interpreter
// finds the vectorcall pointer through __vectorcalloffset__ below.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef *def;  ///< static description: body and parameters
    Bound *bound;            ///< parameter data made from `def`
    PyObject *module;        ///< the module that made it (its state is reached from calls)
    PyObject *name;          ///< __name__
    PyObject *qualname;      ///< __qualname__
    PyObject *modname;       ///< __module__
    PyObject *doc;           ///< __doc__ (None when empty)
    PyObject *dict;          ///< __dict__, made on first use
    PyObject *weakrefs;      ///< weak reference list
    PyObject *signature;     ///< cached or assigned __signature__, or null
    PyObject *closure;       ///< the value a closure carries, or null
};

// Returns a new reference to the value a Default describes; made calls the Default's own maker.
// required has no value and returns null with no error set, so every caller checks for required
// first.
PyObject *new_default(const Default &d) {
    switch (d.type) {
        case Default::Type::none: return Py_NewRef(Py_None);
        case Default::Type::integer: return PyLong_FromLongLong(d.integer);
        case Default::Type::floating: return PyFloat_FromDouble(d.floating);
        case Default::Type::text: return PyUnicode_FromString(d.text);
        case Default::Type::flag: return Py_NewRef(d.integer ? Py_True : Py_False);
        case Default::Type::new_dict: return PyDict_New();
        case Default::Type::new_list: return PyList_New(0);
        case Default::Type::made: return d.make();
        case Default::Type::empty_tuple: return PyTuple_New(0);
        case Default::Type::required: break;
    }
    return nullptr;
}

// These kinds need a new value on every call so that calls never share a mutable default, which is
// why make_bound never caches them in Bound::defaults.
bool is_fresh(const Default &d) noexcept {
    return d.type == Default::Type::new_dict || d.type == Default::Type::new_list || d.type == Default::Type::made;
}

// Gives each parameter other than *args and **kwargs the next slot, in declaration order. Only
// positional parameters declared before *args count toward positional. Example: (a, b=1, *args, c)
// gives named 3, positional 2, has_varargs true.
Bound *make_bound(const FunctionDef &def) {
    auto *b = new Bound();
    bool keyword_part = false;
    for (const Param &p : def.params) {
        if (p.kind == Kind::var_positional) { b->has_varargs = true; keyword_part = true; continue; }
        if (p.kind == Kind::var_keyword) { b->has_varkw = true; continue; }
        // raise throws, so the Bound is deleted first to avoid leaking it.
        if (b->named == kMaxParams) {
            delete b;
            raise(PyExc_SystemError, "%s declares too many parameters", def.name);
        }
        size_t i = b->named++;
        b->params[i] = &p;
        b->names[i] = nullptr;
        b->defaults[i] = nullptr;
        // A slot whose default is None also accepts an explicit None, so passing None matches
        // leaving it out.
        b->none_allowed[i] = p.or_none || p.fallback.type == Default::Type::none;
        if (p.kind == Kind::positional && !keyword_part) b->positional = i + 1;
        b->names[i] = PyUnicode_InternFromString(p.name);
        if (!b->names[i]) { delete b; throw_error(); }
        if (p.fallback.type != Default::Type::required && !is_fresh(p.fallback)) {
            b->defaults[i] = new_default(p.fallback);
            if (!b->defaults[i]) { delete b; throw_error(); }
        }
    }
    return b;
}

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter words it.
std::string name_list(const Bound &b, const size_t *which, size_t count) {
    std::string out;
    for (size_t k = 0; k < count; ++k) {
        if (k > 0) out += (count == 2) ? " and " : (k + 1 == count ? ", and " : ", ");
        out += '\'';
        out += b.params[which[k]]->name;
        out += '\'';
    }
    return out;
}

/// Owned temporaries of one call (fresh defaults, *args, **kwargs).
struct Temporaries {
    // Sized for one fresh default per slot plus the *args tuple and the **kwargs dict. Everything
    // is released when the call returns, after impl is done with it.
    PyObject *items[kMaxParams + 2];
    size_t count = 0;
    PyObject *add(PyObject *obj) {
        assert(count < std::size(items) && "more temporaries than one call can make");
        items[count++] = obj;
        return obj;
    }
    ~Temporaries() {
        for (size_t i = 0; i < count; ++i) Py_DECREF(items[i]);
    }
};

/// Reads a field under the object's lock and returns a new reference.
PyObject *read_field(PyObject *self, PyObject *FunctionObject::*field) {
    PyObject *value = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    PyObject *current = reinterpret_cast<FunctionObject *>(self)->*field;
    // A null field reads as None, so callers always get an object: an unset signature reads as
    // None here.
    value = Py_NewRef(current ? current : Py_None);
    Py_END_CRITICAL_SECTION();
    return value;
}

/// Sets a TypeError about the call's arguments, prefixed with the function's
/// qualified name and "()" as the interpreter words it.
void argument_error(PyObject *self, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyObject *detail = PyUnicode_FromFormatV(format, args);
    va_end(args);
    // If the detail text can't be made, the formatting failure is left as the pending error.
    if (!detail) return;
    // Read under the object's lock: another thread may replace the name meanwhile.
    PyObject *name = read_field(self, &FunctionObject::qualname);
    // The detail starts with a space, giving for example "Box.size() takes 1 positional argument
    // but 2 were given".
    PyErr_Format(PyExc_TypeError, "%U()%U", name, detail);
    Py_DECREF(name);
    Py_DECREF(detail);
}

// Binds arguments as Python binds a def. Positionals fill the first slots and extras go to *args
// or fail. Keywords fill slots by name; defaults fill what is left and any missing required ones
// are reported. Only then do the type checks and impl run. slots holds borrowed references: the
// caller's arguments, cached defaults in Bound, or objects owned by temps, all of which outlive
// impl.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    const Bound &b = *f->bound;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *slots[kMaxParams];
    Temporaries temps;
    Call call{f->def, f->module, slots, b.named};
    call.closure = f->closure;

    // Example: f(a, b=1) called with 3 arguments has required 1 and positional 2, giving "takes
    // from 1 to 2 positional arguments but 3 were given".
    if (static_cast<size_t>(nargs) > b.positional && !b.has_varargs) {
        size_t required = 0;
        for (size_t i = 0; i < b.positional; ++i)
            if (b.params[i]->fallback.type == Default::Type::required) ++required;
        if (required == b.positional)
            argument_error(self, " takes %zu positional argument%s but %zd %s given", b.positional, b.positional == 1 ? "" : "s", nargs,
                         nargs == 1 ? "was" : "were");
        else
            argument_error(self, " takes from %zu to %zu positional arguments but %zd %s given", required, b.positional, nargs, nargs == 1 ? "was" : "were");
        return nullptr;
    }
    const size_t taken = static_cast<size_t>(nargs) < b.positional ? static_cast<size_t>(nargs) : b.positional;
    for (size_t i = 0; i < taken; ++i) slots[i] = args[i];
    // A null slot means not yet filled; keywords and defaults fill it below.
    for (size_t i = taken; i < b.named; ++i) slots[i] = nullptr;

    if (b.has_varargs) {
        // Every positional beyond the first positional ones; the tuple is empty when nargs is no
        // more than positional.
        Py_ssize_t extra = nargs - static_cast<Py_ssize_t>(taken);
        PyObject *tuple = PyTuple_New(extra);
        if (!tuple) return nullptr;
        for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[taken + i]));
        call.varargs = temps.add(tuple);
    }
    // The **kwargs dict is made even when no keyword ends up in it.
    if (b.has_varkw) {
        PyObject *dict = PyDict_New();
        if (!dict) return nullptr;
        call.varkw = temps.add(dict);
    }

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = args[nargs + k];
            size_t index = b.named;
            // A pointer match finds interned keyword names cheaply. The PyUnicode_Compare pass
            // below catches equal strings that are different objects.
            for (size_t i = 0; i < b.named; ++i)
                if (b.names[i] == key) { index = i; break; }
            if (index == b.named) {
                for (size_t i = 0; i < b.named; ++i)
                    if (PyUnicode_Compare(b.names[i], key) == 0) { index = i; break; }
                // A comparison that failed leaves an error set, which must not be mistaken for "no
                // such parameter".
                if (PyErr_Occurred()) return nullptr;
            }
            if (index == b.named) {
                if (!b.has_varkw) {
                    argument_error(self, " got an unexpected keyword argument '%S'", key);
                    return nullptr;
                }
                if (PyDict_SetItem(call.varkw, key, value) < 0) return nullptr;
                continue;
            }
            // Already filled by a positional argument or an earlier keyword, so this is a second
            // value.
            if (slots[index]) {
                argument_error(self, " got multiple values for argument '%s'", b.params[index]->name);
                return nullptr;
            }
            slots[index] = value;
        }
    }

    size_t missing[kMaxParams];
    size_t nmissing = 0;
    bool missing_keyword = false;
    // Only one kind of missing argument is reported: the kind of the first missing slot. Example:
    // f(a, *, k) called with no arguments reports only 'a' as a missing positional argument; k is
    // reported once a is given.
    for (size_t i = 0; i < b.named; ++i) {
        if (slots[i]) continue;
        const Default &d = b.params[i]->fallback;
        if (d.type == Default::Type::required) {
            if (nmissing == 0) missing_keyword = b.params[i]->kind == Kind::keyword_only;
            if ((b.params[i]->kind == Kind::keyword_only) == missing_keyword) missing[nmissing++] = i;
            continue;
        }
        // The cached default is borrowed from Bound; a fresh one is owned by temps for this call.
        if (b.defaults[i]) {
            slots[i] = b.defaults[i];
        } else {
            PyObject *fresh = new_default(d);
            if (!fresh) return nullptr;
            slots[i] = temps.add(fresh);
        }
    }
    if (nmissing) {
        std::string names = name_list(b, missing, nmissing);
        argument_error(self, " missing %zu required %s argument%s: %s", nmissing,
                     missing_keyword ? "keyword-only" : "positional", nmissing == 1 ? "" : "s",
                     names.c_str());
        return nullptr;
    }

    // Type checks run only after binding succeeds, so binding errors are reported first and checks
    // then run in declaration order. An empty result from impl becomes None.
    return guard<PyObject *>(nullptr, [&]() -> PyObject * {
        for (size_t i = 0; i < b.named; ++i) {
            const Param &p = *b.params[i];
            if (p.check != Check::any) check_argument(p.name, slots[i], p.check, b.none_allowed[i]);
        }
        nb::object result = f->def->impl(call);
        if (!result.is_valid()) return Py_NewRef(Py_None);
        return result.release().ptr();
    });
}

// Heap-type instances must visit their type. Every other field that can hold an arbitrary object
// is visited too.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->modname);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->closure);
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->modname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->closure);
    return 0;
}

// Untracks first so the collector never sees a half-freed object. Weak references are cleared
// while the fields are still valid. The type reference is dropped only after tp_free, as a heap
// type requires.
void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->bound;
    f->bound = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// Binds like a Python function: fetched from an instance it yields a bound method; fetched from
// the class (obj null) or with obj None it yields itself.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    PyObject *qualname = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    qualname = Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
    Py_END_CRITICAL_SECTION();
    PyObject *text = PyUnicode_FromFormat("<function %U at %p>", qualname, self);
    Py_DECREF(qualname);
    return text;
}

/// Replaces a field under the object's lock; the old value is released after.
void write_field(PyObject *self, PyObject *FunctionObject::*field, PyObject *value) {
    PyObject *old = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    old = reinterpret_cast<FunctionObject *>(self)->*field;
    reinterpret_cast<FunctionObject *>(self)->*field = Py_XNewRef(value);
    Py_END_CRITICAL_SECTION();
    // The old value is released outside the lock because dropping its last reference can run
    // arbitrary code, such as a finalizer.
    Py_XDECREF(old);
}

PyObject *get_doc(PyObject *self, void *) { return read_field(self, &FunctionObject::doc); }
// Deleting __doc__ stores None.
int set_doc(PyObject *self, PyObject *value, void *) {
    write_field(self, &FunctionObject::doc, value ? value : Py_None);
    return 0;
}

PyObject *get_name(PyObject *self, void *) { return read_field(self, &FunctionObject::name); }
int set_name(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    write_field(self, &FunctionObject::name, value);
    return 0;
}

PyObject *get_qualname(PyObject *self, void *) { return read_field(self, &FunctionObject::qualname); }
int set_qualname(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    write_field(self, &FunctionObject::qualname, value);
    return 0;
}

PyObject *get_modname(PyObject *self, void *) { return read_field(self, &FunctionObject::modname); }
// Any object is accepted; deleting __module__ stores None.
int set_modname(PyObject *self, PyObject *value, void *) {
    write_field(self, &FunctionObject::modname, value ? value : Py_None);
    return 0;
}

/// The union of the built-in types named in `names` ("dict | bool | int"),
/// as the annotation of a declared result.
nb::object result_kinds(std::string_view names) {
    nb::object builtins = steal(PyImport_ImportModule("builtins"));
    nb::object kinds;
    while (!names.empty()) {
        const size_t bar = names.find('|');
        std::string_view name = names.substr(0, bar);
        names = bar == std::string_view::npos ? std::string_view() : names.substr(bar + 1);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        nb::object kind = steal(PyObject_GetAttrString(builtins.ptr(), std::string(name).c_str()));
        kinds = kinds.is_valid() ? steal(PyNumber_Or(kinds.ptr(), kind.ptr())) : kind;
    }
    return kinds;
}

/// Builds an inspect.Signature from the declared parameters and result kinds.
PyObject *build_signature(FunctionObject *f) {
    return guard<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::object inspect = steal(PyImport_ImportModule("inspect"));
        nb::object parameter = steal(PyObject_GetAttrString(inspect.ptr(), "Parameter"));
        nb::object empty = steal(PyObject_GetAttrString(parameter.ptr(), "empty"));
        // Indexed by static_cast<int>(p.kind) below, so this order must match the order of Kind's
        // values.
        nb::object kinds[4] = {
            steal(PyObject_GetAttrString(parameter.ptr(), "POSITIONAL_OR_KEYWORD")),
            steal(PyObject_GetAttrString(parameter.ptr(), "VAR_POSITIONAL")),
            steal(PyObject_GetAttrString(parameter.ptr(), "KEYWORD_ONLY")),
            steal(PyObject_GetAttrString(parameter.ptr(), "VAR_KEYWORD")),
        };
        nb::object list = steal(PyList_New(0));
        for (const Param &p : f->def->params) {
            nb::object name = steal(PyUnicode_FromString(p.name));
            nb::object kwargs = steal(PyDict_New());
            if (p.fallback.type != Default::Type::required && p.kind != Kind::var_positional &&
                p.kind != Kind::var_keyword) {
                // Fresh defaults are made here only to show them.
                nb::object value = steal(new_default(p.fallback));
                check(PyDict_SetItemString(kwargs.ptr(), "default", value.ptr()));
            }
            PyObject *annotation = nullptr;
            switch (p.check) {
                case Check::exact_int: annotation = reinterpret_cast<PyObject *>(&PyLong_Type); break;
                case Check::exact_str: annotation = reinterpret_cast<PyObject *>(&PyUnicode_Type); break;
                case Check::exact_dict: annotation = reinterpret_cast<PyObject *>(&PyDict_Type); break;
                case Check::exact_list: annotation = reinterpret_cast<PyObject *>(&PyList_Type); break;
                case Check::exact_tuple: annotation = reinterpret_cast<PyObject *>(&PyTuple_Type); break;
                // number and float_only are both shown as float, though check_argument accepts
                // anything for number.
                case Check::number:
                case Check::float_only: annotation = reinterpret_cast<PyObject *>(&PyFloat_Type); break;
                case Check::any: break;
            }
            if (annotation) {
                nb::object shown = nb::borrow(annotation);
                // With or_none set the annotation reads like int | None; a None default alone does
                // not add None.
                if (p.or_none) shown = steal(PyNumber_Or(annotation, Py_None));
                check(PyDict_SetItemString(kwargs.ptr(), "annotation", shown.ptr()));
            }
            nb::object posargs = nb::make_tuple(name, kinds[static_cast<int>(p.kind)]);
            nb::object param = steal(PyObject_Call(parameter.ptr(), posargs.ptr(), kwargs.ptr()));
            check(PyList_Append(list.ptr(), param.ptr()));
        }
        nb::object signature_type = steal(PyObject_GetAttrString(inspect.ptr(), "Signature"));
        nb::object keywords = steal(PyDict_New());
        if (f->def->returns)
            check(PyDict_SetItemString(keywords.ptr(), "return_annotation", result_kinds(f->def->returns).ptr()));
        return PyObject_Call(signature_type.ptr(), nb::make_tuple(list).ptr(), keywords.ptr());
    });
}

// Two threads may each build a signature. Whichever stores first wins, and both return the stored
// one.
PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject *cached = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    cached = Py_XNewRef(f->signature);
    Py_END_CRITICAL_SECTION();
    if (cached) return cached;
    // Built outside the object's lock: building imports and calls Python code.
    PyObject *made = build_signature(f);
    if (!made) return nullptr;
    PyObject *result = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    if (!f->signature) f->signature = Py_NewRef(made);
    result = Py_NewRef(f->signature);
    Py_END_CRITICAL_SECTION();
    Py_DECREF(made);
    return result;
}
int set_signature(PyObject *self, PyObject *value, void *) {
    // Deleting restores the declared signature; None hides it, as on a Python function.
    write_field(self, &FunctionObject::signature, value);
    return 0;
}

// A string from __reduce__ makes pickle look the object up by that name in its __module__.
PyObject *function_reduce(PyObject *self, PyObject *) {
    // Pickled by reference, like a Python function: by its qualified name.
    return get_qualname(self, nullptr);
}

PyGetSetDef function_getset[] = {
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_modname, set_modname, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Type creation reads these special member names to set the vectorcall, dict and weak-reference
// offsets of the type.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Plain calls through tp_call are routed into the same vectorcall binding.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// Names the layout of FunctionObject: change the number with the layout, so
// that modules of different builds never share one type.
constexpr const char *kFunctionTypeKey = "veltra.function/2";

// METHOD_DESCRIPTOR lets the interpreter call it as a method without first making a bound method
// object. DISALLOW_INSTANTIATION leaves new_function as the only way to make instances. GC is on
// because fields such as dict and closure can form cycles.
PyType_Spec function_spec = {
    "veltra.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

std::atomic<PyTypeObject *> shared_type{nullptr};

}  // namespace

// Once published, the type is read with no lock and no dictionary lookup.
PyTypeObject *function_type() {
    if (PyTypeObject *type = shared_type.load(std::memory_order_acquire)) return type;
    // One type serves every module of the process: the first module to ask
    // makes it and leaves it in the interpreter's dictionary for the others.
    PyObject *registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!registry) raise(PyExc_RuntimeError, "no interpreter dictionary");
    nb::object key = steal(PyUnicode_FromString(kFunctionTypeKey));
    PyObject *found = nullptr;
    // check returns PyDict_GetItemRef's result, where 0 means the key is absent.
    // PyDict_SetDefaultRef then stores made only if no other module stored a type first, and found
    // gets whichever type ended up stored.
    if (check(PyDict_GetItemRef(registry, key.ptr(), &found)) == 0) {
        nb::object made = steal(PyType_FromSpec(&function_spec));
        check(PyDict_SetDefaultRef(registry, key.ptr(), made.ptr(), &found));
    }
    // The reference in `found` is kept for the life of the process.
    shared_type.store(reinterpret_cast<PyTypeObject *>(found), std::memory_order_release);
    return reinterpret_cast<PyTypeObject *>(found);
}

// Returns true for Python functions and instances of this type. Before function_type first runs it
// returns false for anything else, since no instance can exist yet.
bool is_plain_function(PyObject *obj) noexcept {
    if (PyFunction_Check(obj)) return true;
    PyTypeObject *type = shared_type.load(std::memory_order_acquire);
    return type && Py_TYPE(obj) == type;
}

namespace {

/// A new function object for `def`, counted as every other object is.
nb::object new_function(PyObject *module, const FunctionDef &def, const char *qualname) {
    PyTypeObject *type = function_type();
    Bound *bound = make_bound(def);
    auto *f = PyObject_GC_New(FunctionObject, type);
    if (!f) { delete bound; throw_error(); }
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->bound = bound;
    f->module = Py_XNewRef(module);
    f->name = nullptr;
    f->qualname = nullptr;
    f->modname = nullptr;
    f->doc = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->signature = nullptr;
    f->closure = nullptr;
    nb::object result = steal(reinterpret_cast<PyObject *>(f));
    f->name = PyUnicode_FromString(def.name);
    f->qualname = PyUnicode_FromString(qualname ? qualname : def.name);
    if (!f->name || !f->qualname) throw_error();
    f->modname = module ? PyModule_GetNameObject(module) : Py_NewRef(Py_None);
    if (!f->modname) throw_error();
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    if (!f->doc) throw_error();
    // Tracked only once every field holds a valid value.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    // Stored in the instance dict through the generic attribute path, so abstract-method checks
    // find it.
    if (def.abstract) check(PyObject_SetAttrString(result.ptr(), "__isabstractmethod__", Py_True));
    return result;
}

}  // namespace

nb::object make_function(PyObject *module, const FunctionDef &def, const char *qualname) {
    nb::object result = new_function(module, def, qualname);
    // The functions of modules and classes live as long as the interpreter
    // and every thread calls them.
    compat::enable_deferred_refcount(result.ptr());
    return result;
}

nb::object make_closure(PyObject *module, const FunctionDef &def, const char *qualname, nb::handle closure) {
    // Counted as usual, as the interpreter counts the functions made inside
    // other ones: a closure may be made often, and goes with its last reference.
    nb::object result = new_function(module, def, qualname);
    // Not yet shared with any other thread: no lock needed.
    reinterpret_cast<FunctionObject *>(result.ptr())->closure = Py_XNewRef(closure.ptr());
    return result;
}

// The checks are exact, so subclasses are refused. For example, True passed for an exact_int
// parameter n raises "Argument 'n' has incorrect type (expected int, got bool)". number and any
// accept every value here.
void check_argument(const char *name, PyObject *value, Check check_type, bool or_none) {
    if (or_none && value == Py_None) return;
    switch (check_type) {
        case Check::any:
        case Check::number: return;
        case Check::exact_int: if (!PyLong_CheckExact(value)) raise_argument_type(name, "int", value); return;
        case Check::exact_str: if (!PyUnicode_CheckExact(value)) raise_argument_type(name, "str", value); return;
        case Check::exact_dict: if (!PyDict_CheckExact(value)) raise_argument_type(name, "dict", value); return;
        case Check::exact_list: if (!PyList_CheckExact(value)) raise_argument_type(name, "list", value); return;
        case Check::exact_tuple: if (!PyTuple_CheckExact(value)) raise_argument_type(name, "tuple", value); return;
        case Check::float_only: if (!PyFloat_CheckExact(value)) raise_argument_type(name, "float", value); return;
    }
}

// -1.0 is also a valid result, so only a pending error marks failure.
double as_double(PyObject *value) {
    double result = PyFloat_AsDouble(value);
    if (result == -1.0 && PyErr_Occurred()) throw_error();
    return result;
}

}  // namespace veltra
