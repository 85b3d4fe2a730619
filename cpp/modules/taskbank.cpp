// cpp/modules/taskbank.cpp: the module veltra.bases.taskbank.
//
// `OrvelTask`, a submitted task (the header plus the task map), ordered for
// the scheduler's priority queue; and `Task`, a plain record of sixteen
// members with value equality.
#include "veltra/records.hpp"

namespace veltra::taskbank {

namespace {

namespace rec = veltra::records;

// The module keeps no per-module references of its own.
struct State : ModuleState {};

// n_empty is the str stored as the initial ctime and filename of a Task.
const Name n_task{"task"}, n_mutex{"mutex"}, n_status{"status"}, n_meta{"meta"}, n_ckpt{"ckpt"},
    n_size{"size"}, n_step{"step"}, n_filename{"filename"}, n_result{"result"}, n_tracker{"tracker"},
    n_raw{"raw"}, n_post_init{"__post_init__"}, n_clear{"clear"}, n_empty{""};

// ---------------------------------------------------------------- OrvelTask

nb::object OrvelTask_init(Call &c) {
    // The identity members go through rec::set_identity. The task map is stored as passed, and
    // mutex always starts as True.
    auto [self, tid, task, name, user, priority] = c.args<6>();
    rec::set_identity(self, tid, name, user, priority);
    set_attr(self, n_task, task);
    set_attr(self, n_mutex, Py_True);
    return {};
}

nb::object OrvelTask_lt(Call &c) {
    auto [self, other] = c.args<2>();
    // A priority result of 1 returns True and 0 returns False. Any negative result falls through
    // to comparing ctime, where again only 1 returns True.
    int order = rec::compare_member(self, other, rec::priority);
    if (order < 0) order = rec::compare_member(self, other, rec::ctime);
    return flag(order == 1);
}

// tid and task have no defaults and must be an exact int and dict; name, user and priority may be
// left out.
const FunctionDef OrvelTask_init_def{
    "__init__",
    OrvelTask_init,
    {Param("self"), Param("tid", Check::exact_int), Param("task", Check::exact_dict),
     Param("name", Check::exact_str).def(""), Param("user", Check::exact_str).def(""),
     Param("priority", Check::exact_int).def(0)}};

const FunctionDef OrvelTask_lt_def{"__lt__", OrvelTask_lt, {Param("self"), Param("other")}};

// --------------------------------------------------------------------- Task

/// The sixteen members of a Task in their fixed order; the first six are the
/// constructor's arguments.
const rec::Layout Task_layout{&rec::tid,  &rec::name, &rec::user,  &rec::priority, &rec::system, &n_status,
                              &n_task,    &n_meta,    &n_ckpt,     &rec::ctime,    &n_size,      &n_step,
                              &n_filename, &n_result, &n_tracker, &n_raw};
// Only the first kTaskArguments entries (tid, name, user, priority, system, status) are read by
// Task_init, Task_repr and Task_call.
const auto &kTaskMembers = Task_layout.members();
constexpr size_t kTaskArguments = 6;

// After the six given values, every instance gets its own new dicts and list, so two Tasks never
// share a container. __post_init__ is called last, once all sixteen members exist.
nb::object Task_init(Call &c) {
    auto [self, tid, name, user, priority, system, status] = c.args<1 + kTaskArguments>();
    PyObject *given[kTaskArguments] = {tid, name, user, priority, system, status};
    for (size_t i = 0; i < kTaskArguments; ++i) set_attr(self, *kTaskMembers[i], given[i]);
    // One int object serves both size and step.
    nb::object zero = steal(PyLong_FromLong(0));
    set_attr(self, n_task, steal(PyDict_New()));
    set_attr(self, n_meta, steal(PyDict_New()));
    set_attr(self, n_ckpt, steal(PyDict_New()));
    set_attr(self, rec::ctime, n_empty.get());
    set_attr(self, n_size, zero);
    set_attr(self, n_step, zero);
    set_attr(self, n_filename, n_empty.get());
    set_attr(self, n_result, steal(PyList_New(0)));
    set_attr(self, n_tracker, steal(PyDict_New()));
    set_attr(self, n_raw, steal(PyDict_New()));
    call_method(self, n_post_init);
    return {};
}

// Does nothing here; it runs at the end of each Task_init.
nb::object Task_post_init(Call &) { return {}; }

// For different exact types it returns NotImplemented, so Python falls back to the reflected
// comparison or identity. Otherwise it compares all sixteen members in layout order and returns
// False at the first unequal pair.
nb::object Task_eq(Call &c) {
    auto [self, other] = c.args<2>();
    if (Py_TYPE(self) != Py_TYPE(other)) return nb::borrow(Py_NotImplemented);
    for (const Name *member : kTaskMembers) {
        nb::object mine = get_attr(self, *member);
        nb::object theirs = get_attr(other, *member);
        if (!values_equal(mine, theirs)) return flag(false);
    }
    return flag(true);
}

nb::object Task_repr(Call &c) {
    auto [self] = c.args<1>();
    // A positive result means this object is already being represented further up the same call
    // chain; the result is then "..." and Py_ReprLeave is not called.
    int entered = check(Py_ReprEnter(self));
    if (entered) return str("...");
    // The destructor releases the repr guard on every later exit, including when get_attr or
    // formatting throws.
    struct Leave {
        PyObject *self;
        ~Leave() { Py_ReprLeave(self); }
    } leave{self};
    nb::object qualname = steal(PyType_GetQualName(Py_TYPE(self)));
    nb::object values[kTaskArguments];
    for (size_t i = 0; i < kTaskArguments; ++i) values[i] = get_attr(self, *kTaskMembers[i]);
    return steal(PyUnicode_FromFormat("%U(tid=%R, name=%R, user=%R, priority=%R, system=%R, status=%R)",
                                      qualname.ptr(), values[0].ptr(), values[1].ptr(), values[2].ptr(),
                                      values[3].ptr(), values[4].ptr(), values[5].ptr()));
}

// Positional and keyword arguments are accepted and ignored. The result is a new dict keyed by the
// six member names, for example {'tid': 0, 'name': '', …} for a default Task.
nb::object Task_call(Call &c) {
    auto [self] = c.args<1>();
    nb::object map = steal(PyDict_New());
    for (size_t i = 0; i < kTaskArguments; ++i) {
        nb::object value = get_attr(self, *kTaskMembers[i]);
        check(PyDict_SetItem(map.ptr(), *kTaskMembers[i], value.ptr()));
    }
    return map;
}

nb::object Task_clear(Call &c) {
    auto [self] = c.args<1>();
    // meta, result and tracker are emptied in place; task, ckpt, raw and the scalar members keep
    // their values.
    for (const Name *member : {&n_meta, &n_result, &n_tracker}) call_method(get_attr(self, *member), n_clear);
    return {};
}

const FunctionDef Task_init_def{
    "__init__",
    Task_init,
    {Param("self"), Param("tid").def(0), Param("name").def(""), Param("user").def(""), Param("priority").def(0),
     Param("system").def(""), Param("status").def("")}};
const FunctionDef Task_post_init_def{"__post_init__", Task_post_init, {Param("self")}};
const FunctionDef Task_eq_def{"__eq__", Task_eq, {Param("self"), Param("other")}};
const FunctionDef Task_repr_def{"__repr__", Task_repr, {Param("self")}};
const FunctionDef Task_call_def{"__call__", Task_call, {Param("self"), var_args(), var_kwargs()}};
const FunctionDef Task_clear_def{"clear", Task_clear, {Param("self")}};

// The eight members installed on OrvelTask; ctime and system are in this layout but not set by
// OrvelTask_init, which sets the identity members through rec::set_identity.
const rec::Layout OrvelTask_layout{&rec::tid,   &rec::name,  &rec::user, &rec::priority,
                                    &rec::system, &rec::ctime, &n_task,    &n_mutex};
void exec(nb::handle module, State &) {
    nb::object identity = import_from("veltra.bases.objbank", "Identity");
    ClassBuilder orveltask(module.ptr(), "OrvelTask");
    orveltask.def(OrvelTask_init_def).def(OrvelTask_lt_def);
    OrvelTask_layout.install(orveltask);
    // OrvelTask gets Identity as its base, while Task is built with no base passed.
    orveltask.build({identity});

    ClassBuilder task(module.ptr(), "Task");
    task.def(Task_init_def)
        .def(Task_post_init_def)
        .def(Task_eq_def)
        .attr("__hash__", nb::none())
        .def(Task_repr_def)
        .def(Task_call_def)
        .def(Task_clear_def);
    Task_layout.install(task);
    task.build();
}

}  // namespace

}  // namespace veltra::taskbank

VELTRA_MODULE(taskbank, veltra::taskbank::State, veltra::taskbank::exec)
