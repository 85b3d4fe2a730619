// cpp/modules/regbank/storable.cpp: what a registry takes: values that its checkpoint files hold.
//
// A registry is saved into two files (checkpoint.cpp): the ".ckpt" file with
// its node table as objects, and the ".json" file with the map form of its
// nodes as UTF-8 JSON text. A value that either cannot hold would make every
// later checkpoint of the registry fail, so every write checks what it is
// about to put in before it changes anything (`check_storable`): the value
// alone, at the depth where it goes, never the registry around it, so that a
// write costs what its value costs.
//
// What the ".ckpt" file holds is its codec's to say (ckpt::check_value, which also
// refuses the texts and ints that a text file cannot hold: a reference may
// bring any value of the registry into the map form). The map form adds its
// own rules, checked here: it writes a value as a tree, so no container and
// no attribute tree may hold itself, however deep, and it holds values, not
// task records. Attribute trees and cells that stand inside lists, tuples or
// maps (a list of maps written into a node becomes a list of trees) reach the
// ".json" file as their map form and their values (`file_form`).
#include "regbank.hpp"

#include "veltra/tree.hpp"

#include <unordered_set>
#include <vector>

namespace veltra::regbank {

namespace {

/// The depth below which a tree's text stays within kJsonFactor times its
/// bytes in the ".ckpt" file (check_storable).
constexpr int kIndentFree = 200;

const Name n_cell_data{"_data"}, n_data{"data"}, n_todict_name{"todict"};

/// Strong references to the items of a container, taken under its lock, so
/// that a thread that changes the container meanwhile frees none of them.
class Items {
  public:
    /// The values of a dict, or the items of a list or tuple.
    explicit Items(PyObject *container) {
        if (PyTuple_Check(container)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(container); ++i)
                items_.push_back(Py_NewRef(PyTuple_GET_ITEM(container, i)));
            return;
        }
        CriticalSection section(container);
        if (PyList_Check(container)) {
            items_.reserve(static_cast<size_t>(PyList_GET_SIZE(container)));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i)
                items_.push_back(Py_NewRef(PyList_GET_ITEM(container, i)));
            return;
        }
        items_.reserve(static_cast<size_t>(PyDict_GET_SIZE(container)));
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(container, &position, &key, &value)) items_.push_back(Py_NewRef(value));
    }
    ~Items() {
        for (PyObject *item : items_) Py_DECREF(item);
    }
    Items(const Items &) = delete;
    Items &operator=(const Items &) = delete;

    const std::vector<PyObject *> &all() const noexcept { return items_; }

  private:
    std::vector<PyObject *> items_;
};

/// The value of a cell, read from its member table: the map form writes a
/// cell as its value. Invalid when it has none.
nb::object cell_data(PyObject *cell) {
    nb::object table = tree::members(cell);
    PyObject *found = nullptr;
    check(PyDict_GetItemRef(table.ptr(), n_cell_data, &found));
    return nb::steal(found);
}

/// Goes through a value as the map form writes it: maps, lists and tuples
/// by their items, attribute trees by their members, cells as their values.
/// The value has passed ckpt::check_value, so it holds only the codec's types.
class MapFormCheck {
  public:
    explicit MapFormCheck(State &st) : st_(st) {}

    /// `value` at nesting depth `depth`: its containers are at `depth` + 1.
    void value(PyObject *v, int depth) {
        if (++values_ > ckpt::kMaxValues)
            raise(PyExc_ValueError, "cannot checkpoint more than %u values (the map form counts a value each time "
                                    "it meets it)", ckpt::kMaxValues);
        if (PyObject_TypeCheck(v, st_.attribute)) {
            // A level of its own, as in the ".ckpt" file: a cell that holds
            // itself is met again inside itself.
            enter(v, depth + 1);
            if (nb::object data = cell_data(v); data.is_valid()) value(data.ptr(), depth + 1);
            path_.pop_back();
            return;
        }
        if (PyObject_TypeCheck(v, st_.task))
            raise(PyExc_TypeError, "cannot checkpoint a task record inside a node: the map form of the nodes "
                                   "holds values, and task records only stand as task nodes");
        const bool tree = PyObject_TypeCheck(v, st_.object);
        if (!tree && !PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) return;
        enter(v, depth + 1);
        if (tree) {
            nb::object members = tree::members(v);
            inside(members.ptr(), depth + 1);
        } else {
            inside(v, depth + 1);
        }
        path_.pop_back();
    }

    /// The members of a task node's record, each a value at `depth`.
    void members(PyObject *record, int depth) {
        nb::object table = tree::members(record);
        inside(table.ptr(), depth);
    }

  private:
    void inside(PyObject *container, int depth) {
        Items items(container);
        for (PyObject *item : items.all()) value(item, depth);
    }

    /// Counts one more level around `container`; a container met again
    /// inside itself has no map form.
    void enter(PyObject *container, int depth) {
        if (depth > ckpt::kMaxDepth) {
            for (PyObject *outer : path_)
                if (outer == container)
                    raise(PyExc_ValueError, "cannot checkpoint a value that contains itself: its map form would "
                                            "never end");
            raise(PyExc_ValueError, "cannot checkpoint values nested deeper than %d levels", ckpt::kMaxDepth);
        }
        if ((depth & 7) == 0 && stack_nearly_exhausted())
            raise(PyExc_RecursionError, "maximum recursion depth exceeded while checking a value to checkpoint");
        path_.push_back(container);
    }

    State &st_;
    std::vector<PyObject *> path_;  ///< the containers around the value being checked, outermost first
    uint32_t values_ = 0;           ///< values met
};

/// The form of a map form's values that the ".json" file holds: a private
/// copy in which every attribute tree stands as its map form and every cell
/// as its value, also inside lists, tuples and maps. No container of the
/// registry reaches the encoder, which walks what it is given without the
/// containers' locks: a thread that changes a list meanwhile would free
/// items under its feet. Each container is copied once, under its own lock
/// (PyDict_Copy and PyList_GetSlice take it), and its copy is then changed
/// in place where an item changes; a tuple, which nobody changes, is taken
/// as it is when every item is plain. The maps that the trees' own `todict`
/// makes are new and nobody else's: they are used as they are.
class FileForm {
  public:
    FileForm(State &st, PyObject *registry)
        : st_(st), registry_(registry),
          own_todict_(nb::steal(compat::type_lookup(st.object, n_todict_name))) {}

    nb::object value(PyObject *v) {
        if (plain(v)) return nb::borrow(v);
        RecursionGuard depth(" while making the checkpoint's map form");
        if (PyObject_TypeCheck(v, st_.object)) {
            nb::object made = map_form(v, registry_);
            return inside(made.ptr(), v, fresh_map(v) && PyDict_CheckExact(made.ptr()));
        }
        if (PyObject_TypeCheck(v, st_.attribute)) return value(get_attr(v, n_data).ptr());
        return inside(v, v, false);
    }

  private:
    /// The file form of the container `v`, which stands for `original` (the
    /// tree whose map form it is, or `v` itself); `owned` when `v` is a map
    /// that nobody else holds.
    nb::object inside(PyObject *v, PyObject *original, bool owned) {
        if (!PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) return value(v);
        // A container met again inside itself has no map form.
        for (PyObject *outer : path_)
            if (outer == original)
                raise(PyExc_ValueError, "cannot checkpoint a value that contains itself: its map form would never end");
        if (PyTuple_Check(v)) {
            const Py_ssize_t size = PyTuple_GET_SIZE(v);
            bool all_plain = true;
            for (Py_ssize_t i = 0; all_plain && i < size; ++i) all_plain = plain(PyTuple_GET_ITEM(v, i));
            if (all_plain) return nb::borrow(v);
            nb::object copy = steal(PyList_New(size));
            for (Py_ssize_t i = 0; i < size; ++i) PyList_SET_ITEM(copy.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(v, i)));
            return items_of(copy, original);
        }
        if (PyDict_Check(v)) {
            nb::object copy = owned ? nb::borrow(v) : steal(PyDict_Copy(v));
            return items_of(copy, original);
        }
        return items_of(steal(PyList_GetSlice(v, 0, PY_SSIZE_T_MAX)), original);
    }

    /// Replaces, in the private copy `copy` (a dict or a list), every item
    /// that is no plain value by its file form.
    nb::object items_of(nb::object copy, PyObject *original) {
        path_.push_back(original);
        if (PyDict_Check(copy.ptr())) {
            std::vector<std::pair<nb::object, nb::object>> changed;
            Py_ssize_t position = 0;
            PyObject *key, *item;
            while (PyDict_Next(copy.ptr(), &position, &key, &item))
                if (!plain(item)) changed.emplace_back(nb::borrow(key), nb::borrow(item));
            for (auto &[key_held, item_held] : changed) {
                nb::object made = value(item_held.ptr());
                check(PyDict_SetItem(copy.ptr(), key_held.ptr(), made.ptr()));
            }
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.ptr()); ++i) {
                PyObject *item = PyList_GET_ITEM(copy.ptr(), i);
                if (plain(item)) continue;
                nb::object made = value(nb::borrow(item).ptr());
                check(PyList_SetItem(copy.ptr(), i, made.release().ptr()));
            }
        }
        path_.pop_back();
        return copy;
    }

    /// Whether the map form of the tree `v` is a new map of its own: its
    /// class keeps the trees' own `todict`.
    bool fresh_map(PyObject *v) const {
        nb::object todict = nb::steal(compat::type_lookup(Py_TYPE(v), n_todict_name));
        return todict.is_valid() && todict.ptr() == own_todict_.ptr();
    }

    /// Whether the file holds `v` as it is: it is no tree, no cell and no
    /// container that could hold one.
    bool plain(PyObject *v) const noexcept {
        if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || v == Py_None ||
            PyBool_Check(v))
            return true;
        return !PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v) && !PyObject_TypeCheck(v, st_.object) &&
               !PyObject_TypeCheck(v, st_.attribute);
    }

    State &st_;
    PyObject *registry_;            ///< resolves the references of the trees' map forms
    nb::object own_todict_;         ///< OrvelObject.todict, which makes a new map
    std::vector<PyObject *> path_;  ///< the containers around the value being made, outermost first
};

/// The bytes in a ".json" file of a text (quotes included; escapes aside).
double text_size(PyObject *text) {
    Py_ssize_t size = 0;
    if (!PyUnicode_AsUTF8AndSize(text, &size)) {
        PyErr_Clear();
        size = PyUnicode_GET_LENGTH(text);
    }
    return static_cast<double>(size) + 2;
}

/// The bytes of a plain value's JSON text.
double plain_size(PyObject *v) {
    if (PyUnicode_Check(v)) return text_size(v);
    if (v == Py_None || v == Py_True) return 4;
    if (v == Py_False) return 5;
    if (PyLong_Check(v)) {
        int overflow = 0;
        const long long small = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow && !(small == -1 && PyErr_Occurred())) return static_cast<double>(std::to_string(small).size());
        PyErr_Clear();
        // A large int: the checks before refused one with more digits than
        // the host writes.
        PyObject *text = PyObject_Str(v);
        if (!text) {
            PyErr_Clear();
            return 20;
        }
        const double size = static_cast<double>(PyUnicode_GET_LENGTH(text));
        Py_DECREF(text);
        return size;
    }
    return 24;
}

}  // namespace

JsonSize JsonEstimate::value(PyObject *v, bool resolved) {
    if (PyUnicode_Check(v)) {
        if (resolved && reference_ && begins_with(v, '&')) return reference_(v);
        return {text_size(v), 0};
    }
    const bool tree = PyObject_TypeCheck(v, st_.object), cell = PyObject_TypeCheck(v, st_.attribute);
    if (!tree && !cell && !PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) return {plain_size(v), 0};
    if (met_ && (tree || cell)) ++(*met_)[v];
    if (auto found = known_.find(v); found != known_.end()) {
        if (found->second.per_level < 0)
            raise(PyExc_ValueError, "cannot checkpoint a value that contains itself: its map form would never end");
        return found->second;
    }
    kept_.push_back(nb::borrow(v));
    known_[v] = {0, -1};  // under way
    if ((known_.size() & 63) == 0 && stack_nearly_exhausted())
        raise(PyExc_RecursionError, "maximum recursion depth exceeded while sizing a map form");
    JsonSize made;
    if (cell) {
        nb::object data = cell_data(v);
        made = data.is_valid() ? value(data.ptr(), false) : JsonSize{4, 0};
    } else {
        // A container, or a tree's member table, copied under its lock.
        const bool map = tree || PyDict_Check(v);
        nb::object copy = tree ? steal(PyDict_Copy(tree::members(v).ptr()))
                               : map ? steal(PyDict_Copy(v)) : steal(PySequence_List(v));
        if (tree && v == parent_) check(PyDict_SetItem(copy.ptr(), name_, with_));
        std::vector<std::pair<PyObject *, PyObject *>> items;
        if (map) {
            Py_ssize_t position = 0;
            PyObject *key, *item;
            while (PyDict_Next(copy.ptr(), &position, &key, &item)) items.emplace_back(key, item);
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.ptr()); ++i)
                items.emplace_back(nullptr, PyList_GET_ITEM(copy.ptr(), i));
        }
        // "[" or "{", then per item a line break, its indent one level
        // deeper, its key, the item and a comma, then a line break, the
        // indent of this level and "]" or "}".
        made = {2, 0};
        if (!items.empty()) {
            made.fixed += 1;
            made.per_level += 4;
        }
        for (auto &[key, item] : items) {
            JsonSize inner = value(item, tree);
            made.fixed += 2 + 4 + inner.fixed + inner.per_level + (key ? plain_size(key) + 2 : 0);
            made.per_level += 4 + inner.per_level;
        }
    }
    known_[v] = made;
    return made;
}


void check_text_size(State &st, PyObject *value, int depth, size_t bytes) {
    if (PyObject_TypeCheck(value, st.task)) return;  // a task record has no map form
    if (!PyObject_TypeCheck(value, st.object) && !PyObject_TypeCheck(value, st.attribute) && !PyDict_Check(value) &&
        !PyList_Check(value) && !PyTuple_Check(value))
        return;
    const double text = JsonEstimate(st).value(value, false).at(depth);
    if (text <= kJsonFloor) return;
    const double held = static_cast<double>(bytes);
    if (text > kJsonFactor * held)
        raise(PyExc_ValueError, "cannot checkpoint a value whose map form takes about %llu bytes of the \".json\" "
                                "file there, more than %d times its %llu bytes in the \".ckpt\" file",
              static_cast<unsigned long long>(text), static_cast<int>(kJsonFactor),
              static_cast<unsigned long long>(held));
}

void check_storable(State &st, PyObject *value, int depth) {
    nb::object refused = failure_of(PyExc_Exception, [&] {
        // A tree without task records has a map form once the codec takes
        // it: it holds no container twice, so none inside itself, and is as
        // deep and as large in its map form as in the codec's count.
        ckpt::Checked checked;
        const bool tree = ckpt::check_value(st.types, value, depth, &checked);
        if (!tree) {
            MapFormCheck map_form(st);
            // A task record stands as a task node (or a plain root value), whose
            // members a reference may still bring into the map form.
            if (depth == 1 && PyObject_TypeCheck(value, st.task)) map_form.members(value, depth);
            else map_form.value(value, depth);
        }
        // A tree no deeper than kIndentFree levels writes each of its values
        // in fewer bytes of text (its indent, at most 4 per level, and its
        // JSON form) than kJsonFactor times its bytes in the ".ckpt" file:
        // only deeper values and objects held twice are sized.
        if (!tree || checked.deepest >= kIndentFree) check_text_size(st, value, depth, checked.bytes);
    });
    if (!refused.is_valid()) return;
    PyErr_SetObject(st.unstorable, error_text(refused).ptr());
    throw_error();
}

void check_written(Registry &r, PyObject *value, int depth) {
    if (r.held.raw()->bound.load(std::memory_order_relaxed)) check_storable(r.st, value, depth);
}

nb::object file_form(State &st, PyObject *map, PyObject *registry) { return FileForm(st, registry).value(map); }

namespace {

/// Looks for a reference text that a map form resolves (a member of a tree)
/// in a value that no other thread can reach yet (a node table just read
/// from its file): it walks the containers themselves, without their locks
/// and without copies, each object that more than one holds once.
class ReferenceScan {
  public:
    explicit ReferenceScan(State &st) : st_(st) {}

    bool value(PyObject *v, bool member) {
        if (PyUnicode_Check(v)) return member && begins_with(v, '&');
        const bool tree = PyObject_TypeCheck(v, st_.object), cell = PyObject_TypeCheck(v, st_.attribute);
        if (!tree && !cell && !PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) return false;
        if (Py_REFCNT(v) > 1 && !seen_.insert(v).second) return false;
        if ((++met_ & 63) == 0 && stack_nearly_exhausted())
            raise(PyExc_RecursionError, "maximum recursion depth exceeded while looking for references");
        if (cell) {
            nb::object data = cell_data(v);
            return data.is_valid() && value(data.ptr(), false);
        }
        if (tree || PyDict_Check(v)) {
            nb::object table = tree ? tree::members(v) : nb::borrow(v);
            Py_ssize_t position = 0;
            PyObject *key, *item;
            while (PyDict_Next(table.ptr(), &position, &key, &item))
                if (value(item, tree)) return true;
            return false;
        }
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
        for (Py_ssize_t i = 0; i < size; ++i)
            if (value(PySequence_Fast_ITEMS(v)[i], false)) return true;
        return false;
    }

  private:
    State &st_;
    std::unordered_set<PyObject *> seen_;
    size_t met_ = 0;
};

}  // namespace

bool holds_references(State &st, PyObject *table) {
    ReferenceScan scan(st);
    Py_ssize_t position = 0;
    PyObject *name, *node;
    while (PyDict_Next(table, &position, &name, &node))
        if (PyObject_TypeCheck(node, st.object) && scan.value(node, false)) return true;
    return false;
}

nb::object file_form_of_nodes(State &st, PyObject *registry) {
    nb::object map = steal(PyDict_New());
    // A private copy of the table: map forms run code (references, subclass
    // operations) that may change it.
    nb::object nodes = steal(PyDict_Copy(node_table(registry).ptr()));
    Py_ssize_t position = 0;
    PyObject *name, *node;
    while (PyDict_Next(nodes.ptr(), &position, &name, &node)) {
        nb::object todict = nb::steal(compat::type_lookup(Py_TYPE(node), n_todict_name));
        if (!todict.is_valid()) {
            // A task node or a plain value has no map form: the ".ckpt"
            // file alone holds it, as the map form leaves it out.
            nb::object reason = format("'%s' object has no map form", Py_TYPE(node)->tp_name);
            call(nb::handle(st.print), reason, nb::handle(name), nb::handle(node));
            continue;
        }
        nb::object form;
        nb::object error = failure_of(PyExc_Exception, [&] { form = FileForm(st, registry).value(node); });
        if (error.is_valid()) {
            // The file would lose the whole root, and the history with it.
            nb::object text = error_text(error);
            PyErr_SetObject(PyExc_ValueError,
                            format("the map form of the root node %R failed: %U", name, text.ptr()).ptr());
            nb::object raised = nb::steal(PyErr_GetRaisedException());
            PyException_SetCause(raised.ptr(), error.release().ptr());
            PyErr_SetRaisedException(raised.release().ptr());
            throw_error();
        }
        check(PyDict_SetItem(map.ptr(), name, form.ptr()));
    }
    return map;
}

}  // namespace veltra::regbank
