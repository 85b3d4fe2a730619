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

#include <vector>

namespace veltra::regbank {

namespace {

const Name n_cell_data{"_data"}, n_data{"data"};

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

/// The form of a map form's values that the ".json" file holds: the value
/// itself, or a copy in which every attribute tree stands as its map form and
/// every cell as its value, for the trees and cells inside lists, tuples and
/// maps. A copy is made only where an item changes; the live containers of
/// the registry stay as they are.
class FileForm {
  public:
    FileForm(State &st, PyObject *registry) : st_(st), registry_(registry) {}

    nb::object value(PyObject *v) {
        if (plain(v)) return nb::borrow(v);
        RecursionGuard depth(" while making the checkpoint's map form");
        if (PyObject_TypeCheck(v, st_.object)) return value(map_form(v, registry_).ptr());
        if (PyObject_TypeCheck(v, st_.attribute)) return value(get_attr(v, n_data).ptr());
        // A container met again inside itself is left as it is: `dumps`
        // names the failure.
        for (PyObject *outer : path_)
            if (outer == v) return nb::borrow(v);
        const bool dict = PyDict_Check(v);
        std::vector<nb::object> keys, items;
        {
            // Most containers hold only plain values: they are looked at
            // under their lock and taken as they are.
            CriticalSection section(v);
            if (dict) {
                Py_ssize_t position = 0;
                PyObject *key, *item;
                bool all_plain = true;
                while (all_plain && PyDict_Next(v, &position, &key, &item)) all_plain = plain(item);
                if (all_plain) return nb::borrow(v);
                position = 0;
                while (PyDict_Next(v, &position, &key, &item)) {
                    keys.push_back(nb::borrow(key));
                    items.push_back(nb::borrow(item));
                }
            } else {
                const Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
                PyObject **all = PySequence_Fast_ITEMS(v);
                bool all_plain = true;
                for (Py_ssize_t i = 0; all_plain && i < size; ++i) all_plain = plain(all[i]);
                if (all_plain) return nb::borrow(v);
                for (Py_ssize_t i = 0; i < size; ++i) items.push_back(nb::borrow(all[i]));
            }
        }
        path_.push_back(v);
        bool changed = false;
        for (nb::object &item : items) {
            nb::object made = value(item.ptr());
            changed = changed || made.ptr() != item.ptr();
            item = std::move(made);
        }
        path_.pop_back();
        if (!changed) return nb::borrow(v);
        if (dict) {
            nb::object copy = steal(PyDict_New());
            for (size_t i = 0; i < items.size(); ++i) check(PyDict_SetItem(copy.ptr(), keys[i].ptr(), items[i].ptr()));
            return copy;
        }
        nb::object copy = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (size_t i = 0; i < items.size(); ++i)
            PyList_SET_ITEM(copy.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
        return copy;
    }

  private:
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
    std::vector<PyObject *> path_;  ///< the containers around the value being made, outermost first
};

}  // namespace

void check_storable(State &st, PyObject *value, int depth) {
    nb::object refused = failure_of(PyExc_Exception, [&] {
        // A tree without task records has a map form once the codec takes
        // it: it holds no container twice, so none inside itself, and is as
        // deep and as large in its map form as in the codec's count.
        if (ckpt::check_value(st.types, value, depth)) return;
        MapFormCheck map_form(st);
        // A task record stands as a task node (or a plain root value), whose
        // members a reference may still bring into the map form.
        if (depth == 1 && PyObject_TypeCheck(value, st.task)) map_form.members(value, depth);
        else map_form.value(value, depth);
    });
    if (!refused.is_valid()) return;
    PyErr_SetObject(st.unstorable, error_text(refused).ptr());
    throw_error();
}

void check_written(Registry &r, PyObject *value, int depth) {
    if (r.held.raw()->bound.load(std::memory_order_relaxed)) check_storable(r.st, value, depth);
}

nb::object file_form(State &st, PyObject *map, PyObject *registry) { return FileForm(st, registry).value(map); }

}  // namespace veltra::regbank
