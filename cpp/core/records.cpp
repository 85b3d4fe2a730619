// cpp/core/records.cpp: the header members of tasks and instructions.
#include "veltra/records.hpp"

#include <atomic>

namespace veltra::records {

// These attribute names are shared by set_identity, identity_map and compare_member. identity_map
// uses the first five and leaves ctime out of the map it builds.
const Name tid{"tid"}, name{"name"}, user{"user"}, priority{"priority"}, system{"system"}, ctime{"ctime"};

namespace {
const Name empty_text{""};
}

void set_identity(PyObject *self, PyObject *tid_value, PyObject *name_value, PyObject *user_value,
                  PyObject *priority_value) {
    // The creation time is read before any member is set. system is not a parameter: it always
    // starts as the empty text, whatever the other arguments are.
    nb::object created = steal(PyLong_FromLongLong(now_nanoseconds()));
    set_attr(self, tid, tid_value);
    set_attr(self, name, name_value);
    set_attr(self, user, user_value);
    set_attr(self, priority, priority_value);
    set_attr(self, system, empty_text.get());
    set_attr(self, ctime, created);
}

nb::object identity_map(PyObject *self) {
    nb::object map = steal(PyDict_New());
    // Builds a fresh dict keyed by the name objects in this fixed order (tid, name, user,
    // priority, system), so the map has exactly five entries.
    for (const Name *key : {&tid, &name, &user, &priority, &system}) {
        nb::object value = get_attr(self, *key);
        check(PyDict_SetItem(map.ptr(), *key, value.ptr()));
    }
    return map;
}

// Returns 1 when self's value is less than other's, 0 when they differ without being less, and -1
// when they are equal. For example, 3 against 5 gives 1, 5 against 3 gives 0 and 4 against 4 gives
// -1. A NaN float is never less but always unequal, so it gives 0.
int compare_member(PyObject *self, PyObject *other, PyObject *attr) {
    nb::object mine = get_attr(self, attr);
    nb::object theirs = get_attr(other, attr);
    if (check(PyObject_RichCompareBool(mine.ptr(), theirs.ptr(), Py_LT))) return 1;
    if (check(PyObject_RichCompareBool(mine.ptr(), theirs.ptr(), Py_NE))) return 0;
    return -1;
}

}  // namespace veltra::records

namespace veltra::records {

namespace {

const Name n_reduce{"__reduce__"}, n_getstate{"__getstate__"}, n_reduce_ex{"__reduce_ex__"},
    n_newobj{"__newobj__"}, n_items{"items"};

/// object's own __reduce__, __getstate__ and __reduce_ex__, and copyreg.__newobj__
/// (borrowed for the life of the process).
struct Defaults {
    PyObject *reduce, *getstate, *reduce_ex, *newobj;
};

// The four defaults are looked up once per process and published through an atomic pointer. The
// release and acquire ordering makes all four visible to any thread that later loads the pointer,
// and the block is never freed.
const Defaults &defaults() {
    static std::atomic<const Defaults *> cached{nullptr};
    if (const Defaults *d = cached.load(std::memory_order_acquire)) return *d;
    auto *object = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    auto *made = new Defaults{get_attr(object, n_reduce).release().ptr(),
                              get_attr(object, n_getstate).release().ptr(),
                              get_attr(object, n_reduce_ex).release().ptr(),
                              import_from("copyreg", "__newobj__").release().ptr()};
    const Defaults *expected = nullptr;
    if (!cached.compare_exchange_strong(expected, made)) {
        // Another thread was first: keep its copy (this one's references stay
        // alive with the process, as the winner's do).
        delete made;
        return *expected;
    }
    return *made;
}

/// Whether the class of `self` reduces and states itself as object does.
bool default_reduction(PyObject *self, const Defaults &d) {
    // Both attributes are read from the class, not the instance, and compared by identity. A class
    // that overrides either __reduce__ or __getstate__ sends reduce_ex back to object's own
    // __reduce_ex__.
    auto *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    return get_attr(cls, n_reduce).ptr() == d.reduce && get_attr(cls, n_getstate).ptr() == d.getstate;
}

/// The member values as a tuple when the member map is exactly `members` in
/// order; otherwise an invalid object.
nb::object layout_values(PyObject *dict, const std::vector<const Name *> &members) {
    nb::object values;
    // The critical section keeps the dict's size and order fixed during the walk. Errors are only
    // thrown after it ends, because throwing inside it would skip its release.
    Py_BEGIN_CRITICAL_SECTION(dict);
    const auto count = static_cast<Py_ssize_t>(members.size());
    if (PyDict_GET_SIZE(dict) == count) {
        PyObject *tuple = PyTuple_New(count);
        Py_ssize_t position = 0, index = 0;
        PyObject *key, *value;
        while (tuple && PyDict_Next(dict, &position, &key, &value)) {
            // Keys are compared by identity in layout order. With members tid and name, the dict
            // {tid: 1, name: 'a'} gives (1, 'a'), while {name: 'a', tid: 1} stops at index 0 and
            // gives an invalid object.
            if (key != members[static_cast<size_t>(index)]->get()) break;
            PyTuple_SET_ITEM(tuple, index++, Py_NewRef(value));
        }
        if (tuple && index == count) values = nb::steal(tuple);
        else Py_XDECREF(tuple);
    }
    Py_END_CRITICAL_SECTION();
    // An invalid result with no error set only means the layout differs. Only a failed PyTuple_New
    // reaches the throw.
    if (!values.is_valid() && PyErr_Occurred()) throw_error();
    return values;
}

// For protocol 2 or higher, with default reduction, the result is (copyreg.__newobj__, (cls,),
// state). state is the positional tuple when the dict matches the layout, otherwise the dict
// itself; setstate accepts both forms.
nb::object reduce_ex(Call &c) {
    const auto &layout = *static_cast<const Layout *>(c.def->data);
    auto [self, protocol] = c.args<2>();
    const Defaults &d = defaults();
    // A result of -1 is ambiguous, so only a set error marks a failed conversion.
    const int level = PyLong_AsInt(protocol);
    if (level == -1 && PyErr_Occurred()) throw_error();
    if (level < 2 || !default_reduction(self, d)) return call(d.reduce_ex, self, protocol);
    nb::object dict = steal(PyObject_GenericGetDict(self, nullptr));
    nb::object state = layout_values(dict.ptr(), layout.members());
    if (!state.is_valid()) state = dict;
    nb::object cls = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    return nb::make_tuple(nb::handle(d.newobj), nb::make_tuple(cls), state);
}

/// Restores a member map as pickle does for objects without __setstate__.
void update_members(PyObject *dict, PyObject *state) {
    // The state is read through items(), so any mapping is accepted. Exact str keys are interned
    // before insertion, while str subclasses are stored as they are.
    nb::object items = call_method(state, n_items);
    nb::object iterator = steal(PyObject_GetIter(items.ptr()));
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        nb::object pair = nb::steal(raw);
        nb::object key = steal(PySequence_GetItem(pair.ptr(), 0));
        nb::object value = steal(PySequence_GetItem(pair.ptr(), 1));
        if (PyUnicode_CheckExact(key.ptr())) {
            PyObject *interned = key.release().ptr();
            PyUnicode_InternInPlace(&interned);
            key = nb::steal(interned);
        }
        check(PyDict_SetItem(dict, key.ptr(), value.ptr()));
    }
    // PyIter_Next returns null both at the end and on failure, and this check tells the two apart.
    if (PyErr_Occurred()) throw_error();
}

// States are matched in this order: a tuple as long as the layout fills members by position; any
// other 2-tuple is (member map or None, slot map or None); anything else but None is merged as a
// mapping. With a two-member layout, every 2-tuple takes the positional reading.
nb::object setstate(Call &c) {
    const auto &members = static_cast<const Layout *>(c.def->data)->members();
    auto [self, state] = c.args<2>();
    nb::object dict = steal(PyObject_GenericGetDict(self, nullptr));
    if (PyTuple_CheckExact(state) && PyTuple_GET_SIZE(state) == static_cast<Py_ssize_t>(members.size())) {
        for (size_t i = 0; i < members.size(); ++i)
            check(PyDict_SetItem(dict.ptr(), *members[i], PyTuple_GET_ITEM(state, static_cast<Py_ssize_t>(i))));
        return {};
    }
    if (PyTuple_CheckExact(state) && PyTuple_GET_SIZE(state) == 2) {
        // (member map or None, slot values), as object.__reduce_ex__ gives for
        // classes that add __slots__.
        PyObject *members_state = PyTuple_GET_ITEM(state, 0), *slots = PyTuple_GET_ITEM(state, 1);
        if (members_state != Py_None) update_members(dict.ptr(), members_state);
        if (slots != Py_None) {
            nb::object items = call_method(slots, n_items);
            nb::object iterator = steal(PyObject_GetIter(items.ptr()));
            while (PyObject *raw = PyIter_Next(iterator.ptr())) {
                nb::object pair = nb::steal(raw);
                const Py_ssize_t size = PySequence_Size(pair.ptr());
                // A negative size means PySequence_Size failed with its error already set. Any
                // other wrong size raises ValueError.
                if (size != 2) {
                    if (size >= 0) raise(PyExc_ValueError, "a slot entry of a state is a name and a value");
                    throw_error();
                }
                nb::object name = steal(PySequence_GetItem(pair.ptr(), 0));
                nb::object value = steal(PySequence_GetItem(pair.ptr(), 1));
                check(PyObject_SetAttr(self, name.ptr(), value.ptr()));
            }
            if (PyErr_Occurred()) throw_error();
        }
        return {};
    }
    if (state != Py_None) update_members(dict.ptr(), state);
    return {};
}

}  // namespace

// Both method definitions carry this Layout as their data pointer, which reduce_ex and setstate
// cast back to read members(). The Layout and its Name objects must therefore outlive every class
// it is installed on.
Layout::Layout(std::initializer_list<const Name *> members)
    : members_(members),
      reduce_ex_{"__reduce_ex__", reduce_ex, {Param("self"), Param("protocol", Check::exact_int)}, nullptr, false, this},
      setstate_{"__setstate__", setstate, {Param("self"), Param("state")}, nullptr, false, this} {}

void Layout::install(ClassBuilder &cls) const { cls.def(reduce_ex_).def(setstate_); }

}  // namespace veltra::records
