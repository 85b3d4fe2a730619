// cpp/modules/pipeline/run_state.cpp: SharedState, SharedMap and SharedLock, the native shared run state as Python sees it.
//
// `SharedState()` makes a state: a segment (segment.hpp) and the process
// that serves it, started from the fork server. Its `map` and `lock` are
// handles of the segment: they cross to other processes as descriptors
// (never by a name that another process could open) and map the same
// memory there. The state lives until `shutdown()`, until the process that
// made it ends or execs, or until its serving process dies; from then on
// every access fails.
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

/// What the classes use, filled once by `add_types`: the module that holds
/// them can be loaded once per process only, so this is its state.
struct Context {
    PyTypeObject *map_type = nullptr;    ///< SharedMap
    PyTypeObject *lock_type = nullptr;   ///< SharedLock
    PyTypeObject *state_type = nullptr;  ///< SharedState
    PyObject *dumps = nullptr;           ///< pickle.dumps: the values without a fast path
    PyObject *loads = nullptr;           ///< pickle.loads
    PyObject *protocol = nullptr;        ///< 5: the pickle protocol of the stored values
    PyObject *dup_fd = nullptr;          ///< multiprocessing.reduction.DupFd: a descriptor that crosses
    PyObject *attach = nullptr;          ///< _attach_shared_state
    PyObject *serve = nullptr;           ///< _serve_shared_state
    PyObject *process = nullptr;         ///< Process of the fork-server context
    PyObject *socket = nullptr;          ///< socket.socket
    PyObject *signal = nullptr;          ///< signal.signal
    PyObject *sigint = nullptr;          ///< signal.SIGINT
    PyObject *ignore = nullptr;          ///< signal.SIG_IGN
    PyObject *ready_wait = nullptr;      ///< 60.0: seconds a new state waits for its serving process
    PyObject *end_wait = nullptr;        ///< 10.0: seconds `shutdown` waits for it to end
};
Context ctx;

const Name n_detach{"detach"}, n_fileno{"fileno"}, n_close{"close"}, n_start{"start"}, n_join{"join"},
    n_kill{"kill"}, n_exitcode{"exitcode"}, n_pid{"pid"}, n_target{"target"}, n_args{"args"}, n_name{"name"},
    n_daemon{"daemon"}, n_keys{"keys"}, n_fileno_kw{"fileno"}, n_SharedState{"SharedState"};

/// The two kinds of handle, as `_attach_shared_state` names them.
enum Kind : int { map_kind = 0, lock_kind = 1 };

// ------------------------------------------------------------------ handles

/// A SharedMap or a SharedLock: a handle of one segment.
struct Handle {
    PyObject_HEAD
    std::shared_ptr<Segment> segment;  ///< shared by the handles of this process
};

Segment &segment_of(PyObject *self) noexcept { return *reinterpret_cast<Handle *>(self)->segment; }

nb::object make_handle(PyTypeObject *type, std::shared_ptr<Segment> segment) {
    PyObject *made = type->tp_alloc(type, 0);
    if (!made) throw_error();
    new (&reinterpret_cast<Handle *>(made)->segment) std::shared_ptr<Segment>(std::move(segment));
    return nb::steal(made);
}

void handle_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    std::destroy_at(&reinterpret_cast<Handle *>(self)->segment);
    type->tp_free(self);
    Py_DECREF(type);
}

/// `__reduce__`: rebuilt by `_attach_shared_state` from a copy of the memory
/// file's descriptor, which a process started from the fork server receives
/// with its other descriptors.
PyObject *handle_reduce(PyObject *self, PyObject *) {
    return guard<PyObject *>(nullptr, [&] {
        nb::object fd = steal(PyLong_FromLong(segment_of(self).fd()));
        nb::object wrapper = call(ctx.dup_fd, fd);
        const int kind = Py_TYPE(self) == ctx.lock_type ? lock_kind : map_kind;
        return Py_BuildValue("O(iO)", ctx.attach, kind, wrapper.ptr());
    });
}

/// `__copy__` and `__deepcopy__`: a copy of a handle is the same handle.
PyObject *handle_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }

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
void encode(PyObject *obj, Encoded &out) {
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
    out.keep = call(ctx.dumps, nb::handle(obj), ctx.protocol);
    out.value = {tag_pickle, {PyBytes_AS_STRING(out.keep.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(out.keep.ptr()))}};
}

[[noreturn]] void damaged() { raise(PyExc_RuntimeError, "the shared run state is damaged"); }

/// The value of stored bytes: a new object, private to the caller.
nb::object decode(uint32_t tag, const char *data, size_t size) {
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
        return call(ctx.loads, view);
    }
    default:
        damaged();
    }
}

nb::object decode(uint32_t tag, const Bytes &bytes) { return decode(tag, bytes.data(), bytes.size()); }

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

// ------------------------------------------------------------- SharedMap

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
        return decode(tag, out).release().ptr();
    });
}

/// Writes one key (its object keeps the bytes of `key` alive).
void write_one(Segment &segment, PyObject *key, PyObject *value) {
    const std::string_view text = key_to_store(key);
    Encoded encoded;
    encode(value, encoded);
    segment.write({segment::Item{text, encoded.value}});
}

int map_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    return guard<int>(-1, [&] {
        Segment &segment = segment_of(self);
        segment.check_alive();
        if (value) {
            write_one(segment, key, value);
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
    const std::vector<segment::Entry> entries = segment_of(self).entries(view != View::keys);
    nb::object list = steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    for (size_t i = 0; i < entries.size(); ++i) {
        const segment::Entry &entry = entries[i];
        nb::object item;
        if (view == View::keys) {
            item = key_object(entry.key);
        } else {
            nb::object value = decode(entry.tag, entry.bytes.data(), entry.bytes.size());
            item = view == View::values ? value : tuple_of({key_object(entry.key), value});
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    return list;
}

PyObject *map_iter(PyObject *self) {
    return guard<PyObject *>(nullptr, [&] { return PyObject_GetIter(listed(self, View::keys).ptr()); });
}

PyObject *map_keys(PyObject *self, PyObject *) {
    return guard<PyObject *>(nullptr, [&] { return listed(self, View::keys).release().ptr(); });
}

PyObject *map_values(PyObject *self, PyObject *) {
    return guard<PyObject *>(nullptr, [&] { return listed(self, View::values).release().ptr(); });
}

PyObject *map_items(PyObject *self, PyObject *) {
    return guard<PyObject *>(nullptr, [&] { return listed(self, View::items).release().ptr(); });
}

PyObject *map_copy(PyObject *self, PyObject *) {
    return guard<PyObject *>(nullptr, [&] {
        const std::vector<segment::Entry> entries = segment_of(self).entries(true);
        nb::object copy = steal(PyDict_New());
        for (const segment::Entry &entry : entries) {
            nb::object value = decode(entry.tag, entry.bytes.data(), entry.bytes.size());
            check(PyDict_SetItem(copy.ptr(), key_object(entry.key).ptr(), value.ptr()));
        }
        return copy.release().ptr();
    });
}

PyObject *map_clear(PyObject *self, PyObject *) {
    return guard<PyObject *>(nullptr, [&] {
        segment_of(self).clear();
        return Py_NewRef(Py_None);
    });
}

/// Checks the positional arguments of get, pop and setdefault: a key and
/// at most one default (the host map's own messages).
bool key_and_default(const char *name, Py_ssize_t nargs) {
    if (nargs == 1 || nargs == 2) return true;
    if (nargs < 1) PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", name, nargs);
    else PyErr_Format(PyExc_TypeError, "%s expected at most 2 arguments, got %zd", name, nargs);
    return false;
}

PyObject *map_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!key_and_default("get", nargs)) return nullptr;
    return guard<PyObject *>(nullptr, [&] {
        Segment &segment = segment_of(self);
        segment.check_alive();
        std::string_view text;
        Bytes out;
        uint32_t tag = 0;
        if (key_to_find(args[0], text) && segment.read(text, out, tag)) return decode(tag, out).release().ptr();
        return Py_NewRef(nargs > 1 ? args[1] : Py_None);
    });
}

PyObject *map_pop(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!key_and_default("pop", nargs)) return nullptr;
    return guard<PyObject *>(nullptr, [&] {
        Segment &segment = segment_of(self);
        segment.check_alive();
        std::string_view text;
        Bytes out;
        uint32_t tag = 0;
        if (key_to_find(args[0], text) && segment.remove(text, &out, &tag)) return decode(tag, out).release().ptr();
        if (nargs > 1) return Py_NewRef(args[1]);
        raise_key_error(args[0]);
    });
}

PyObject *map_setdefault(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!key_and_default("setdefault", nargs)) return nullptr;
    return guard<PyObject *>(nullptr, [&] {
        Segment &segment = segment_of(self);
        segment.check_alive();
        PyObject *fallback = nargs > 1 ? args[1] : Py_None;
        const std::string_view text = key_to_store(args[0]);
        Encoded encoded;
        encode(fallback, encoded);
        Bytes out;
        uint32_t tag = 0;
        if (segment.read_or_write(text, encoded.value, out, tag)) return decode(tag, out).release().ptr();
        return Py_NewRef(fallback);
    });
}

/// One pending write of `update`: the key object keeps its bytes alive.
struct Pending {
    nb::object key;
    Encoded value;
};

void add_pending(std::deque<Pending> &pending, nb::handle key, nb::handle value) {
    Pending &entry = pending.emplace_back();
    entry.key = nb::borrow(key);
    key_to_store(key.ptr());
    encode(value.ptr(), entry.value);
}

/// `update([other], **kwds)`: the entries of a mapping (anything with
/// `keys`) or of an iterable of pairs, then the keywords; written in one
/// hold of the map, so either all are written or none.
PyObject *map_update(PyObject *self, PyObject *args, PyObject *kwds) {
    PyObject *other = nullptr;
    if (!PyArg_UnpackTuple(args, "update", 0, 1, &other)) return nullptr;
    return guard<PyObject *>(nullptr, [&] {
        Segment &segment = segment_of(self);
        segment.check_alive();
        std::deque<Pending> pending;
        if (other) {
            if (PyDict_CheckExact(other)) {
                // A copy of the items: encoding may run code that changes the dict.
                nb::object items = steal(PyDict_Items(other));
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                    PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
                    add_pending(pending, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
                }
            } else if (check(PyObject_HasAttrWithError(other, n_keys))) {
                nb::object keys = steal(PyObject_GetIter(call_method(other, n_keys).ptr()));
                while (PyObject *key = PyIter_Next(keys.ptr())) {
                    nb::object owned = nb::steal(key);
                    add_pending(pending, owned, steal(PyObject_GetItem(other, key)));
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
                    add_pending(pending, PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
                    ++index;
                }
                if (PyErr_Occurred()) throw_error();
            }
        }
        if (kwds) {
            PyObject *key = nullptr, *value = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kwds, &pos, &key, &value)) add_pending(pending, key, value);
        }
        std::vector<segment::Item> items;
        items.reserve(pending.size());
        for (Pending &entry : pending) items.push_back({key_to_store(entry.key.ptr()), entry.value.value});
        if (!items.empty()) segment.write(items);
        return Py_NewRef(Py_None);
    });
}

PyObject *map_repr(PyObject *self) {
    return guard<PyObject *>(nullptr, [&] {
        if (!segment_of(self).alive()) return PyUnicode_FromString("<SharedMap (ended)>");
        nb::object copy = steal(map_copy(self, nullptr));
        return PyUnicode_FromFormat("SharedMap(%R)", copy.ptr());
    });
}

PyMethodDef map_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(map_get)), METH_FASTCALL,
     "get(key, default=None, /)\n--\n\nThe value of key, or default when the map has none."},
    {"keys", map_keys, METH_NOARGS, "The keys, as a list, in the order of their first writes."},
    {"values", map_values, METH_NOARGS, "The values, as a list, in the order of their keys."},
    {"items", map_items, METH_NOARGS, "The (key, value) pairs, as a list, in the order of their keys."},
    {"copy", map_copy, METH_NOARGS, "A dict with every entry, read in one step."},
    {"clear", map_clear, METH_NOARGS, "Removes every entry, in one step."},
    {"pop", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(map_pop)), METH_FASTCALL,
     "pop(key[, default], /)\n--\n\nRemoves key and returns its value, in one step; default (or KeyError) when "
     "the map has none."},
    {"setdefault", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(map_setdefault)), METH_FASTCALL,
     "setdefault(key, default=None, /)\n--\n\nThe value of key; when the map has none, writes default and "
     "returns it, in one step."},
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(map_update)), METH_VARARGS | METH_KEYWORDS,
     "update([other], /, **kwds)\n--\n\nWrites the entries of other (a mapping or pairs) and the keywords, "
     "all in one step."},
    {"__reduce__", handle_reduce, METH_NOARGS, nullptr},
    {"__copy__", handle_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", handle_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char *kMapDoc =
    "The map of a shared run state: text keys (at most 110 bytes of UTF-8) to values of any kind, kept by\n"
    "value. Every process that holds the map sees every completed write; each read, write, removal and\n"
    "clear is one step. Reading a missing key raises KeyError; any access after the state has ended\n"
    "raises ConnectionError.";

PyType_Slot map_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(handle_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(map_repr)},
    {Py_tp_iter, reinterpret_cast<void *>(map_iter)},
    {Py_tp_methods, map_methods},
    {Py_mp_length, reinterpret_cast<void *>(map_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(map_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(map_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void *>(map_contains)},
    {Py_tp_doc, const_cast<char *>(kMapDoc)},
    {0, nullptr},
};

// ------------------------------------------------------------ SharedLock

PyObject *lock_acquire(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *names[] = {"block", "timeout", nullptr};
    int block = 1;
    PyObject *timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|pO:acquire", const_cast<char **>(names), &block, &timeout))
        return nullptr;
    return guard<PyObject *>(nullptr, [&] {
        double wait = -1.0;  // no limit
        if (!block) {
            wait = 0.0;
        } else if (timeout != Py_None) {
            wait = PyFloat_AsDouble(timeout);
            if (wait == -1.0 && PyErr_Occurred()) throw_error();
            if (wait < 0) wait = 0.0;
        }
        switch (segment_of(self).acquire(wait)) {
        case segment::Acquired::yes:
            return Py_NewRef(Py_True);
        case segment::Acquired::timed_out:
            return Py_NewRef(Py_False);
        case segment::Acquired::busy:
            break;
        }
        if (wait == 0.0) return Py_NewRef(Py_False);
        raise(PyExc_RuntimeError, "the lock of the shared run state is held by this thread already");
    });
}

PyObject *lock_release(PyObject *self, PyObject *) {
    if (!segment_of(self).release()) {
        PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *lock_enter(PyObject *self, PyObject *) {
    nb::object none = nb::steal(PyTuple_New(0));
    if (!none.is_valid()) return nullptr;
    return lock_acquire(self, none.ptr(), nullptr);
}

PyObject *lock_exit(PyObject *self, PyObject *) { return lock_release(self, nullptr); }

PyObject *lock_repr(PyObject *self) {
    const long holder = segment_of(self).holder();
    if (!holder) return PyUnicode_FromString("<SharedLock(owner=None)>");
    return PyUnicode_FromFormat("<SharedLock(owner=%ld)>", holder);
}

PyMethodDef lock_methods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(lock_acquire)), METH_VARARGS | METH_KEYWORDS,
     "acquire(block=True, timeout=None)\n--\n\nTakes the lock: True once taken, False when block is false or "
     "the timeout passed first. A lock whose holder died is taken over."},
    {"release", lock_release, METH_NOARGS, "Releases the lock, which the calling thread holds."},
    {"__enter__", lock_enter, METH_NOARGS, nullptr},
    {"__exit__", lock_exit, METH_VARARGS, nullptr},
    {"__reduce__", handle_reduce, METH_NOARGS, nullptr},
    {"__copy__", handle_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", handle_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char *kLockDoc =
    "The lock of a shared run state: one holder at a time among every thread of every process, not\n"
    "re-entrant. A holder that dies (a worker terminated while it holds the lock) leaves it to the next\n"
    "one that asks; waiting for it fails once the state has ended.";

PyType_Slot lock_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(handle_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(lock_repr)},
    {Py_tp_methods, lock_methods},
    {Py_tp_doc, const_cast<char *>(kLockDoc)},
    {0, nullptr},
};

// ----------------------------------------------------------- SharedState

/// A state and its serving process, in the process that made them.
struct StateObject {
    PyObject_HEAD
    PyObject *map;            ///< the SharedMap
    PyObject *lock;           ///< the SharedLock
    PyObject *process;        ///< the serving process (a fork-server Process), or None before it started
    int control;              ///< this end of the serving process's control socket; -1 once closed
    long maker;               ///< the process that made the state, the only one that ends it
    RecursiveMutex *ending;   ///< one end at a time
};

StateObject &state_of(PyObject *self) noexcept { return *reinterpret_cast<StateObject *>(self); }

/// Ends the serving process: a stop byte and the socket's end, then a wait
/// for it (it is killed when it does not end within `end_wait`). In any
/// other process than the maker only that process's copy of the socket is
/// closed. Nothing when it has ended already.
void end_state(PyObject *self) {
    StateObject &state = state_of(self);
    if (!state.ending->lock()) throw_error();
    struct Unlock {
        RecursiveMutex *mutex;
        ~Unlock() { mutex->unlock(); }
    } unlock{state.ending};
    const int control = std::exchange(state.control, -1);
    const bool maker = state.maker == static_cast<long>(getpid());
    if (control >= 0) {
        if (maker) ::send(control, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(control);
    }
    if (!maker || state.process == Py_None) return;
    call_method(state.process, n_join, ctx.end_wait);
    if (get_attr(state.process, n_exitcode).is_none()) {
        call_method(state.process, n_kill);
        call_method(state.process, n_join);
    }
}

/// Waits until the serving process reports that it holds the state: one
/// byte on the control socket. Fails when it ends first or does not report
/// within `ready_wait`.
void wait_until_served(StateObject &state) {
    const double limit = PyFloat_AS_DOUBLE(ctx.ready_wait);
    for (double waited = 0; waited < limit; waited += 0.1) {
        int error = 0;
        const int ready = detached([&] {
            pollfd entry{state.control, POLLIN, 0};
            const int found = ::poll(&entry, 1, 100);
            error = errno;
            return found;
        });
        if (ready > 0) {
            char byte = 0;
            if (::recv(state.control, &byte, 1, MSG_DONTWAIT) == 1) return;
            call_method(state.process, n_join, ctx.end_wait);
            nb::object code = get_attr(state.process, n_exitcode);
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

PyObject *state_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (PyTuple_GET_SIZE(args) || (kwds && PyDict_GET_SIZE(kwds))) {
        PyErr_SetString(PyExc_TypeError, "SharedState() takes no arguments");
        return nullptr;
    }
    return guard<PyObject *>(nullptr, [&] {
        std::shared_ptr<Segment> segment = Segment::create();
        nb::object made = steal(type->tp_alloc(type, 0));
        StateObject &state = state_of(made.ptr());
        state.control = -1;
        state.maker = static_cast<long>(getpid());
        state.ending = new RecursiveMutex();
        state.process = Py_NewRef(Py_None);
        state.map = make_handle(ctx.map_type, segment).release().ptr();
        state.lock = make_handle(ctx.lock_type, segment).release().ptr();

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) raise_from_errno();
        state.control = pair[0];
        // The serving process's end crosses as a socket object, which the
        // fork server passes on as a descriptor; the other end stays here
        // alone, so the state ends when this process ends or execs.
        nb::object theirs = call_kw(ctx.socket, {}, {{n_fileno_kw, steal(PyLong_FromLong(pair[1])).ptr()}});
        nb::object arguments = tuple_of({theirs, nb::handle(state.map)});
        nb::object process = call_kw(ctx.process, {},
                                     {{n_target, ctx.serve}, {n_args, arguments.ptr()},
                                      {n_name, n_SharedState.get()}, {n_daemon, Py_True}});
        Py_SETREF(state.process, Py_NewRef(process.ptr()));
        nb::object failure = failure_of(PyExc_BaseException, [&] {
            call_method(process, n_start);
            call_method(theirs, n_close);
            wait_until_served(state);
        });
        if (failure.is_valid()) {
            call_method(theirs, n_close);
            failure_of(PyExc_Exception, [&] { end_state(made.ptr()); });
            PyErr_SetRaisedException(failure.release().ptr());
            throw_error();
        }
        return made.release().ptr();
    });
}

int state_traverse(PyObject *self, visitproc visit, void *arg) {
    StateObject &state = state_of(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(state.map);
    Py_VISIT(state.lock);
    Py_VISIT(state.process);
    return 0;
}

int state_clear(PyObject *self) {
    StateObject &state = state_of(self);
    Py_CLEAR(state.map);
    Py_CLEAR(state.lock);
    Py_CLEAR(state.process);
    return 0;
}

void state_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    StateObject &state = state_of(self);
    // Closing the last end of the control socket ends the serving process;
    // the fork server collects it.
    if (state.control >= 0) ::close(state.control);
    delete state.ending;
    state_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *state_shutdown(PyObject *self, PyObject *) {
    return guard<PyObject *>(nullptr, [&] {
        end_state(self);
        return Py_NewRef(Py_None);
    });
}

PyObject *state_is_alive(PyObject *self, PyObject *) {
    return PyBool_FromLong(segment_of(state_of(self).map).alive());
}

PyObject *state_enter(PyObject *self, PyObject *) { return Py_NewRef(self); }

PyObject *state_exit(PyObject *self, PyObject *) { return state_shutdown(self, nullptr); }

PyObject *state_pid(PyObject *self, void *) {
    return guard<PyObject *>(nullptr, [&] { return get_attr(state_of(self).process, n_pid).release().ptr(); });
}

PyObject *state_repr(PyObject *self) {
    return guard<PyObject *>(nullptr, [&] {
        nb::object pid = get_attr(state_of(self).process, n_pid);
        const bool alive = segment_of(state_of(self).map).alive();
        return PyUnicode_FromFormat("<SharedState of process %S%s>", pid.ptr(), alive ? "" : " (ended)");
    });
}

PyMethodDef state_methods[] = {
    {"shutdown", state_shutdown, METH_NOARGS,
     "Ends the state: its serving process stops, and every access to its map and lock fails from then on."},
    {"is_alive", state_is_alive, METH_NOARGS, "Whether the state lives: its serving process holds it."},
    {"__enter__", state_enter, METH_NOARGS, nullptr},
    {"__exit__", state_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef state_members[] = {
    {"map", Py_T_OBJECT_EX, offsetof(StateObject, map), Py_READONLY, "The map of the state (SharedMap)."},
    {"lock", Py_T_OBJECT_EX, offsetof(StateObject, lock), Py_READONLY, "The lock of the state (SharedLock)."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef state_getset[] = {
    {"pid", state_pid, nullptr, "The id of the serving process.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char *kStateDoc =
    "SharedState()\n--\n\n"
    "A new shared run state: its map and lock in shared memory and the process that serves it (started from\n"
    "the fork server). The state lives until shutdown(), until the process that made it ends or execs, or\n"
    "until the serving process dies.";

PyType_Slot state_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(state_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(state_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(state_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(state_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(state_repr)},
    {Py_tp_methods, state_methods},
    {Py_tp_members, state_members},
    {Py_tp_getset, state_getset},
    {Py_tp_doc, const_cast<char *>(kStateDoc)},
    {0, nullptr},
};

// ------------------------------------------------------- module functions

nb::object attach(Call &c) {
    auto [kind, handle] = c.args<2>();
    const long which = PyLong_AsLong(kind);
    if (which == -1 && PyErr_Occurred()) throw_error();
    if (which != map_kind && which != lock_kind) raise(PyExc_ValueError, "unknown kind of handle: %ld", which);
    nb::object fd = call_method(handle, n_detach);
    const int descriptor = PyLong_AsInt(fd.ptr());
    if (descriptor == -1 && PyErr_Occurred()) throw_error();
    return make_handle(which == lock_kind ? ctx.lock_type : ctx.map_type, Segment::attach(descriptor));
}

nb::object serve(Call &c) {
    auto [control, map] = c.args<2>();
    if (Py_TYPE(map) != ctx.map_type)
        raise(PyExc_TypeError, "_serve_shared_state() serves a SharedMap, not '%.200s'", Py_TYPE(map)->tp_name);
    Segment &segment = segment_of(map);
    // Ctrl-C reaches every process of the terminal's group; the state lives
    // on until its server ends it.
    call(ctx.signal, ctx.sigint, ctx.ignore);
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

/// Makes one class from `spec`, named after `module` and kept by `state`.
PyTypeObject *make_type(nb::handle module, ModuleState &state, const char *name, PyType_Spec spec) {
    nb::object module_name = steal(PyModule_GetNameObject(module.ptr()));
    const std::string full = std::string(utf8(module_name)) + "." + name;
    spec.name = full.c_str();
    nb::object type = steal(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
    check(PyModule_AddObjectRef(module.ptr(), name, type.ptr()));
    return reinterpret_cast<PyTypeObject *>(state.keep(type));
}

}  // namespace

void add_run_state(nb::handle module, State &state) {
    ctx.dumps = state.keep(import_from("pickle", "dumps"));
    ctx.loads = state.keep(import_from("pickle", "loads"));
    ctx.protocol = state.keep(steal(PyLong_FromLong(5)));
    ctx.dup_fd = state.keep(import_from("multiprocessing.reduction", "DupFd"));
    ctx.process = state.keep(get_attr(process_context(), steal(PyUnicode_FromString("Process")).ptr()));
    ctx.socket = state.keep(import_from("socket", "socket"));
    ctx.signal = state.keep(import_from("signal", "signal"));
    ctx.sigint = state.keep(import_from("signal", "SIGINT"));
    ctx.ignore = state.keep(import_from("signal", "SIG_IGN"));
    ctx.ready_wait = state.keep(steal(PyFloat_FromDouble(60.0)));
    ctx.end_wait = state.keep(steal(PyFloat_FromDouble(10.0)));

    const unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    ctx.map_type = make_type(module, state, "SharedMap",
                             {nullptr, sizeof(Handle), 0, flags | Py_TPFLAGS_MAPPING, map_slots});
    ctx.lock_type = make_type(module, state, "SharedLock", {nullptr, sizeof(Handle), 0, flags, lock_slots});
    ctx.state_type = make_type(module, state, "SharedState",
                               {nullptr, sizeof(StateObject), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, state_slots});
    ctx.attach = state.keep(add_function(module, attach_def));
    ctx.serve = state.keep(add_function(module, serve_def));
}

}  // namespace veltra::pipeline
