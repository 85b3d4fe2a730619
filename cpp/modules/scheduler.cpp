// cpp/modules/scheduler.cpp: the module veltra.scheduler.
//
// `OrvelScheduler`, the factory's three unbounded queues: submitted tasks and
// instructions by priority, and storage requests in arrival order.
#include "veltra/core.hpp"

namespace veltra::scheduler {

namespace {

// Module state filled once by exec before the class is built; OrvelScheduler_init reads both
// classes from here on every construction, so a scheduler made before exec finishes would find
// null pointers.
struct State : ModuleState {
    PyObject *queue_class = nullptr;     ///< veltra.queues.Queue
    PyObject *priority_class = nullptr;  ///< veltra.queues.PriorityQueue
};

// The private members, spelled as the class statement would mangle them.
const Name n_tqueue{"_OrvelScheduler__tqueue"}, n_iqueue{"_OrvelScheduler__iqueue"},
    n_rqueue{"_OrvelScheduler__rqueue"};
// Method names called on the queue objects themselves, not on the scheduler.
const Name n_queue{"queue"}, n_empty{"empty"}, n_clear{"clear"}, n_qsize{"qsize"}, n_put{"put"}, n_get{"get"};

/// The queue that `qtype` chooses, found through the object's own `queue`.
nb::object chosen(PyObject *self, PyObject *qtype) { return call_method(self, n_queue, qtype); }

// Builds a fresh set of three queues per scheduler: tasks and instructions each get their own
// priority queue, and storage requests get a first-in-first-out one. The same capacity object is
// passed to all three constructors.
nb::object OrvelScheduler_init(Call &c) {
    auto [self] = c.args<1>();
    State &state = c.state<State>();
    nb::object capacity = steal(PyLong_FromLong(-1));
    set_attr(self, n_tqueue, call(state.priority_class, capacity));
    set_attr(self, n_iqueue, call(state.priority_class, capacity));
    set_attr(self, n_rqueue, call(state.queue_class, capacity));
    return {};
}

// Installed as the read-only property `result`, so `scheduler.result` hands back the
// storage-request queue object itself, on which callers then put and get directly.
nb::object OrvelScheduler_result(Call &c) {
    auto [self] = c.args<1>();
    return get_attr(self, n_rqueue);
}

// Only the task and instruction queues are reachable through qtype; the storage queue is reached
// only through `result`.
nb::object OrvelScheduler_queue(Call &c) {
    auto [self, qtype] = c.args<2>();
    // Exactly "task" chooses the task queue; every other text the instructions.
    const bool task = PyUnicode_CompareWithASCIIString(qtype, "task") == 0;
    // For example, "inst", "Task" and "" all choose the instruction queue.
    return get_attr(self, task ? n_tqueue : n_iqueue);
}

// Each of the methods below goes through chosen, which calls the object's own `queue` method, so a
// subclass that overrides `queue` redirects empty, clear, count, put and get together.
nb::object OrvelScheduler_empty(Call &c) {
    auto [self, qtype] = c.args<2>();
    return call_method(chosen(self, qtype), n_empty);
}

// tid and user are passed on unchanged to the queue's own clear. Unlike the other methods, this
// one defaults to the instruction queue.
nb::object OrvelScheduler_clear(Call &c) {
    auto [self, tid, user, qtype] = c.args<4>();
    return call_method(chosen(self, qtype), n_clear, tid, user);
}

nb::object OrvelScheduler_count(Call &c) {
    auto [self, qtype] = c.args<2>();
    return call_method(chosen(self, qtype), n_qsize);
}

// The queue's return value from put is dropped, so callers always get None.
nb::object OrvelScheduler_put(Call &c) {
    auto [self, item, qtype] = c.args<3>();
    call_method(chosen(self, qtype), n_put, item);
    return {};
}

// The first argument after the queue is always True. The default timeout of None is passed through
// as is, so the timeout semantics belong to the host queue.
nb::object OrvelScheduler_get(Call &c) {
    auto [self, qtype, timeout] = c.args<3>();
    // The host queue's get waits detached from the interpreter and stays
    // interruptible; its time-out raises queue.Empty.
    return call_method(chosen(self, qtype), n_get, nb::handle(Py_True), timeout);
}

const FunctionDef OrvelScheduler_init_def{"__init__", OrvelScheduler_init, {Param("self")}};
const FunctionDef OrvelScheduler_result_def{"result", OrvelScheduler_result, {Param("self")}};
const FunctionDef OrvelScheduler_queue_def{
    "queue", OrvelScheduler_queue, {Param("self"), Param("qtype", Check::exact_str).def("task")}};
const FunctionDef OrvelScheduler_empty_def{
    "empty",
    OrvelScheduler_empty,
    {Param("self"), Param("qtype", Check::exact_str).def("task")},
    "Return True if the queue is empty, False otherwise (not reliable!)."};
const FunctionDef OrvelScheduler_clear_def{
    "clear",
    OrvelScheduler_clear,
    {Param("self"), Param("tid", Check::exact_int).def(0), Param("user", Check::exact_str).def(""),
     Param("qtype", Check::exact_str).def("inst")}};
const FunctionDef OrvelScheduler_count_def{
    "count", OrvelScheduler_count, {Param("self"), Param("qtype", Check::exact_str).def("task")}};
const FunctionDef OrvelScheduler_put_def{
    "put",
    OrvelScheduler_put,
    {Param("self"), Param("item"), Param("qtype", Check::exact_str).def("task")},
    "Put a item into the queue\n"
    "\n"
    "Args:\n"
    "    item ([OrvelTask, Instruction]): used defined task\n"};
const FunctionDef OrvelScheduler_get_def{
    "get",
    OrvelScheduler_get,
    {Param("self"), Param("qtype", Check::exact_str).def("task"),
     Param("timeout", Check::float_only).def(Default::none())},
    "Get a task or instruction from the queue if the queue is not empty"};

// Fills state before building the class, and re-exports the queue and record classes so callers
// can take them from this module.
void exec(nb::handle module, State &state) {
    nb::object queue_class = import_from("veltra.queues", "Queue");
    nb::object priority_class = import_from("veltra.queues", "PriorityQueue");
    state.queue_class = state.keep(queue_class);
    state.priority_class = state.keep(priority_class);
    // The record types that the queues carry; named here as the module's own.
    nb::object task = import_from("veltra.bases", "OrvelTask");
    nb::object instruction = import_from("veltra.bases", "Instruction");
    check(PyModule_AddObjectRef(module.ptr(), "Queue", queue_class.ptr()));
    check(PyModule_AddObjectRef(module.ptr(), "PriorityQueue", priority_class.ptr()));
    check(PyModule_AddObjectRef(module.ptr(), "OrvelTask", task.ptr()));
    check(PyModule_AddObjectRef(module.ptr(), "Instruction", instruction.ptr()));

    // The eight definitions are attached in one chain, and only build() creates the class;
    // `result` goes in as a property, the rest as methods.
    ClassBuilder scheduler(module.ptr(), "OrvelScheduler");
    scheduler.def(OrvelScheduler_init_def)
        .property("result", OrvelScheduler_result_def)
        .def(OrvelScheduler_queue_def)
        .def(OrvelScheduler_empty_def)
        .def(OrvelScheduler_clear_def)
        .def(OrvelScheduler_count_def)
        .def(OrvelScheduler_put_def)
        .def(OrvelScheduler_get_def);
    scheduler.build();
}

}  // namespace

}  // namespace veltra::scheduler

VELTRA_MODULE(scheduler, veltra::scheduler::State, veltra::scheduler::exec)
