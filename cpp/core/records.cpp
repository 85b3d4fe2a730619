// cpp/core/records.cpp: the header members of tasks and instructions.
#include "veltra/records.hpp"

namespace veltra::records {

const Name tid{"tid"}, name{"name"}, user{"user"}, priority{"priority"}, system{"system"}, ctime{"ctime"};

namespace {
const Name empty_text{""};
}

void set_identity(PyObject *self, PyObject *tid_value, PyObject *name_value, PyObject *user_value,
                  PyObject *priority_value) {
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
    for (const Name *key : {&tid, &name, &user, &priority, &system}) {
        nb::object value = get_attr(self, *key);
        check(PyDict_SetItem(map.ptr(), *key, value.ptr()));
    }
    return map;
}

int compare_member(PyObject *self, PyObject *other, PyObject *attr) {
    nb::object mine = get_attr(self, attr);
    nb::object theirs = get_attr(other, attr);
    if (check(PyObject_RichCompareBool(mine.ptr(), theirs.ptr(), Py_LT))) return 1;
    if (check(PyObject_RichCompareBool(mine.ptr(), theirs.ptr(), Py_NE))) return 0;
    return -1;
}

}  // namespace veltra::records
