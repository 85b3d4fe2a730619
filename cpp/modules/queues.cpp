// cpp/modules/queues.cpp: the module veltra.queues.
//
// The in-process blocking queues `Queue` (first in, first out) and
// `PriorityQueue` (smallest first): the host's queues with the mix-in
// `_QueueMixIn`, which adds a membership test and takes queued work out by
// task id. A queue's own lock, which its put and get hold (and its three
// conditions with it), is the shared layer's `Lock` instead of the host's:
// the host's lock wakes a sleeping thread at nearly every release once
// threads queue for it, and many threads putting into and getting from one
// queue then get a third of what one thread gets alone.
#include "veltra/core.hpp"

#include <utility>
#include <vector>

namespace veltra::queues {

namespace {

struct State : ModuleState {
    PyObject *host_queue = nullptr;     ///< queue.Queue
    PyObject *host_priority = nullptr;  ///< queue.PriorityQueue
    PyObject *heapify = nullptr;        ///< heapq.heapify
    PyObject *condition = nullptr;      ///< threading.Condition
    PyObject *lock_type = nullptr;      ///< the shared layer's Lock, the queues' own lock
};

const Name n_queue{"queue"}, n_mutex{"mutex"}, n_acquire{"acquire"}, n_release{"release"}, n_tid{"tid"},
    n_extend{"extend"}, n_clear{"clear"}, n_init{"__init__"}, n_maxsize{"maxsize"},
    n_unfinished{"unfinished_tasks"}, n_all_done{"all_tasks_done"}, n_not_full{"not_full"},
    n_notify{"notify"}, n_notify_all{"notify_all"}, n_not_empty{"not_empty"};

/// Books `count` items taken out without a get: they no longer wait for a
/// `task_done`, so a join does not wait for them, and a producer waiting for
/// room in a bounded queue is woken. Runs with the queue's lock held.
void taken_out(PyObject *self, Py_ssize_t count) {
    if (count == 0) return;
    nb::object unfinished = get_attr(self, n_unfinished);
    nb::object by = steal(PyLong_FromSsize_t(count));
    nb::object left = steal(PyNumber_Subtract(unfinished.ptr(), by.ptr()));
    set_attr(self, n_unfinished, left);
    nb::object zero = steal(PyLong_FromLong(0));
    if (check(PyObject_RichCompareBool(left.ptr(), zero.ptr(), Py_LE)))
        call_method(get_attr(self, n_all_done), n_notify_all);
    call_method(get_attr(self, n_not_full), n_notify, by);
}

/// Takes every item whose `tid` equals `tid` out of the inner container, in
/// one pass whatever their number: the items to keep are selected first (so
/// an item without `tid` leaves the queue unchanged), then the container is
/// refilled with them in its own order. Runs with the queue's lock held.
void remove_held(PyObject *self, State &state, PyObject *tid) {
    nb::object container = get_attr(self, n_queue);
    std::vector<nb::object> keep;
    Py_ssize_t count = 0;
    nb::object items = steal(PyObject_GetIter(container.ptr()));
    while (PyObject *raw = PyIter_Next(items.ptr())) {
        nb::object item = nb::steal(raw);
        if (values_equal(get_attr(item, n_tid), tid))
            ++count;
        else
            keep.push_back(std::move(item));
    }
    if (PyErr_Occurred()) throw_error();
    if (count == 0) return;
    nb::object kept = steal(PyList_New(static_cast<Py_ssize_t>(keep.size())));
    for (size_t i = 0; i < keep.size(); ++i)
        PyList_SET_ITEM(kept.ptr(), static_cast<Py_ssize_t>(i), keep[i].release().ptr());
    if (PyList_CheckExact(container.ptr())) {
        check(PyList_SetSlice(container.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()));
    } else {
        // A deque: emptied and refilled, both in C.
        call_method(container, n_clear);
        call_method(container, n_extend, kept);
    }
    // The items kept stay in their order, which in a priority queue's list
    // is no longer a heap in general: it is made one again (in linear time)
    // for the next get.
    if (check(PyObject_IsInstance(self, state.host_priority))) call(state.heapify, container);
    taken_out(self, count);
}

// ------------------------------------------------------------- _QueueMixIn

nb::object QueueMixIn_contains(Call &c) {
    auto [self, item] = c.args<2>();
    HoldingLock hold(get_attr(self, n_mutex));  // the queue's own lock, which its put and get hold
    nb::object container = get_attr(self, n_queue);
    return flag(check(PySequence_Contains(container.ptr(), item)) == 1);
}

nb::object QueueMixIn_clear(Call &c) {
    auto [self, tid, user] = c.args<3>();
    State &state = c.state<State>();
    HoldingLock hold(get_attr(self, n_mutex));
    if (check(PyObject_IsTrue(tid)) || PyUnicode_GET_LENGTH(user) != 0) {
        remove_held(self, state, tid);
        return {};
    }
    nb::object container = get_attr(self, n_queue);
    const Py_ssize_t count = PyObject_Length(container.ptr());
    if (count < 0) throw_error();
    call_method(container, n_clear);
    taken_out(self, count);
    return {};
}

nb::object QueueMixIn_remove(Call &c) {
    auto [self, tid, user] = c.args<3>();  // `user` selects nothing: items are taken out by task id
    HoldingLock hold(get_attr(self, n_mutex));  // the queue's own lock, which its put and get hold
    remove_held(self, c.state<State>(), tid);
    return {};
}

const FunctionDef QueueMixIn_contains_def{"__contains__", QueueMixIn_contains, {Param("self"), Param("item")}};

const FunctionDef QueueMixIn_clear_def{
    "clear",
    QueueMixIn_clear,
    {Param("self"), Param("tid", Check::exact_int).def(0), Param("user", Check::exact_str).def("")}};

const FunctionDef QueueMixIn_remove_def{
    "remove",
    QueueMixIn_remove,
    {Param("self"), Param("tid", Check::exact_int).def(0), Param("user", Check::exact_str).def("")},
    "Remove the item from the queue\n"
    "\n"
    "Args:\n"
    "    tid (int): task id\n"
    "    user (str): user of the item\n"};

// ------------------------------------------------------ Queue, PriorityQueue

/// Initialises the host queue `host` of `self` with `maxsize` by keyword,
/// then gives it its own lock: a new `Lock`, with the host's three
/// conditions made again on it.
void init_host(State &state, PyObject *host, PyObject *self, PyObject *maxsize) {
    nb::object init = get_attr(host, n_init);
    call_kw(init.ptr(), {self}, {{n_maxsize, maxsize}});
    nb::object lock = steal(PyObject_CallNoArgs(state.lock_type));
    set_attr(self, n_mutex, lock);
    for (const Name *condition : {&n_not_empty, &n_not_full, &n_all_done})
        set_attr(self, *condition, call(nb::handle(state.condition), lock));
}

nb::object Queue_init(Call &c) {
    auto [self, maxsize] = c.args<2>();
    State &state = c.state<State>();
    init_host(state, state.host_queue, self, maxsize);
    return {};
}

nb::object PriorityQueue_init(Call &c) {
    auto [self, maxsize] = c.args<2>();
    State &state = c.state<State>();
    init_host(state, state.host_priority, self, maxsize);
    return {};
}

const FunctionDef Queue_init_def{
    "__init__", Queue_init, {Param("self"), Param("maxsize", Check::exact_int).def(-1)}};
const FunctionDef PriorityQueue_init_def{
    "__init__", PriorityQueue_init, {Param("self"), Param("maxsize", Check::exact_int).def(-1)}};

void exec(nb::handle module, State &state) {
    state.host_queue = state.keep(import_from("queue", "Queue"));
    state.host_priority = state.keep(import_from("queue", "PriorityQueue"));
    state.heapify = state.keep(import_from("heapq", "heapify"));
    state.condition = state.keep(import_from("threading", "Condition"));
    state.lock_type = state.keep(new_python_lock_type(module));

    ClassBuilder mixin(module.ptr(), "_QueueMixIn");
    mixin.def(QueueMixIn_contains_def).def(QueueMixIn_clear_def).def(QueueMixIn_remove_def);
    nb::object mixin_class = mixin.build();

    ClassBuilder priority(module.ptr(), "PriorityQueue");
    priority.def(PriorityQueue_init_def);
    priority.build({state.host_priority, mixin_class});

    ClassBuilder fifo(module.ptr(), "Queue");
    fifo.def(Queue_init_def);
    fifo.build({state.host_queue, mixin_class});
}

}  // namespace

}  // namespace veltra::queues

VELTRA_MODULE(queues, veltra::queues::State, veltra::queues::exec)
