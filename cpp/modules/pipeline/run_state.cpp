// cpp/modules/pipeline/run_state.cpp: SharedState, SharedMap and SharedLock, the native shared run state as Python sees it.
//
// `SharedState()` makes a state: a segment (segment.hpp) and the process
// that serves it, started from the fork server. Its `map` and `lock` are
// handles of the segment: they cross to other processes as descriptors
// (never by a name that another process could open) and map the same
// memory there. The state lives until `shutdown()`, until the process that
// made it ends or execs, or until its serving process dies; from then on
// every access fails.
//
// The three classes are made as every class of the package is: by
// `ClassBuilder`, with their operations as functions of the package's
// function type. `SharedState` keeps its native part (the handles, the
// serving process, this end of its control socket) in a slot `__core`.
// A handle is its own native part instead: `SharedMap` and `SharedLock`
// derive from a small native type each (`MapHandle`, `LockHandle`) whose
// instance holds the mapping of the segment, and the map's type carries the
// C slots of the mapping protocol, which its class inherits. An item read
// or write is on the path of every result a stage worker passes on, and
// the slot takes it straight to the segment. As a `__getitem__` of the
// function type, each access would first pass through the class's slot
// dispatch and the binding of its arguments: a quarter more instructions
// for a read or a write and nearly half more for `in` (1,413 against
// 1,131, 1,597 against 1,241, 1,029 against 709, counted by callgrind per
// access in one process), before any read of a slot `__core`. The named operations (get,
// pop, update, acquire, release, ...) are functions of the package like
// any other; `with lock` costs what it did.
#include "pipeline.hpp"
#include "segment.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

namespace veltra::pipeline {

namespace {

using segment::Bytes;
using segment::Segment;

const Name n_detach{"detach"}, n_fileno{"fileno"}, n_close{"close"}, n_start{"start"}, n_join{"join"},
    n_kill{"kill"}, n_exitcode{"exitcode"}, n_pid{"pid"}, n_target{"target"}, n_args{"args"}, n_name{"name"},
    n_daemon{"daemon"}, n_keys{"keys"}, n_SharedState{"SharedState"}, n_core{"_SharedState__core"};

/// The two kinds of handle, as `_attach_shared_state` names them.
enum Kind : int { map_kind = 0, lock_kind = 1 };

PyTypeObject *as_type(nb::handle cls) noexcept { return reinterpret_cast<PyTypeObject *>(cls.ptr()); }

// ------------------------------------------------------------------ handles

/// The native part of a SharedMap or a SharedLock, which is the handle
/// itself: the mapping of one segment.
struct Handle {
    PyObject_HEAD
    std::shared_ptr<Segment> segment;  ///< shared by the handles of this process
    State *state;                      ///< the module's state (the handle's class keeps the module alive)
};

Handle &handle_of(PyObject *self) noexcept { return *reinterpret_cast<Handle *>(self); }
Segment &segment_of(PyObject *self) noexcept { return *handle_of(self).segment; }

/// The segment of `self`, which an operation of `cls` (SharedMap or
/// SharedLock) received; TypeError for any other object.
Segment &segment_of(PyObject *self, PyTypeObject *cls) {
    if (!PyObject_TypeCheck(self, cls))
        raise(PyExc_TypeError, "'%.200s' object is not a %s", Py_TYPE(self)->tp_name, cls->tp_name);
    return segment_of(self);
}

/// A new handle of the class `cls` (SharedMap or SharedLock) on `segment`.
nb::object make_handle(State &st, PyTypeObject *cls, std::shared_ptr<Segment> segment) {
    PyObject *made = cls->tp_alloc(cls, 0);
    if (!made) throw_error();
    Handle &handle = handle_of(made);
    new (&handle.segment) std::shared_ptr<Segment>(std::move(segment));
    handle.state = &st;
    return nb::steal(made);
}

void handle_dealloc(PyObject *self) {
    std::destroy_at(&handle_of(self).segment);
    free_native(self);
}

/// `__reduce__`: rebuilt by `_attach_shared_state` from a copy of the memory
/// file's descriptor, which a process started from the fork server receives
/// with its other descriptors.
nb::object handle_reduce(Call &c) {
    auto [self] = c.args<1>();
    State &st = c.state<State>();
    const bool lock = PyObject_TypeCheck(self, st.shared_lock);
    Segment &segment = segment_of(self, lock ? st.shared_lock : st.shared_map);
    nb::object wrapper = call(st.dup_fd, steal(PyLong_FromLong(segment.fd())));
    return tuple_of({st.attach, tuple_of({steal(PyLong_FromLong(lock ? lock_kind : map_kind)), wrapper})});
}

/// `__copy__` and `__deepcopy__`: a copy of a handle is the same handle.
nb::object handle_copy(Call &c) {
    auto [self] = c.args<1>();
    return borrow(self);
}

nb::object handle_deepcopy(Call &c) {
    auto [self, memo] = c.args<2>();
    return borrow(self);
}

const FunctionDef handle_reduce_def{"__reduce__", handle_reduce, {Param("self")}};
const FunctionDef handle_copy_def{"__copy__", handle_copy, {Param("self")}};
const FunctionDef handle_deepcopy_def{"__deepcopy__", handle_deepcopy, {Param("self"), Param("memo")}};

// --------------------------------------------------------------- the codec

/// A value encoded for the segment. Its bytes point into `keep` or
/// `scratch`, so it stays where it was made.
struct Encoded {
    segment::Value value{};
    nb::object keep;  ///< the object whose bytes are stored (a str, a bytes, a pickle)
    char scratch[8];  ///< the bytes of a number
    Encoded() = default;
    Encoded(const Encoded &) = delete;
    Encoded &operator=(const Encoded &) = delete;
};

/// Encodes `obj`: None, flags, 64-bit integers, floats, texts and bytes by
/// fast paths, everything else pickled (the only step that may run Python
/// code, before any mutex is taken).
void encode(const State &st, PyObject *obj, Encoded &out) {
    using namespace segment;
    if (obj == Py_None) {
        out.value = {tag_none, {}};
        return;
    }
    if (obj == Py_True || obj == Py_False) {
        out.value = {obj == Py_True ? tag_true : tag_false, {}};
        return;
    }
    if (PyLong_CheckExact(obj)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (number == -1 && PyErr_Occurred()) throw_error();
        if (!overflow) {
            std::memcpy(out.scratch, &number, sizeof number);
            out.value = {tag_int, {out.scratch, sizeof number}};
            return;
        }
    } else if (PyFloat_CheckExact(obj)) {
        const double number = PyFloat_AS_DOUBLE(obj);
        std::memcpy(out.scratch, &number, sizeof number);
        out.value = {tag_float, {out.scratch, sizeof number}};
        return;
    } else if (PyUnicode_CheckExact(obj)) {
        Py_ssize_t size = 0;
        // The UTF-8 form lives as long as the str; one with lone surrogates
        // has none and is pickled.
        if (const char *text = PyUnicode_AsUTF8AndSize(obj, &size)) {
            out.keep = nb::borrow(obj);
            out.value = {tag_str, {text, static_cast<size_t>(size)}};
            return;
        }
        PyErr_Clear();
    } else if (PyBytes_CheckExact(obj)) {
        out.keep = nb::borrow(obj);
        out.value = {tag_bytes, {PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj))}};
        return;
    }
    out.keep = call(st.pickle_dumps, nb::handle(obj), st.protocol);
    out.value = {tag_pickle, {PyBytes_AS_STRING(out.keep.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(out.keep.ptr()))}};
}

[[noreturn]] void damaged() { raise(PyExc_RuntimeError, "the shared run state is damaged"); }

/// The value of stored bytes: a new object, private to the caller.
nb::object decode(const State &st, uint32_t tag, const char *data, size_t size) {
    using namespace segment;
    switch (tag) {
    case tag_none:
        return nb::none();
    case tag_true:
        return nb::borrow(Py_True);
    case tag_false:
        return nb::borrow(Py_False);
    case tag_int: {
        long long number = 0;
        if (size != sizeof number) damaged();
        std::memcpy(&number, data, sizeof number);
        return steal(PyLong_FromLongLong(number));
    }
    case tag_float: {
        double number = 0;
        if (size != sizeof number) damaged();
        std::memcpy(&number, data, sizeof number);
        return steal(PyFloat_FromDouble(number));
    }
    case tag_str:
        return steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), nullptr));
    case tag_bytes:
        return steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
    case tag_pickle: {
        nb::object view = steal(PyMemoryView_FromMemory(const_cast<char *>(data), static_cast<Py_ssize_t>(size), PyBUF_READ));
        return call(st.pickle_loads, view);
    }
    default:
        damaged();
    }
}

nb::object decode(const State &st, uint32_t tag, const Bytes &bytes) {
    return decode(st, tag, bytes.data(), bytes.size());
}

// ------------------------------------------------------------------- keys

/// The UTF-8 bytes of a key to look up; false when no key of the map can
/// equal it (it is no text, or too long to be stored).
bool key_to_find(PyObject *key, std::string_view &out) {
    if (!PyUnicode_Check(key)) return false;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    if (static_cast<size_t>(size) > segment::kKeyMax) return false;
    out = {text, static_cast<size_t>(size)};
    return true;
}

/// The UTF-8 bytes of a key to store (valid while the key lives); raises
/// for what cannot be a key.
std::string_view key_to_store(PyObject *key) {
    if (!PyUnicode_Check(key))
        raise(PyExc_TypeError, "the keys of the shared run state are texts, not '%.200s'", Py_TYPE(key)->tp_name);
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) throw_error();
    if (static_cast<size_t>(size) > segment::kKeyMax)
        raise(PyExc_ValueError, "a key of the shared run state has at most %zu bytes (UTF-8), not %zd",
              segment::kKeyMax, size);
    return {text, static_cast<size_t>(size)};
}

/// KeyError(key), as a map raises it.
[[noreturn]] void raise_key_error(PyObject *key) {
    PyObject *error = PyObject_CallOneArg(PyExc_KeyError, key);
    if (error) {
        PyErr_SetObject(PyExc_KeyError, error);
        Py_DECREF(error);
    }
    throw_error();
}

nb::object key_object(const std::string &key) {
    return steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
}

// ----------------------------------------------- SharedMap: the protocol
//
// The C slots of `MapHandle`, which SharedMap inherits: `m[key]`,
// `m[key] = value`, `del m[key]`, `key in m`, `len(m)` and `iter(m)`.

Py_ssize_t map_length(PyObject *self) {
    return guard<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(segment_of(self).size()); });
}

PyObject *map_subscript(PyObject *self, PyObject *key) {
    return guard<PyObject *>(nullptr, [&] {
        Segment &segment = segment_of(self);
        segment.check_alive();
        std::string_view text;
        Bytes out;
        uint32_t tag = 0;
        if (!key_to_find(key, text) || !segment.read(text, out, tag)) raise_key_error(key);
        return decode(*handle_of(self).state, tag, out).release().ptr();
    });
}

int map_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    return guard<int>(-1, [&] {
        Segment &segment = segment_of(self);
        segment.check_alive();
        if (value) {
            const std::string_view text = key_to_store(key);  // valid while `key` lives
            Encoded encoded;
            encode(*handle_of(self).state, value, encoded);
            segment.write({segment::Item{text, encoded.value}});
            return 0;
        }
        std::string_view text;
        if (!key_to_find(key, text) || !segment.remove(text, nullptr, nullptr)) raise_key_error(key);
        return 0;
    });
}

int map_contains(PyObject *self, PyObject *key) {
    return guard<int>(-1, [&] {
        Segment &segment = segment_of(self);
        segment.check_alive();
        std::string_view text;
        return key_to_find(key, text) && segment.contains(text) ? 1 : 0;
    });
}

/// The keys, the values or the (key, value) pairs, as a list, copied in one
/// hold of the map.
enum class View { keys, values, items };

nb::object listed(PyObject *self, View view) {
    const State &st = *handle_of(self).state;
    const std::vector<segment::Entry> entries = segment_of(self).entries(view != View::keys);
    nb::object list = steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    for (size_t i = 0; i < entries.size(); ++i) {
        const segment::Entry &entry = entries[i];
        nb::object item;
        if (view == View::keys) {
            item = key_object(entry.key);
        } else {
            nb::object value = decode(st, entry.tag, entry.bytes.data(), entry.bytes.size());
            item = view == View::values ? value : tuple_of({key_object(entry.key), value});
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return list;
}

PyObject *map_iter(PyObject *self) {
    return guard<PyObject *>(nullptr, [&] { return PyObject_GetIter(listed(self, View::keys).ptr()); });
}

/// The native type SharedMap derives from: its instances are made by
/// `make_handle` alone.
nb::object map_handle_type(nb::handle module) {
    return native_type(module, "MapHandle", sizeof(Handle), Py_TPFLAGS_BASETYPE | Py_TPFLAGS_MAPPING,
                       {{Py_tp_dealloc, reinterpret_cast<void *>(handle_dealloc)},
                        {Py_tp_iter, reinterpret_cast<void *>(map_iter)},
                        {Py_mp_length, reinterpret_cast<void *>(map_length)},
                        {Py_mp_subscript, reinterpret_cast<void *>(map_subscript)},
                        {Py_mp_ass_subscript, reinterpret_cast<void *>(map_ass_subscript)},
                        {Py_sq_contains, reinterpret_cast<void *>(map_contains)},
                        {Py_tp_doc, const_cast<char *>("The native part of a SharedMap: the mapping of its segment.")}});
}

// --------------------------------------------- SharedMap: the operations

/// The segment of the map `self`, which the operation `c` received.
Segment &map_segment(Call &c, PyObject *self) { return segment_of(self, c.state<State>().shared_map); }

nb::object SharedMap_get(Call &c) {
    auto [self, key, fallback] = c.args<3>();
    Segment &segment = map_segment(c, self);
    segment.check_alive();
    std::string_view text;
    Bytes out;
    uint32_t tag = 0;
    if (key_to_find(key, text) && segment.read(text, out, tag)) return decode(c.state<State>(), tag, out);
    return borrow(fallback);
}

nb::object SharedMap_keys(Call &c) {
    auto [self] = c.args<1>();
    map_segment(c, self);
    return listed(self, View::keys);
}

nb::object SharedMap_values(Call &c) {
    auto [self] = c.args<1>();
    map_segment(c, self);
    return listed(self, View::values);
}

nb::object SharedMap_items(Call &c) {
    auto [self] = c.args<1>();
    map_segment(c, self);
    return listed(self, View::items);
}

/// A dict with every entry of the map `self`, read in one hold of it.
nb::object copied(PyObject *self) {
    const State &st = *handle_of(self).state;
    const std::vector<segment::Entry> entries = segment_of(self).entries(true);
    nb::object copy = steal(PyDict_New());
    for (const segment::Entry &entry : entries) {
        nb::object value = decode(st, entry.tag, entry.bytes.data(), entry.bytes.size());
        check(PyDict_SetItem(copy.ptr(), key_object(entry.key).ptr(), value.ptr()));
    }
    return copy;
}

nb::object SharedMap_copy(Call &c) {
    auto [self] = c.args<1>();
    map_segment(c, self);
    return copied(self);
}

nb::object SharedMap_clear(Call &c) {
    auto [self] = c.args<1>();
    map_segment(c, self).clear();
    return {};
}

nb::object SharedMap_pop(Call &c) {
    // The default is optional and has no value of its own (None is one a
    // caller may give): it is the one item of `*default` when given.
    auto [self, key] = c.args<2>();
    const Py_ssize_t extra = PyTuple_GET_SIZE(c.varargs);
    if (extra > 1) raise(PyExc_TypeError, "pop expected at most 2 arguments, got %zd", extra + 1);
    Segment &segment = map_segment(c, self);
    segment.check_alive();
    std::string_view text;
    Bytes out;
    uint32_t tag = 0;
    if (key_to_find(key, text) && segment.remove(text, &out, &tag)) return decode(c.state<State>(), tag, out);
    if (extra) return borrow(PyTuple_GET_ITEM(c.varargs, 0));
    raise_key_error(key);
}

nb::object SharedMap_setdefault(Call &c) {
    auto [self, key, fallback] = c.args<3>();
    State &st = c.state<State>();
    Segment &segment = map_segment(c, self);
    segment.check_alive();
    const std::string_view text = key_to_store(key);
    Bytes out;
    uint32_t tag = 0;
    // A key that the map holds answers in the one step of its read, the
    // default untouched: only for a missing key is the default encoded
    // (pickling it may fail, or take long), and the write looks for the key
    // again in its own hold, where one written meanwhile wins.
    if (segment.read(text, out, tag)) return decode(st, tag, out);
    Encoded encoded;
    encode(st, fallback, encoded);
    if (segment.read_or_write(text, encoded.value, out, tag)) return decode(st, tag, out);
    return borrow(fallback);
}

/// One pending write of `update`: the key object keeps its bytes alive.
struct Pending {
    nb::object key;
    Encoded value;
};

void add_pending(const State &st, std::deque<Pending> &pending, nb::handle key, nb::handle value) {
    Pending &entry = pending.emplace_back();
    entry.key = nb::borrow(key);
    key_to_store(key.ptr());
    encode(st, value.ptr(), entry.value);
}

/// `update([other], /, **kwds)`: the entries of a mapping (anything with
/// `keys`) or of an iterable of pairs, then the keywords; written in one
/// hold of the map, so either all are written or none. Every parameter is
/// variable, as in a dict's own update: a keyword named "self" or "other"
/// is an entry like any other.
nb::object SharedMap_update(Call &c) {
    const Py_ssize_t given = PyTuple_GET_SIZE(c.varargs);
    if (given == 0) raise(PyExc_TypeError, "descriptor 'update' of 'SharedMap' object needs an argument");
    if (given > 2) raise(PyExc_TypeError, "update expected at most 1 argument, got %zd", given - 1);
    PyObject *self = PyTuple_GET_ITEM(c.varargs, 0);
    PyObject *other = given > 1 ? PyTuple_GET_ITEM(c.varargs, 1) : nullptr;
    const State &st = c.state<State>();
    Segment &segment = map_segment(c, self);
    segment.check_alive();
    std::deque<Pending> pending;
    if (other) {
        if (PyDict_CheckExact(other)) {
            // A copy of the items: encoding may run code that changes the dict.
            nb::object items = steal(PyDict_Items(other));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
                add_pending(st, pending, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
            }
        } else if (check(PyObject_HasAttrWithError(other, n_keys))) {
            nb::object keys = steal(PyObject_GetIter(call_method(other, n_keys).ptr()));
            while (PyObject *key = PyIter_Next(keys.ptr())) {
                nb::object owned = nb::steal(key);
                add_pending(st, pending, owned, steal(PyObject_GetItem(other, key)));
            }
            if (PyErr_Occurred()) throw_error();
        } else {
            nb::object pairs = steal(PyObject_GetIter(other));
            Py_ssize_t index = 0;
            while (PyObject *found = PyIter_Next(pairs.ptr())) {
                nb::object pair = steal(PySequence_Tuple(nb::steal(found).ptr()));
                if (PyTuple_GET_SIZE(pair.ptr()) != 2)
                    raise(PyExc_ValueError, "dictionary update sequence element #%zd has length %zd; 2 is required",
                          index, PyTuple_GET_SIZE(pair.ptr()));
                add_pending(st, pending, PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
                ++index;
            }
            if (PyErr_Occurred()) throw_error();
        }
    }
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(c.varkw, &pos, &key, &value)) add_pending(st, pending, key, value);
    std::vector<segment::Item> items;
    items.reserve(pending.size());
    for (Pending &entry : pending) items.push_back({key_to_store(entry.key.ptr()), entry.value.value});
    if (!items.empty()) segment.write(items);
    return {};
}

nb::object SharedMap_changes(Call &c) {
    auto [self] = c.args<1>();
    return steal(PyLong_FromUnsignedLong(map_segment(c, self).changes()));
}

nb::object SharedMap_wait_changed(Call &c) {
    auto [self, seen, timeout] = c.args<3>();
    Segment &segment = map_segment(c, self);
    const unsigned long count = PyLong_AsUnsignedLong(seen);
    if (count == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_error();
    return flag(segment.wait_for_change(static_cast<uint32_t>(count), timeout_seconds(timeout)));
}

nb::object SharedMap_repr(Call &c) {
    auto [self] = c.args<1>();
    if (!map_segment(c, self).alive()) return str("<SharedMap (ended)>");
    return format("SharedMap(%R)", copied(self).ptr());
}

const FunctionDef SharedMap_get_def{"get",
                                    SharedMap_get,
                                    {Param("self"), Param("key"), Param("default").def(Default::none())},
                                    "The value of key, or default when the map has none."};
const FunctionDef SharedMap_keys_def{
    "keys", SharedMap_keys, {Param("self")}, "The keys, as a list, in the order of their first writes."};
const FunctionDef SharedMap_values_def{
    "values", SharedMap_values, {Param("self")}, "The values, as a list, in the order of their keys."};
const FunctionDef SharedMap_items_def{
    "items", SharedMap_items, {Param("self")}, "The (key, value) pairs, as a list, in the order of their keys."};
const FunctionDef SharedMap_copy_def{"copy", SharedMap_copy, {Param("self")}, "A dict with every entry, read in one step."};
const FunctionDef SharedMap_clear_def{"clear", SharedMap_clear, {Param("self")}, "Removes every entry, in one step."};
const FunctionDef SharedMap_pop_def{"pop",
                                    SharedMap_pop,
                                    {Param("self"), Param("key"), var_args("default")},
                                    "pop(key[, default])\n\nRemoves key and returns its value, in one step; default "
                                    "(or KeyError) when the map has none."};
const FunctionDef SharedMap_setdefault_def{
    "setdefault",
    SharedMap_setdefault,
    {Param("self"), Param("key"), Param("default").def(Default::none())},
    "The value of key; when the map has none, writes default and returns it, in one step."};
const FunctionDef SharedMap_update_def{"update",
                                       SharedMap_update,
                                       {var_args(), var_kwargs("kwds")},
                                       "update([other], /, **kwds)\n\nWrites the entries of other (a mapping or "
                                       "pairs) and the keywords, all in one step."};
const FunctionDef SharedMap_changes_def{
    "changes", SharedMap_changes, {Param("self")},
    "How many changes the map has seen, a count that wraps: wait_changed waits for the next one."};
const FunctionDef SharedMap_wait_changed_def{
    "wait_changed",
    SharedMap_wait_changed,
    {Param("self"), Param("seen", Check::exact_int), Param("timeout", Check::number)},
    "Waits until the map has changed since the count seen (read from changes), for at most timeout\n"
    "seconds (-1: as long as it takes); whether it changed. Any process's write, removal or clear is a\n"
    "change. The wait fails with ConnectionError when the state ends meanwhile."};
const FunctionDef SharedMap_repr_def{"__repr__", SharedMap_repr, {Param("self")}};

constexpr const char *kMapDoc =
    "The map of a shared run state: text keys (at most 110 bytes of UTF-8) to values of any kind, kept by\n"
    "value. Every process that holds the map sees every completed write; each read, write, removal and\n"
    "clear is one step. Reading a missing key raises KeyError; any access after the state has ended\n"
    "raises ConnectionError.";

// ------------------------------------------------------------ SharedLock

/// The native type SharedLock derives from: its instances are made by
/// `make_handle` alone.
nb::object lock_handle_type(nb::handle module) {
    return native_type(module, "LockHandle", sizeof(Handle), Py_TPFLAGS_BASETYPE,
                       {{Py_tp_dealloc, reinterpret_cast<void *>(handle_dealloc)},
                        {Py_tp_doc, const_cast<char *>("The native part of a SharedLock: the mapping of its segment.")}});
}

/// The segment of the lock `self`, which the operation `c` received.
Segment &lock_segment(Call &c, PyObject *self) { return segment_of(self, c.state<State>().shared_lock); }

/// Takes the lock of `segment`, waiting at most `wait` seconds (no limit
/// when negative); True once taken, False when the wait ended first.
nb::object take(Segment &segment, double wait) {
    switch (segment.acquire(wait)) {
    case segment::Acquired::yes:
        return flag(true);
    case segment::Acquired::timed_out:
        return flag(false);
    case segment::Acquired::busy:
        break;
    }
    if (wait == 0.0) return flag(false);
    raise(PyExc_RuntimeError, "the lock of the shared run state is held by this thread already");
}

nb::object SharedLock_acquire(Call &c) {
    auto [self, block, timeout] = c.args<3>();
    Segment &segment = lock_segment(c, self);
    // Without `block` it never waits, whatever the timeout, as the host's
    // inter-process lock; a blocking wait takes the timeout under the host's
    // rules (None and -1: no limit).
    const double wait = truth(block) ? timeout_seconds(timeout, /*forever=*/true, /*none_is_forever=*/true) : 0.0;
    return take(segment, wait);
}

/// `release`, and `__exit__`, whose further arguments are those of the
/// `with` block's end.
nb::object SharedLock_release(Call &c) {
    auto [self] = c.args<1>();
    if (!lock_segment(c, self).release()) raise(PyExc_RuntimeError, "cannot release un-acquired lock");
    return {};
}

nb::object SharedLock_enter(Call &c) {
    auto [self] = c.args<1>();
    return take(lock_segment(c, self), -1.0);
}

nb::object SharedLock_repr(Call &c) {
    auto [self] = c.args<1>();
    const long holder = lock_segment(c, self).holder();
    if (!holder) return str("<SharedLock(owner=None)>");
    return format("<SharedLock(owner=%ld)>", holder);
}

const FunctionDef SharedLock_acquire_def{
    "acquire",
    SharedLock_acquire,
    {Param("self"), Param("block").def(true), Param("timeout", Check::number).def(Default::none())},
    "Takes the lock: True once taken, False when block is false or the timeout passed first (None or -1: no "
    "limit). A lock whose holder died is taken over."};
const FunctionDef SharedLock_release_def{
    "release", SharedLock_release, {Param("self")}, "Releases the lock, which the calling thread holds."};
const FunctionDef SharedLock_enter_def{"__enter__", SharedLock_enter, {Param("self")}};
const FunctionDef SharedLock_exit_def{"__exit__", SharedLock_release, {Param("self"), var_args()}};
const FunctionDef SharedLock_repr_def{"__repr__", SharedLock_repr, {Param("self")}};

constexpr const char *kLockDoc =
    "The lock of a shared run state: one holder at a time among every thread of every process, not\n"
    "re-entrant. A holder that dies (a worker terminated while it holds the lock) leaves it to the next\n"
    "one that asks; waiting for it fails once the state has ended.";

// ----------------------------------------------------------- SharedState

/// The native part of a SharedState, kept in its slot `__core`: a state
/// and its serving process, in the process that made them.
struct StateCore {
    PyObject_HEAD
    PyObject *map;           ///< the SharedMap
    PyObject *lock;          ///< the SharedLock
    PyObject *process;       ///< the serving process (a fork-server Process), or None before it started
    int control;             ///< this end of the serving process's control socket; -1 once closed
    long maker;              ///< the process that made the state, the only one that ends it
    RecursiveMutex *ending;  ///< one end at a time
};

StateCore &fields(nb::handle core) noexcept { return *reinterpret_cast<StateCore *>(core.ptr()); }

int core_traverse(PyObject *self, visitproc visit, void *arg) {
    StateCore &core = fields(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(core.map);
    Py_VISIT(core.lock);
    Py_VISIT(core.process);
    return 0;
}

int core_clear(PyObject *self) {
    StateCore &core = fields(self);
    Py_CLEAR(core.map);
    Py_CLEAR(core.lock);
    Py_CLEAR(core.process);
    return 0;
}

void core_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    StateCore &core = fields(self);
    // Closing the last end of the control socket ends the serving process;
    // the fork server collects it.
    if (core.control >= 0) ::close(core.control);
    delete core.ending;
    core_clear(self);
    free_native(self);
}

/// The type of the native part of a SharedState.
nb::object state_core_type(nb::handle module) {
    return native_type(module, "StateCore", sizeof(StateCore), Py_TPFLAGS_HAVE_GC,
                       {{Py_tp_dealloc, reinterpret_cast<void *>(core_dealloc)},
                        {Py_tp_traverse, reinterpret_cast<void *>(core_traverse)},
                        {Py_tp_clear, reinterpret_cast<void *>(core_clear)},
                        {Py_tp_doc, const_cast<char *>("The native part of a SharedState.")}});
}

/// The native part of `self`, kept alive by the answer; TypeError for an
/// object that SharedState.__new__ did not make.
nb::object core_of(const State &st, PyObject *self) {
    PyObject *found = nullptr;
    if (PyObject_TypeCheck(self, st.shared_state)) check(PyObject_GetOptionalAttr(self, n_core, &found));
    nb::object core = nb::steal(found);
    if (!found || Py_TYPE(found) != st.state_core)
        raise(PyExc_TypeError, "'%.200s' object was not made by SharedState.__new__", Py_TYPE(self)->tp_name);
    return core;
}

/// A new native part: a new segment and its two handles; no process yet.
nb::object make_core(State &st) {
    std::shared_ptr<Segment> segment = Segment::create();
    nb::object made = steal(st.state_core->tp_alloc(st.state_core, 0));
    StateCore &core = fields(made);
    core.control = -1;
    core.maker = static_cast<long>(getpid());
    core.ending = new RecursiveMutex();
    core.process = Py_NewRef(Py_None);
    core.map = make_handle(st, st.shared_map, segment).release().ptr();
    core.lock = make_handle(st, st.shared_lock, segment).release().ptr();
    return made;
}

/// Ends the serving process: a stop byte and the socket's end, then a wait
/// for it (it is killed when it does not end within `end_wait`). In any
/// other process than the maker only that process's copy of the socket is
/// closed. Nothing when it has ended already.
void end_state(const State &st, StateCore &core) {
    if (!core.ending->lock()) throw_error();
    struct Unlock {
        RecursiveMutex *mutex;
        ~Unlock() { mutex->unlock(); }
    } unlock{core.ending};
    const int control = std::exchange(core.control, -1);
    const bool maker = core.maker == static_cast<long>(getpid());
    if (control >= 0) {
        if (maker) ::send(control, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(control);
    }
    if (!maker || core.process == Py_None) return;
    call_method(core.process, n_join, st.end_wait);
    if (get_attr(core.process, n_exitcode).is_none()) {
        call_method(core.process, n_kill);
        call_method(core.process, n_join);
    }
}

/// Waits until the serving process reports that it holds the state: one
/// byte on the control socket. Fails when it ends first or does not report
/// within `ready_wait`.
void wait_until_served(const State &st, StateCore &core) {
    const double limit = PyFloat_AS_DOUBLE(st.ready_wait);
    for (double waited = 0; waited < limit; waited += 0.1) {
        int error = 0;
        const int ready = detached([&] {
            pollfd entry{core.control, POLLIN, 0};
            const int found = ::poll(&entry, 1, 100);
            error = errno;
            return found;
        });
        if (ready > 0) {
            char byte = 0;
            if (::recv(core.control, &byte, 1, MSG_DONTWAIT) == 1) return;
            call_method(core.process, n_join, st.end_wait);
            nb::object code = get_attr(core.process, n_exitcode);
            raise(PyExc_RuntimeError, "the process of the shared run state ended before it served (exit code %S)",
                  code.ptr());
        }
        if (ready < 0 && error != EINTR) {
            errno = error;
            raise_from_errno();
        }
        if (PyErr_CheckSignals() < 0) throw_error();
    }
    raise(PyExc_TimeoutError, "the process of the shared run state did not start within %.0f seconds", limit);
}

/// Starts the process that serves the state of `core` and waits until it
/// holds it; a process that does not get there is ended, and the failure
/// goes on to the caller.
void start_serving(const State &st, StateCore &core) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) raise_from_errno();
    core.control = pair[0];
    // The serving process's end crosses as a socket object, which the fork
    // server passes on as a descriptor; the other end stays here alone, so
    // the state ends when this process ends or execs.
    nb::object theirs = call_kw(st.socket, {}, {{n_fileno, steal(PyLong_FromLong(pair[1])).ptr()}});
    nb::object arguments = tuple_of({theirs, nb::handle(core.map)});
    nb::object process = call_kw(st.process, {},
                                 {{n_target, st.serve}, {n_args, arguments.ptr()},
                                  {n_name, n_SharedState.get()}, {n_daemon, Py_True}});
    Py_SETREF(core.process, Py_NewRef(process.ptr()));
    nb::object failure = failure_of(PyExc_BaseException, [&] {
        call_method(process, n_start);
        call_method(theirs, n_close);
        wait_until_served(st, core);
    });
    if (failure.is_valid()) {
        call_method(theirs, n_close);
        failure_of(PyExc_Exception, [&] { end_state(st, core); });
        PyErr_SetRaisedException(failure.release().ptr());
        throw_error();
    }
}

nb::object SharedState_new(Call &c) {
    auto [cls] = c.args<1>();
    State &st = c.state<State>();
    if (!PyType_Check(cls) || !PyType_IsSubtype(as_type(cls), st.shared_state))
        raise(PyExc_TypeError, "SharedState.__new__(%S): not a subtype of SharedState", cls);
    nb::object self = steal(PyBaseObject_Type.tp_new(as_type(cls), steal(PyTuple_New(0)).ptr(), nullptr));
    nb::object core = make_core(st);
    set_attr(self, n_core, core);
    start_serving(st, fields(core));
    return self;
}

nb::object SharedState_map(Call &c) {
    auto [self] = c.args<1>();
    return borrow(fields(core_of(c.state<State>(), self)).map);
}

nb::object SharedState_lock(Call &c) {
    auto [self] = c.args<1>();
    return borrow(fields(core_of(c.state<State>(), self)).lock);
}

nb::object SharedState_pid(Call &c) {
    auto [self] = c.args<1>();
    return get_attr(fields(core_of(c.state<State>(), self)).process, n_pid);
}

/// `shutdown`, and `__exit__`, whose further arguments are those of the
/// `with` block's end.
nb::object SharedState_shutdown(Call &c) {
    auto [self] = c.args<1>();
    State &st = c.state<State>();
    nb::object core = core_of(st, self);
    end_state(st, fields(core));
    return {};
}

nb::object SharedState_is_alive(Call &c) {
    auto [self] = c.args<1>();
    return flag(segment_of(fields(core_of(c.state<State>(), self)).map).alive());
}

nb::object SharedState_enter(Call &c) {
    auto [self] = c.args<1>();
    return borrow(self);
}

nb::object SharedState_repr(Call &c) {
    auto [self] = c.args<1>();
    nb::object core = core_of(c.state<State>(), self);
    nb::object pid = get_attr(fields(core).process, n_pid);
    const bool alive = segment_of(fields(core).map).alive();
    return format("<SharedState of process %S%s>", pid.ptr(), alive ? "" : " (ended)");
}

/// A state belongs to the process that made it and serves nobody else:
/// it is neither pickled nor copied (its map and lock are, as handles).
nb::object SharedState_reduce(Call &c) {
    auto [self] = c.args<1>();
    raise(PyExc_TypeError, "cannot pickle '%N' object", Py_TYPE(self));
}

const FunctionDef SharedState_new_def{"__new__", SharedState_new, {Param("cls")}};
const FunctionDef SharedState_map_def{"map", SharedState_map, {Param("self")}};
const FunctionDef SharedState_lock_def{"lock", SharedState_lock, {Param("self")}};
const FunctionDef SharedState_pid_def{"pid", SharedState_pid, {Param("self")}};
const FunctionDef SharedState_shutdown_def{
    "shutdown", SharedState_shutdown, {Param("self")},
    "Ends the state: its serving process stops, and every access to its map and lock fails from then on."};
const FunctionDef SharedState_is_alive_def{
    "is_alive", SharedState_is_alive, {Param("self")}, "Whether the state lives: its serving process holds it."};
const FunctionDef SharedState_enter_def{"__enter__", SharedState_enter, {Param("self")}};
const FunctionDef SharedState_exit_def{"__exit__", SharedState_shutdown, {Param("self"), var_args()}};
const FunctionDef SharedState_repr_def{"__repr__", SharedState_repr, {Param("self")}};
const FunctionDef SharedState_reduce_def{"__reduce__", SharedState_reduce, {Param("self")}};

constexpr const char *kStateDoc =
    "A new shared run state: its map and lock in shared memory and the process that serves it (started from\n"
    "the fork server). The state lives until shutdown(), until the process that made it ends or execs, or\n"
    "until the serving process dies.";

// ------------------------------------------------------- module functions

nb::object attach(Call &c) {
    auto [kind, handle] = c.args<2>();
    State &st = c.state<State>();
    const long which = PyLong_AsLong(kind);
    if (which == -1 && PyErr_Occurred()) throw_error();
    if (which != map_kind && which != lock_kind) raise(PyExc_ValueError, "unknown kind of handle: %ld", which);
    nb::object fd = call_method(handle, n_detach);
    const int descriptor = PyLong_AsInt(fd.ptr());
    if (descriptor == -1 && PyErr_Occurred()) throw_error();
    return make_handle(st, which == lock_kind ? st.shared_lock : st.shared_map, Segment::attach(descriptor));
}

nb::object serve(Call &c) {
    auto [control, map] = c.args<2>();
    State &st = c.state<State>();
    if (Py_TYPE(map) != st.shared_map)
        raise(PyExc_TypeError, "_serve_shared_state() serves a SharedMap, not '%.200s'", Py_TYPE(map)->tp_name);
    Segment &segment = segment_of(map);
    // Ctrl-C reaches every process of the terminal's group; the state lives
    // on until its server ends it.
    call(st.signal, st.sigint, st.ignore);
    nb::object number = call_method(control, n_fileno);
    const int fd = PyLong_AsInt(number.ptr());
    if (fd == -1 && PyErr_Occurred()) throw_error();
    if (!segment.start_serving()) raise(PyExc_RuntimeError, "the shared run state is served already or has ended");
    ::send(fd, "r", 1, MSG_NOSIGNAL);
    // Served until a stop byte comes or the other end closes (its process
    // ended or exec'd); a signal handler that raises ends it as well.
    for (;;) {
        char byte = 0;
        int error = 0;
        const ssize_t got = detached([&] {
            const ssize_t n = ::recv(fd, &byte, 1, 0);
            error = errno;
            return n;
        });
        if (got >= 0 || error != EINTR) break;
        if (PyErr_CheckSignals() < 0) {
            segment.stop_serving();
            throw_error();
        }
    }
    segment.stop_serving();
    call_method(control, n_close);
    return {};
}

const FunctionDef attach_def{"_attach_shared_state",
                             attach,
                             {Param("kind", Check::exact_int), Param("handle")},
                             "A handle of a shared run state (kind 0: its map, 1: its lock) from a descriptor "
                             "wrapper, as unpickling a handle calls it."};
const FunctionDef serve_def{"_serve_shared_state",
                            serve,
                            {Param("control"), Param("map")},
                            "The life of a shared run state's serving process: holds the state until a byte "
                            "comes on the control socket or its other end closes."};

}  // namespace

void add_run_state(nb::handle module, State &st) {
    st.pickle_dumps = st.keep(import_from("pickle", "dumps"));
    st.pickle_loads = st.keep(import_from("pickle", "loads"));
    st.protocol = st.keep(steal(PyLong_FromLong(5)));
    st.dup_fd = st.keep(import_from("multiprocessing.reduction", "DupFd"));
    st.process = st.keep(get_attr(process_context(), str("Process").ptr()));
    st.socket = st.keep(import_from("socket", "socket"));
    st.signal = st.keep(import_from("signal", "signal"));
    st.sigint = st.keep(import_from("signal", "SIGINT"));
    st.ignore = st.keep(import_from("signal", "SIG_IGN"));
    st.ready_wait = st.keep(steal(PyFloat_FromDouble(60.0)));
    st.end_wait = st.keep(steal(PyFloat_FromDouble(10.0)));
    st.map_handle = as_type(st.keep(map_handle_type(module)));
    st.lock_handle = as_type(st.keep(lock_handle_type(module)));
    st.state_core = as_type(st.keep(state_core_type(module)));

    // The handles hold nothing besides their native part: no members, no
    // weak references.
    nb::object no_slots = steal(PyTuple_New(0));
    ClassBuilder map(module.ptr(), "SharedMap", kMapDoc);
    map.attr("__slots__", no_slots)
        .def(SharedMap_get_def)
        .def(SharedMap_keys_def)
        .def(SharedMap_values_def)
        .def(SharedMap_items_def)
        .def(SharedMap_copy_def)
        .def(SharedMap_clear_def)
        .def(SharedMap_pop_def)
        .def(SharedMap_setdefault_def)
        .def(SharedMap_update_def)
        .def(SharedMap_changes_def)
        .def(SharedMap_wait_changed_def)
        .def(SharedMap_repr_def)
        .def(handle_reduce_def)
        .def(handle_copy_def)
        .def(handle_deepcopy_def);
    st.shared_map = as_type(st.keep(map.build({reinterpret_cast<PyObject *>(st.map_handle)})));

    ClassBuilder lock(module.ptr(), "SharedLock", kLockDoc);
    lock.attr("__slots__", no_slots)
        .def(SharedLock_acquire_def)
        .def(SharedLock_release_def)
        .def(SharedLock_enter_def)
        .def(SharedLock_exit_def)
        .def(SharedLock_repr_def)
        .def(handle_reduce_def)
        .def(handle_copy_def)
        .def(handle_deepcopy_def);
    st.shared_lock = as_type(st.keep(lock.build({reinterpret_cast<PyObject *>(st.lock_handle)})));

    // The native part sits in a slot of its own; a state has no members.
    nb::object constructor = make_function(module.ptr(), SharedState_new_def, "SharedState.__new__");
    ClassBuilder state(module.ptr(), "SharedState", kStateDoc);
    state.attr("__slots__", tuple_of({str("__core")}))
        .attr("__new__", steal(PyStaticMethod_New(constructor.ptr())))
        .property("map", SharedState_map_def, nullptr, "The map of the state (SharedMap).")
        .property("lock", SharedState_lock_def, nullptr, "The lock of the state (SharedLock).")
        .property("pid", SharedState_pid_def, nullptr, "The id of the serving process.")
        .def(SharedState_shutdown_def)
        .def(SharedState_is_alive_def)
        .def(SharedState_enter_def)
        .def(SharedState_exit_def)
        .def(SharedState_repr_def)
        .def(SharedState_reduce_def);
    st.shared_state = as_type(st.keep(state.build()));

    st.attach = st.keep(add_function(module, attach_def));
    st.serve = st.keep(add_function(module, serve_def));
}

}  // namespace veltra::pipeline
