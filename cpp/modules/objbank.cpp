// cpp/modules/objbank.cpp: the module veltra.bases.objbank.
//
// `Identity`, the header of every submitted task and every instruction; and
// the attribute trees that registry nodes are made of: `OrvelObject` (a node
// built from a nested map), `OrvelNode` (the registry's root node),
// `OrvelAttribute` (an observable value cell) and `AttributeDict` (a map whose
// entries read as members).
#include "veltra/records.hpp"
#include "veltra/tree.hpp"

#include <cstdint>
#include <iterator>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace veltra::objbank {

namespace {

struct State : ModuleState {
    PyTypeObject *object = nullptr;     ///< OrvelObject
    PyTypeObject *attribute = nullptr;  ///< OrvelAttribute
    PyObject *attribute_dict = nullptr; ///< AttributeDict
    PyObject *update = nullptr;         ///< OrvelObject.update as defined here
    PyObject *todict = nullptr;         ///< OrvelObject.todict as defined here
    PyObject *cell_classes = nullptr;   ///< the cell-class table: "otype" text to cell class
    PyObject *no_args = nullptr;        ///< the empty tuple, for making objects without their constructor
    Mutex list_locks[64];               ///< the locks of the cells' observer lists, one per list address stripe
};

namespace rec = veltra::records;

const Name n_update{"update"}, n_todict{"todict"}, n_query{"query"}, n_data{"data"}, n_otype{"otype"},
    n_value{"value"}, n_notify{"notify"}, n_attach{"attach"}, n_prefix{"prefix"}, n_observer{"observer"},
    n_observed{"observed"}, n_data_member{"_data"}, n_observed_member{"_observed"}, n_hook{"_update"},
    n_append{"append"}, n_empty{""};

// ----------------------------------------------------------------- Identity

nb::object Identity_init(Call &c) {
    auto [self, tid, name, user, priority] = c.args<5>();
    rec::set_identity(self, tid, name, user, priority);
    return {};
}

nb::object Identity_call(Call &c) {
    auto [self] = c.args<1>();
    return rec::identity_map(self);
}

const FunctionDef Identity_init_def{
    "__init__",
    Identity_init,
    {Param("self"), Param("tid", Check::exact_int), Param("name", Check::exact_str).def(""),
     Param("user", Check::exact_str).def(""), Param("priority", Check::exact_int).def(0)},
    "Description for OrvelTask and Instruction\n"
    "\n"
    "Args:\n"
    "    tid (int): task id\n"
    "    name (str, optional): task name. Defaults to ''.\n"
    "    user (str, optional): user name. Defaults to ''.\n"};

const FunctionDef Identity_call_def{"__call__", Identity_call, {Param("self"), var_args(), var_kwargs()}};

const rec::Layout Identity_layout{&rec::tid, &rec::name, &rec::user, &rec::priority, &rec::system, &rec::ctime};

// -------------------------------------------------------------- OrvelObject
//
// Members live in the instance `__dict__` (see tree.hpp), so deep copies and
// pickles take them as the records' members are taken: restored without the
// constructor, in order, with shared objects (observers among cells) shared in
// the copy. Attribute reads look at the class first: a member can never hide
// an operation, and the tree code calls the operations through the type.

/// The operation `name` of the class of `obj`, as that class defines it (new
/// reference, or invalid when the class has none).
nb::object type_operation(PyObject *obj, PyObject *name) {
    return nb::steal(compat::type_lookup(Py_TYPE(obj), name));
}

void merge(State &st, PyObject *self, PyObject *d);
nb::object to_map(State &st, PyObject *self, PyObject *parent);

/// Calls `update(d)` of the OrvelObject `obj`: straight into the merge below
/// unless a subclass overrides it.
void call_update(State &st, PyObject *obj, PyObject *d) {
    if (type_operation(obj, n_update).ptr() != st.update) {
        call_method(obj, n_update, d);
        return;
    }
    if (!PyDict_CheckExact(d)) raise_argument_type("d", "dict", d);
    merge(st, obj, d);
}

/// Calls `todict(parent)` of the OrvelObject `obj`, as `call_update` does.
nb::object call_todict(State &st, PyObject *obj, PyObject *parent) {
    if (type_operation(obj, n_todict).ptr() != st.todict) return call_method(obj, n_todict, parent);
    return to_map(st, obj, parent);
}

/// A new OrvelObject built from `d`, which must be exactly a map.
nb::object new_object(State &st, PyObject *d) {
    if (!PyDict_CheckExact(d)) raise_argument_type("d", "dict", d);
    nb::object made = steal(st.object->tp_new(st.object, st.no_args, nullptr));
    merge(st, made.ptr(), d);
    return made;
}

/// A new cell from a map that names its class under "otype".
nb::object new_cell(State &st, PyObject *name, PyObject *cell_map) {
    nb::object otype = steal(PyObject_GetItem(cell_map, n_otype));
    PyObject *cls = nullptr;
    // Only texts can name a class; anything else (unhashable values included)
    // is a missing row of the table.
    if (PyUnicode_Check(otype.ptr())) check(PyDict_GetItemRef(st.cell_classes, otype.ptr(), &cls));
    if (!cls) {
        nb::object error = call(nb::handle(PyExc_KeyError), otype);
        PyErr_SetObject(PyExc_KeyError, error.ptr());
        throw_error();
    }
    nb::object cell_class = nb::steal(cls);
    nb::object value = steal(PyObject_GetItem(cell_map, n_value));
    return call(cell_class, nb::handle(name), value);
}

/// The value that a new member `name` takes for the entry value `value`.
nb::object new_member(State &st, PyObject *name, PyObject *value) {
    if (PyList_Check(value) || PyTuple_Check(value)) {
        nb::object items = steal(PyList_New(0));
        nb::object iterator = steal(PyObject_GetIter(value));
        while (PyObject *raw = PyIter_Next(iterator.ptr())) {
            nb::object item = nb::steal(raw);
            if (PyDict_Check(item.ptr())) item = new_object(st, item.ptr());
            check(PyList_Append(items.ptr(), item.ptr()));
        }
        if (PyErr_Occurred()) throw_error();
        return items;
    }
    if (PyDict_Check(value)) {
        if (check(PySequence_Contains(value, n_otype))) return new_cell(st, name, value);
        return new_object(st, value);
    }
    return nb::borrow(value);
}

void merge(State &st, PyObject *self, PyObject *d) {
    RecursionGuard depth(" while building an attribute tree");
    nb::object table = tree::members(self);
    // A private copy of the entries: the code run below (overridden
    // operations, observers, cell constructors) may change `d` itself.
    nb::object entries = steal(PyDict_Copy(d));
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(entries.ptr(), &position, &key, &value)) {
        if (!PyUnicode_Check(key))
            raise(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(key)->tp_name);
        PyObject *found = nullptr;
        if (check(PyDict_GetItemRef(table.ptr(), key, &found))) {
            nb::object member = nb::steal(found);
            if (PyObject_TypeCheck(member.ptr(), st.object)) {
                call_update(st, member.ptr(), value);
            } else {
                // The value itself, unconverted; a cell is replaced without
                // writing its data, so its observers hear nothing.
                check(PyDict_SetItem(table.ptr(), key, value));
            }
            continue;
        }
        nb::object name = tree::member_name(key);
        nb::object made = new_member(st, name.ptr(), value);
        check(PyDict_SetItem(table.ptr(), name.ptr(), made.ptr()));
    }
}

nb::object to_map(State &st, PyObject *self, PyObject *parent) {
    RecursionGuard depth(" while converting an attribute tree to a map");
    nb::object table = tree::members(self);
    nb::object entries = steal(PyDict_Copy(table.ptr()));
    nb::object map = steal(PyDict_New());
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(entries.ptr(), &position, &key, &value)) {
        nb::object item;
        if (PyObject_TypeCheck(value, st.object)) {
            item = call_todict(st, value, parent);
        } else if (PyObject_TypeCheck(value, st.attribute)) {
            item = get_attr(value, n_data);
        } else if (parent != Py_None && PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0 &&
                   PyUnicode_READ_CHAR(value, 0) == '&') {
            // A reference: the parent (the registry) resolves the path after "&".
            nb::object path = steal(PyUnicode_Substring(value, 1, PyUnicode_GET_LENGTH(value)));
            item = call_method(parent, n_query, path);
        } else {
            item = nb::borrow(value);
        }
        check(PyDict_SetItem(map.ptr(), key, item.ptr()));
    }
    return map;
}

nb::object OrvelObject_init(Call &c) {
    auto [self, d] = c.args<2>();
    call_update(c.state<State>(), self, d);
    return {};
}

nb::object OrvelObject_update(Call &c) {
    auto [self, d] = c.args<2>();
    merge(c.state<State>(), self, d);
    return {};
}

nb::object OrvelObject_todict(Call &c) {
    auto [self, parent] = c.args<2>();
    return to_map(c.state<State>(), self, parent);
}

nb::object OrvelObject_repr(Call &) { return str("get dict using todict()"); }

/// Attribute reads: the class's attributes first (operations, `__class__`,
/// `__dict__`, ...), then the member table for every name but special ones.
nb::object OrvelObject_getattribute(Call &c) {
    auto [self, name] = c.args<2>();
    if (!PyUnicode_Check(name))
        raise(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
    PyTypeObject *type = Py_TYPE(self);
    if (PyObject *found = compat::type_lookup(type, name)) {
        nb::object attr = nb::steal(found);
        if (descrgetfunc get = Py_TYPE(found)->tp_descr_get)
            return steal(get(found, self, reinterpret_cast<PyObject *>(type)));
        return attr;
    }
    if (!tree::is_special_name(name)) {
        nb::object table = tree::members(self);
        PyObject *value = nullptr;
        if (check(PyDict_GetItemRef(table.ptr(), name, &value))) return nb::steal(value);
    }
    raise(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", type->tp_name, name);
}

const FunctionDef OrvelObject_init_def{
    "__init__", OrvelObject_init, {Param("self"), Param("d", Check::exact_dict).def(Default::new_dict())}};
const FunctionDef OrvelObject_update_def{
    "update", OrvelObject_update, {Param("self"), Param("d", Check::exact_dict)},
    "Add attributes to the class from a dict\n"
    "\n"
    "Args:\n"
    "    d (dict): [description]\n"};
const FunctionDef OrvelObject_todict_def{
    "todict", OrvelObject_todict, {Param("self"), Param("parent").def(Default::none())}};
const FunctionDef OrvelObject_repr_def{"__repr__", OrvelObject_repr, {Param("self")}};
const FunctionDef OrvelObject_getattribute_def{
    "__getattribute__", OrvelObject_getattribute, {Param("self"), Param("name")}};

/// No fixed members: every tree pickles and copies its member map, through
/// the same reduction as the records.
const rec::Layout OrvelObject_layout{};

// ----------------------------------------------------------- OrvelAttribute

void cell_update(PyObject *self) {
    PyObject *hook = nullptr;
    check(PyObject_GetOptionalAttr(self, n_hook, &hook));
    nb::object installed = nb::steal(hook);
    if (installed.is_valid() && !installed.is_none()) call(installed);
}

// A cell's observer lists change through attach, detach and monitor, each
// one step on the list however many threads change it at once: the look-up
// of an entry and the change that follows it hold the list's lock (one of
// the module's striped locks) and no other change of the list comes between
// them. That lock is never held across a call into Python code: entries are
// compared by the host's equality (`==`, which may run an entry's `__eq__`),
// and such comparisons run with the lock free, after which the look-up is
// made again with their answers. An entry and an item that both compare as
// every object does (by identity) are told apart without a call, under the
// lock. The entries themselves are read under the list's critical section,
// so a list changed directly (not through a cell) never hands out a freed
// entry.

/// The lock of the observer list `list`.
Mutex &list_lock(State &st, PyObject *list) noexcept {
    const auto address = reinterpret_cast<uintptr_t>(list);
    return st.list_locks[((address >> 4) ^ (address >> 12)) % std::size(st.list_locks)];
}

/// Whether `obj` is equal only to itself without running any code: its
/// class compares as the root type does.
bool equal_only_to_itself(PyObject *obj) noexcept {
    const richcmpfunc compare = Py_TYPE(obj)->tp_richcompare;
    return compare == nullptr || compare == PyBaseObject_Type.tp_richcompare;
}

/// The answers of `entry == item` asked so far in one operation, by entry
/// identity; the entries are held, so that no other object takes their
/// address meanwhile.
struct Answers {
    std::unordered_set<PyObject *> equal, unequal;
    std::vector<nb::object> held;
};

/// Where a walk over a list found the first entry equal to an item.
struct Found {
    bool decided = false;      ///< false when entries ahead of any match still need a comparison
    Py_ssize_t position = -1;  ///< the first equal entry; -1 when no entry is equal
    nb::object entry;          ///< that entry
};

/// Walks `list` (exactly a list) under its critical section for the first
/// entry equal to `item`, using the answers known so far. Entries whose
/// answer needs a call go to `ask`, in order, when the walk cannot decide
/// without them. Runs no Python code.
Found walk(PyObject *list, PyObject *item, const Answers &answers, std::vector<nb::object> &ask) {
    Found found;
    const bool plain_item = equal_only_to_itself(item);
    CriticalSection section(list);
    const Py_ssize_t size = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *entry = PyList_GET_ITEM(list, i);
        // `==` holds for the same object without asking it.
        bool equal = entry == item || answers.equal.count(entry) != 0;
        if (!equal) {
            if ((plain_item && equal_only_to_itself(entry)) || answers.unequal.count(entry) != 0) continue;
            ask.push_back(nb::borrow(entry));
            continue;
        }
        if (ask.empty()) {
            found.position = i;
            found.entry = nb::borrow(entry);
            found.decided = true;
        }
        return found;
    }
    found.decided = ask.empty();
    return found;
}

/// Asks `entry == item` for the entries of `ask`, in order, up to the first
/// equal one, and keeps the answers.
void compare(const std::vector<nb::object> &ask, PyObject *item, Answers &answers) {
    for (const nb::object &entry : ask) {
        const bool equal = values_equal(entry, item);
        answers.held.push_back(entry);
        (equal ? answers.equal : answers.unequal).insert(entry.ptr());
        if (equal) return;
    }
}

/// A copy of the observer sequence `observers` taken in one step (under the
/// list's critical section for a list).
nb::object snapshot(PyObject *observers) {
    if (!PyList_CheckExact(observers)) return steal(PySequence_List(observers));
    PyObject *copy = nullptr;
    {
        CriticalSection section(observers);
        const Py_ssize_t size = PyList_GET_SIZE(observers);
        copy = PyList_New(size);
        for (Py_ssize_t i = 0; copy && i < size; ++i)
            PyList_SET_ITEM(copy, i, Py_NewRef(PyList_GET_ITEM(observers, i)));
    }
    return steal(copy);
}

/// Whether two lists hold the same objects in the same order.
bool same_entries(PyObject *a, PyObject *b) noexcept {
    const Py_ssize_t size = PyList_GET_SIZE(a);
    if (size != PyList_GET_SIZE(b)) return false;
    for (Py_ssize_t i = 0; i < size; ++i)
        if (PyList_GET_ITEM(a, i) != PyList_GET_ITEM(b, i)) return false;
    return true;
}

/// Whether the observer sequence `observers` holds exactly the entries of
/// the list `seen`.
bool unchanged(PyObject *observers, PyObject *seen) {
    if (!PyList_CheckExact(observers)) return same_entries(snapshot(observers).ptr(), seen);
    CriticalSection section(observers);
    return same_entries(observers, seen);
}

void cell_notify(PyObject *self) {
    RecursionGuard depth(" while notifying observers");
    nb::object observers = get_attr(self, n_observer);
    // Every observer of one view of the list, in order, however other
    // threads change the list meanwhile.
    nb::object seen = snapshot(observers.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seen.ptr()); ++i)
        call_method(nb::handle(PyList_GET_ITEM(seen.ptr(), i)), n_update);
    // Then those attached while the walk ran (an observer may attach
    // another), each once, until a view brings no new one.
    std::unordered_set<PyObject *> notified;
    std::vector<nb::object> held{seen};  // keeps the notified ones, so that no other object takes their address
    for (;;) {
        if (unchanged(observers.ptr(), seen.ptr())) return;
        nb::object now = snapshot(observers.ptr());
        if (held.size() == 1) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seen.ptr()); ++i)
                notified.insert(PyList_GET_ITEM(seen.ptr(), i));
        }
        held.push_back(now);
        bool reached = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(now.ptr()); ++i) {
            PyObject *observer = PyList_GET_ITEM(now.ptr(), i);
            if (!notified.insert(observer).second) continue;
            reached = true;
            call_method(nb::handle(observer), n_update);
        }
        if (!reached) return;
        seen = now;
    }
}

nb::object OrvelAttribute_init(Call &c) {
    auto [self, name, value] = c.args<3>();
    set_attr(self, n_prefix, n_empty.get());
    set_attr(self, rec::name, name);
    set_attr(self, n_observer, steal(PyList_New(0)));
    set_attr(self, n_observed, steal(PyList_New(0)));
    set_attr(self, n_data_member, value);
    return {};
}

nb::object OrvelAttribute_data_get(Call &c) {
    auto [self] = c.args<1>();
    return get_attr(self, n_data_member);
}

nb::object OrvelAttribute_data_set(Call &c) {
    auto [self, value] = c.args<2>();
    set_attr(self, n_data_member, value);
    call_method(self, n_notify);
    return {};
}

/// Appends `item` to the list member `member` unless an equal entry is
/// there, in one step on a list; whether it did.
bool append_new(State &st, PyObject *self, PyObject *member, PyObject *item) {
    nb::object entries = get_attr(self, member);
    PyObject *list = entries.ptr();
    if (!PyList_CheckExact(list)) {
        // Another kind of sequence, put there by hand: its own operations.
        if (check(PySequence_Contains(list, item))) return false;
        call_method(entries, n_append, nb::handle(item));
        return true;
    }
    Answers answers;
    for (;;) {
        std::vector<nb::object> ask;
        Found found;
        {
            std::lock_guard<Mutex> hold(list_lock(st, list));
            found = walk(list, item, answers, ask);
            if (found.decided && found.position < 0) check(PyList_Append(list, item));
        }
        if (found.decided) return found.position < 0;
        compare(ask, item, answers);
    }
}

nb::object OrvelAttribute_attach(Call &c) {
    auto [self, observer] = c.args<2>();
    append_new(c.state<State>(), self, n_observer, observer);
    return {};
}

nb::object OrvelAttribute_detach(Call &c) {
    auto [self, observer] = c.args<2>();
    nb::object observers = get_attr(self, n_observer);
    PyObject *list = observers.ptr();
    if (!PyList_CheckExact(list)) {
        // Another kind of sequence, put there by hand: by position, through
        // its own operations.
        for (Py_ssize_t i = 0;; ++i) {
            Py_ssize_t size = PySequence_Size(list);
            if (size < 0) throw_error();
            if (i >= size) break;
            nb::object entry = steal(PySequence_GetItem(list, i));
            if (values_equal(entry, observer)) {
                check(PySequence_DelItem(list, i));
                break;
            }
        }
        return {};
    }
    State &st = c.state<State>();
    Answers answers;
    for (;;) {
        std::vector<nb::object> ask;
        // Declared outside the lock: the entry taken out is released after
        // it, as its last reference may run Python code.
        Found found;
        {
            std::lock_guard<Mutex> hold(list_lock(st, list));
            found = walk(list, observer, answers, ask);
            if (found.decided && found.position >= 0)
                check(PyList_SetSlice(list, found.position, found.position + 1, nullptr));
        }
        if (found.decided) return {};
        compare(ask, observer, answers);
    }
}

nb::object OrvelAttribute_notify(Call &c) {
    auto [self] = c.args<1>();
    cell_notify(self);
    return {};
}

nb::object OrvelAttribute_monitor(Call &c) {
    auto [self, observed, update] = c.args<3>();
    set_attr(self, n_observed_member, observed);
    if (!append_new(c.state<State>(), self, n_observed, observed)) return {};
    call_method(observed, n_attach, nb::handle(self));
    if (update != Py_None) set_attr(self, n_hook, update);
    return {};
}

nb::object OrvelAttribute_update(Call &c) {
    auto [self] = c.args<1>();
    cell_update(self);
    return {};
}

const FunctionDef OrvelAttribute_init_def{
    "__init__", OrvelAttribute_init,
    {Param("self"), Param("name", Check::exact_str).def(""), Param("value").def(0)}};
const FunctionDef OrvelAttribute_data_get_def{"data", OrvelAttribute_data_get, {Param("self")}};
const FunctionDef OrvelAttribute_data_set_def{"data", OrvelAttribute_data_set, {Param("self"), Param("value")}};
const FunctionDef OrvelAttribute_attach_def{"attach", OrvelAttribute_attach, {Param("self"), Param("observer")}};
const FunctionDef OrvelAttribute_detach_def{"detach", OrvelAttribute_detach, {Param("self"), Param("observer")}};
const FunctionDef OrvelAttribute_notify_def{"notify", OrvelAttribute_notify, {Param("self")}};
const FunctionDef OrvelAttribute_monitor_def{
    "monitor", OrvelAttribute_monitor,
    {Param("self"), Param("observed"), Param("update").def(Default::none())}};
const FunctionDef OrvelAttribute_update_def{"update", OrvelAttribute_update, {Param("self")}};

const rec::Layout OrvelAttribute_layout{&n_prefix, &rec::name, &n_observer, &n_observed, &n_data_member};

// ------------------------------------------------------------ AttributeDict

nb::object AttributeDict_getattr(Call &c) {
    auto [self, key] = c.args<2>();
    // Only reached when the map has no operation or member of that name.
    // Special names are never entries: copying and pickling probe them and
    // must not find client data.
    if (!tree::is_special_name(key)) {
        nb::object entry;
        nb::object missing = failure_of(PyExc_KeyError, [&] { entry = steal(PyObject_GetItem(self, key)); });
        if (!missing.is_valid()) {
            if (PyDict_Check(entry.ptr())) return call(nb::handle(c.state<State>().attribute_dict), entry);
            return entry;
        }
    }
    // The attribute-missing kind of error: copies and pickles take it to mean
    // that an optional member is absent.
    raise(PyExc_AttributeError, "Attribute %U not found!", key);
}

nb::object AttributeDict_setattr(Call &c) {
    auto [self, key, value] = c.args<3>();
    check(PyObject_SetItem(self, key, value));
    return {};
}

const FunctionDef AttributeDict_getattr_def{
    "__getattr__", AttributeDict_getattr, {Param("self"), Param("key", Check::exact_str)}};
const FunctionDef AttributeDict_setattr_def{
    "__setattr__", AttributeDict_setattr, {Param("self"), Param("key", Check::exact_str), Param("value")}};

// ------------------------------------------------------------------ module

/// The function that `cls` defines under `name`, kept by the module.
PyObject *own_function(State &st, nb::handle cls, PyObject *name) { return st.keep(get_attr(cls, name)); }

void exec(nb::handle module, State &st) {
    ClassBuilder identity(module.ptr(), "Identity");
    identity.def(Identity_init_def).def(Identity_call_def);
    Identity_layout.install(identity);
    identity.build();

    st.no_args = st.keep(steal(PyTuple_New(0)));

    ClassBuilder object(module.ptr(), "OrvelObject");
    object.def(OrvelObject_init_def)
        .def(OrvelObject_update_def)
        .def(OrvelObject_todict_def)
        .def(OrvelObject_repr_def)
        .def(OrvelObject_getattribute_def);
    OrvelObject_layout.install(object);
    nb::object object_class = object.build();
    st.object = reinterpret_cast<PyTypeObject *>(st.keep(object_class));
    st.update = own_function(st, object_class, n_update);
    st.todict = own_function(st, object_class, n_todict);

    ClassBuilder node(module.ptr(), "OrvelNode");
    node.build({object_class});

    ClassBuilder attribute(module.ptr(), "OrvelAttribute");
    attribute.def(OrvelAttribute_init_def)
        .property("data", OrvelAttribute_data_get_def, &OrvelAttribute_data_set_def)
        .def(OrvelAttribute_attach_def)
        .def(OrvelAttribute_detach_def)
        .def(OrvelAttribute_notify_def)
        .def(OrvelAttribute_monitor_def)
        .def(OrvelAttribute_update_def);
    OrvelAttribute_layout.install(attribute);
    nb::object attribute_class = attribute.build();
    st.attribute = reinterpret_cast<PyTypeObject *>(st.keep(attribute_class));

    nb::object table = steal(PyDict_New());
    check(PyDict_SetItemString(table.ptr(), "OrvelAttribute", attribute_class.ptr()));
    st.cell_classes = st.keep(table);

    ClassBuilder attribute_dict(module.ptr(), "AttributeDict", "Entries can also be accessed as attributes.");
    attribute_dict.def(AttributeDict_getattr_def).def(AttributeDict_setattr_def);
    st.attribute_dict = st.keep(attribute_dict.build({nb::handle(reinterpret_cast<PyObject *>(&PyDict_Type))}));
}

}  // namespace

}  // namespace veltra::objbank

VELTRA_MODULE(objbank, veltra::objbank::State, veltra::objbank::exec)
