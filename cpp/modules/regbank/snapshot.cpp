// cpp/modules/regbank/snapshot.cpp: a registry's snapshots and `Snapshot`, the override view with its formulas.
//
// A registry's `snapshot` is its map form ("dict") or a `Snapshot` over a
// frozen copy of it ("registry"). A `Snapshot` answers reads from its cache
// of overrides before its base, writes to the cache (and through to the base
// when asked), and computes overrides from formulas (formula.hpp).
#include "regbank.hpp"

#include "veltra/tree.hpp"

#include "deepcopy.hpp"
#include "formula.hpp"

#include <vector>

namespace veltra::regbank {

// -------------------------------------------------- a registry's snapshots

namespace {

const Name n_registry{"registry"}, n_snapshot_title{"Snapshot"};

/// A deep copy of registry content: attribute trees, cells and task records
/// are copied member by member, other objects by copy.deepcopy.
DeepCopy content_copy(State &st) {
    return DeepCopy({st.object, reinterpret_cast<PyTypeObject *>(st.node), st.attribute, st.task}, st.deepcopy);
}

/// The frozen copy of a registry: a new registry of the same class whose
/// members are deep copies of this one's, made with one memo (so cells that
/// observe one another in the registry do so in the copy, and a value that
/// refers to the registry refers to the copy), except `log`, which is `log`.
/// The copy has a lock of its own and shares the repository handle, which
/// stands for the checkpoint folder's repository.
nb::object frozen_copy(Registry &r, nb::handle log) {
    State &st = r.st;
    PyTypeObject *type = Py_TYPE(r.self);
    nb::object copy = steal(PyBaseObject_Type.tp_new(type, st.no_args, nullptr));
    set_attr(copy, n_lock, steal(lock_make(st.lock_type)));
    DeepCopy deep = content_copy(st);
    deep.remember(r.self, copy);
    nb::object members = steal(PyDict_Copy(tree::members(r.self).ptr()));
    nb::object target = tree::members(copy.ptr());
    bool logged = false;
    Py_ssize_t position = 0;
    PyObject *name, *value;
    while (PyDict_Next(members.ptr(), &position, &name, &value)) {
        const bool is_log = same_text(name, n_log);
        logged = logged || is_log;
        nb::object member = is_log ? nb::borrow(log) : deep(value);
        check(PyDict_SetItem(target.ptr(), name, member.ptr()));
    }
    if (!logged) set_attr(copy, n_log, log);
    return copy;
}

/// The map form of the registry: root node name to the node's map form, in
/// table order, for every root node that has one. A node without one (a task
/// node, a plain value) or whose map form fails is left out with a line on
/// standard output: the reason, the node's name and the node.
nb::object map_form_of_nodes(Registry &r) {
    nb::object map = steal(PyDict_New());
    // A private copy of the table: map forms run code (references, subclass
    // operations) that may change it.
    nb::object nodes = steal(PyDict_Copy(node_table(r.self).ptr()));
    // The forms are copied, each list and map under its own lock: a map form
    // holds the registry's own lists and maps, which the caller's json,
    // pickle or copy would walk while other threads change them in place.
    DeepCopy deep = content_copy(r.st);
    Py_ssize_t position = 0;
    PyObject *name, *node;
    while (PyDict_Next(nodes.ptr(), &position, &name, &node)) {
        nb::object error = failure_of(PyExc_Exception, [&] {
            nb::object form = deep(map_form(node, r.self).ptr());
            check(PyDict_SetItem(map.ptr(), name, form.ptr()));
        });
        if (error.is_valid()) call(nb::handle(r.st.print), error_text(error), nb::handle(name), nb::handle(node));
    }
    return map;
}

}  // namespace

nb::object snapshot(Registry &r, PyObject *stype) {
    const bool frozen = same_text(stype, n_registry);
    if (!frozen && !same_text(stype, n_dict)) raise(PyExc_AssertionError, "wrong snapshot type!");
    if (!frozen) return map_form_of_nodes(r);
    nb::object copy = frozen_copy(r, call(nb::handle(r.st.printer), nb::handle(n_snapshot_title.get())));
    report(copy.ptr(), n_warning, str("frozen snapshot created!"));
    return call(nb::handle(r.st.snapshot), copy);
}

nb::object deep_copy(Registry &r, PyObject *memo) {
    // The copy keeps the registry's logger: a logger names a part of the
    // server, and is no part of the registry's content.
    nb::object copy = frozen_copy(r, get_attr(r.self, n_log));
    if (PyDict_Check(memo)) {
        nb::object key = steal(PyLong_FromVoidPtr(r.self));
        check(PyDict_SetItem(memo, key.ptr(), copy.ptr()));
    }
    return copy;
}

// ---------------------------------------------------------------- Snapshot
//
// An override view over one registry, its base. Its members live in the
// instance `__dict__`: the public `cache` (path -> override value, in the
// order each path was first written) and the private `__base`. Reads answer
// from the cache first, then from the base, with the overrides below a path
// written into a deep copy of a map answer, so that a read never changes the
// base; writes go to the cache and, when asked, through to the base.
//
// A snapshot has no lock: each single read or write of its cache is atomic
// (it is a dict), every call into the base runs under the base's own lock,
// and a snapshot serves one caller at a time. Its operations reach one
// another through the object (`self.query`, `self.__parse`, ...), so a
// subclass may replace any of them.

namespace {

const Name n_cache{"cache"}, n_base{"_Snapshot__base"}, n_private_parse{"_Snapshot__parse"},
    n_private_merge{"_Snapshot__merge"}, n_query{"query"}, n_parse{"parse"}, n_setlink{"setlink"},
    n_getlink{"getlink"}, n_declare{"declare"}, n_variable{"variable"};

/// Whether `obj` is a registry.
bool is_registry(State &st, PyObject *obj) {
    return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(st.registry));
}

/// The expression text of a cut formula and the target path it names: the
/// first non-empty field name is the target; every later chunk contributes
/// its literal text and, for a named field, the text form of the value that
/// the snapshot answers for that path (a field with a format spec stands
/// as written). Once the text is longer than the evaluator admits, no further
/// operand is read.
nb::object expression_of(PyObject *self, const std::vector<formula::Chunk> &chunks, nb::object &target) {
    nb::object pieces = steal(PyList_New(0));
    Py_ssize_t length = 0;
    for (const formula::Chunk &chunk : chunks) {
        const bool named = PyUnicode_Check(chunk.field.ptr()) && PyUnicode_GET_LENGTH(chunk.field.ptr()) > 0;
        if (!target.is_valid()) {
            if (named) target = chunk.field;
            continue;
        }
        if (length > formula::kMaxExpressionLength) break;
        if (PyUnicode_GET_LENGTH(chunk.literal.ptr()) > 0) {
            check(PyList_Append(pieces.ptr(), chunk.literal.ptr()));
            length += PyUnicode_GET_LENGTH(chunk.literal.ptr());
        }
        if (!named) continue;
        nb::object piece;
        if (PyUnicode_GET_LENGTH(chunk.spec.ptr()) > 0) {
            piece = format("{%U:%U}", chunk.field.ptr(), chunk.spec.ptr());
        } else {
            nb::object value = call_method(nb::handle(self), n_query, chunk.field);
            piece = steal(PyObject_Str(value.ptr()));
        }
        check(PyList_Append(pieces.ptr(), piece.ptr()));
        length += PyUnicode_GET_LENGTH(piece.ptr());
    }
    return steal(PyUnicode_Join(n_empty, pieces.ptr()));
}

}  // namespace

namespace Snapshot {

nb::object base_of(PyObject *self) { return get_attr(self, n_base); }

void init(State &st, PyObject *self, PyObject *base) {
    set_attr(self, n_cache, steal(PyDict_New()));
    nb::object chosen = nb::borrow(base);
    if (!is_registry(st, base) && PyDict_Check(base)) {
        // A map becomes an unbound registry built from it; the registry's
        // constructor refuses a derived map type.
        chosen = call_kw(st.registry, {}, {{n_registry, base}});
    }
    set_attr(self, n_base, chosen);
}

nb::object variable(PyObject *self) { return get_attr(base_of(self), n_variable); }

nb::object query(State &st, PyObject *self, PyObject *path_given, PyObject *base) {
    nb::object path = call_method(nb::handle(self), n_private_parse, nb::handle(path_given));
    nb::object cache = get_attr(self, n_cache);
    PyObject *cached = nullptr;
    if (check(PyMapping_GetOptionalItem(cache.ptr(), path.ptr(), &cached))) return nb::steal(cached);
    nb::object source = base_of(self);
    nb::object answer = is_registry(st, source.ptr()) ? call_method(source, n_query, path)
                                                      : call(nb::handle(st.query_dict), path, source);
    if (truth(base) || !PyDict_Check(answer.ptr())) return answer;
    DeepCopy deep = content_copy(st);
    nb::object copy = deep(answer.ptr());
    return call_method(nb::handle(self), n_private_merge, path, copy);
}

nb::object merge(State &st, PyObject *self, PyObject *root, PyObject *value) {
    nb::object cache = get_attr(self, n_cache);
    // The entries as they are now, in cache order: the writes below run code.
    nb::object entries = steal(PyMapping_Items(cache.ptr()));
    const Py_ssize_t root_length = PyUnicode_GET_LENGTH(root);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        PyObject *entry = PyList_GET_ITEM(entries.ptr(), i);
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2)
            raise(PyExc_TypeError, "the items of the cache must be pairs of path and value");
        PyObject *path = PyTuple_GET_ITEM(entry, 0), *override = PyTuple_GET_ITEM(entry, 1);
        if (!PyUnicode_Check(path)) continue;
        nb::object relative;
        if (root_length == 0) {
            relative = nb::borrow(path);
        } else {
            // Below `root` at a component boundary: root + "." + the relative path.
            const Py_ssize_t length = PyUnicode_GET_LENGTH(path);
            if (length <= root_length || PyUnicode_READ_CHAR(path, root_length) != '.') continue;
            Py_ssize_t begins = PyUnicode_Tailmatch(path, root, 0, root_length, -1);
            if (begins < 0) throw_error();
            if (!begins) continue;
            relative = substring(path, root_length + 1, length);
        }
        call(nb::handle(st.update_dict), nb::handle(value), relative, nb::handle(override));
    }
    return nb::borrow(value);
}

nb::object parse(State &st, PyObject *self, PyObject *path) {
    nb::object base = base_of(self);
    if (is_registry(st, base.ptr())) return call_method(base, n_parse, nb::handle(path));
    return nb::borrow(path);
}

void update(State &st, PyObject *self, PyObject *path_given, PyObject *value, PyObject *base) {
    nb::object path = call_method(nb::handle(self), n_private_parse, nb::handle(path_given));
    nb::object cache = get_attr(self, n_cache);
    check(PyObject_SetItem(cache.ptr(), path.ptr(), value));
    if (truth(base)) {
        nb::object source = base_of(self);
        if (is_registry(st, source.ptr())) call_method(source, n_update, path, nb::handle(value));
    }
}

nb::object setlink(PyObject *self, PyObject *path, PyObject *value) {
    return call_method(base_of(self), n_setlink, nb::handle(path), nb::handle(value));
}

nb::object getlink(PyObject *self, PyObject *path) {
    return call_method(base_of(self), n_getlink, nb::handle(path));
}

void declare(PyObject *self, PyObject *regex) {
    call_method(base_of(self), n_declare, nb::handle(regex));
}

nb::object todict(State &st, PyObject *self) {
    nb::object base = base_of(self);
    if (is_registry(st, base.ptr())) return call_method(base, n_snapshot, n_dict.get());
    return base;
}

nb::object evaluate(PyObject *self, PyObject *given) {
    nb::object prepared = formula::prepare(given);
    std::vector<formula::Chunk> chunks = formula::cut(prepared.ptr());
    nb::object target;
    nb::object expression = expression_of(self, chunks, target);
    nb::object answer;
    nb::object error = failure_of(PyExc_Exception, [&] {
        nb::object value = formula::calculate(expression.ptr());
        call_method(nb::handle(self), n_update, target, value);
        // The value as the cache holds it, under the path that `update` wrote
        // (the target, unless the declared patterns redirect it).
        nb::object path = call_method(nb::handle(self), n_private_parse, target);
        nb::object cache = get_attr(self, n_cache);
        nb::object stored = steal(PyObject_GetItem(cache.ptr(), path.ptr()));
        answer = steal(PyTuple_Pack(2, target.ptr(), stored.ptr()));
    });
    if (!error.is_valid()) return answer;
    nb::object failure = call(nb::handle(PyExc_Exception), format("Failed to execute %U: %U", given, error_text(error).ptr()));
    PyException_SetContext(failure.ptr(), error.release().ptr());
    PyErr_SetRaisedException(failure.release().ptr());
    throw_error();
}

}  // namespace Snapshot

}  // namespace veltra::regbank
