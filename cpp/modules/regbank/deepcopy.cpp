// cpp/modules/regbank/deepcopy.cpp: deep copies of registry content, with copy.deepcopy for the rest.
#include "deepcopy.hpp"

namespace veltra::regbank {

namespace {

const Name n_deepcopy_hook{"__deepcopy__"};

/// Values that copy.deepcopy hands back unchanged.
bool is_atomic(PyObject *obj) noexcept {
    PyTypeObject *type = Py_TYPE(obj);
    return obj == Py_None || type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type ||
           type == &PyFloat_Type || type == &PyBytes_Type || type == &PyComplex_Type;
}

nb::object id_of(PyObject *obj) { return steal(PyLong_FromVoidPtr(obj)); }

}  // namespace

DeepCopy::DeepCopy(std::initializer_list<PyTypeObject *> records, PyObject *deepcopy) : deepcopy_(deepcopy) {
    for (PyTypeObject *type : records) {
        nb::object hook = nb::steal(compat::type_lookup(type, n_deepcopy_hook));
        if (!hook.is_valid()) records_.push_back(type);
    }
}

bool DeepCopy::is_record(PyObject *obj) const noexcept {
    for (PyTypeObject *type : records_)
        if (Py_TYPE(obj) == type) return true;
    return false;
}

void DeepCopy::remember(PyObject *original, nb::handle copy) {
    memo_.emplace(original, copy.ptr());
    kept_.push_back(nb::borrow(original));
    kept_.push_back(nb::borrow(copy));
    if (shared_memo_.is_valid()) check(PyDict_SetItem(shared_memo_.ptr(), id_of(original).ptr(), copy.ptr()));
}

nb::object DeepCopy::known(PyObject *original) {
    if (auto found = memo_.find(original); found != memo_.end()) return nb::borrow(found->second);
    if (!shared_memo_.is_valid()) return {};
    // Copies that copy.deepcopy made (and keeps alive) are in its memo only.
    PyObject *copy = nullptr;
    check(PyDict_GetItemRef(shared_memo_.ptr(), id_of(original).ptr(), &copy));
    return nb::steal(copy);
}

nb::object DeepCopy::operator()(PyObject *obj) {
    if (is_atomic(obj)) return nb::borrow(obj);
    if (nb::object copy = known(obj); copy.is_valid()) return copy;
    RecursionGuard depth(" while copying registry content");
    if (PyDict_CheckExact(obj)) return copy_dict(obj);
    if (PyList_CheckExact(obj)) return copy_list(obj);
    if (PyTuple_CheckExact(obj)) return copy_tuple(obj);
    if (is_record(obj)) return copy_record(obj);
    return fallback(obj);
}

nb::object DeepCopy::copy_dict(PyObject *obj) {
    nb::object copy = steal(PyDict_New());
    remember(obj, copy);
    // A private copy of the entries: code run below (copy.deepcopy, the
    // reductions it calls) may change the original.
    nb::object entries = steal(PyDict_Copy(obj));
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(entries.ptr(), &position, &key, &value)) {
        nb::object key_copy = (*this)(key);
        nb::object value_copy = (*this)(value);
        check(PyDict_SetItem(copy.ptr(), key_copy.ptr(), value_copy.ptr()));
    }
    return copy;
}

nb::object DeepCopy::copy_list(PyObject *obj) {
    nb::object copy = steal(PyList_New(0));
    remember(obj, copy);
    // The items as they stand, taken in one hold of the list's lock (a read
    // of one item at a time, without it, races with a thread that changes
    // the list in place), and copied from there.
    nb::object items = steal(PyList_GetSlice(obj, 0, PY_SSIZE_T_MAX));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object item_copy = (*this)(PyList_GET_ITEM(items.ptr(), i));
        check(PyList_Append(copy.ptr(), item_copy.ptr()));
    }
    return copy;
}

nb::object DeepCopy::copy_tuple(PyObject *obj) {
    const Py_ssize_t size = PyTuple_GET_SIZE(obj);
    std::vector<nb::object> items;
    items.reserve(static_cast<size_t>(size));
    bool same = true;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = PyTuple_GET_ITEM(obj, i);
        items.push_back((*this)(item));
        same = same && items.back().ptr() == item;
    }
    // A tuple that contains itself through a container was copied on the way.
    if (nb::object copy = known(obj); copy.is_valid()) return copy;
    if (same) return nb::borrow(obj);
    nb::object copy = steal(PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i)
        PyTuple_SET_ITEM(copy.ptr(), i, items[static_cast<size_t>(i)].release().ptr());
    remember(obj, copy);
    return copy;
}

nb::object DeepCopy::copy_record(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    nb::object no_args = steal(PyTuple_New(0));
    nb::object copy = steal(type->tp_new(type, no_args.ptr(), nullptr));
    remember(obj, copy);
    nb::object members = steal(PyObject_GenericGetDict(obj, nullptr));
    nb::object entries = steal(PyDict_Copy(members.ptr()));
    nb::object target = steal(PyObject_GenericGetDict(copy.ptr(), nullptr));
    Py_ssize_t position = 0;
    PyObject *name, *value;
    while (PyDict_Next(entries.ptr(), &position, &name, &value)) {
        nb::object value_copy = (*this)(value);
        check(PyDict_SetItem(target.ptr(), name, value_copy.ptr()));
    }
    return copy;
}

nb::object DeepCopy::fallback(PyObject *obj) {
    if (!shared_memo_.is_valid()) {
        // copy.deepcopy's memo, filled with the copies made so far.
        shared_memo_ = steal(PyDict_New());
        for (const auto &[original, copy] : memo_)
            check(PyDict_SetItem(shared_memo_.ptr(), id_of(original).ptr(), copy));
    }
    return call(nb::handle(deepcopy_), nb::handle(obj), shared_memo_);
}

}  // namespace veltra::regbank
