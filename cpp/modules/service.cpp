// cpp/modules/service.cpp: the module veltra.service.
//
// `Service`, the abstract base of every stage class, with the process and
// thread pools that a stage object may own, the start-up routine `register`
// of every process-pool worker and the SIGINT handler that it installs.
#include "veltra/core.hpp"

#include <csignal>
#include <iterator>
#include <utility>
#include <sys/types.h>
#include <unistd.h>

namespace veltra::service {

namespace {

struct State : ModuleState {
    PyObject *host_process_pool = nullptr;  ///< concurrent.futures.ProcessPoolExecutor
    PyObject *host_thread_pool = nullptr;   ///< concurrent.futures.ThreadPoolExecutor
    PyObject *pool_context = nullptr;       ///< multiprocessing context the process pools start from
    PyObject *printer = nullptr;            ///< tavelink.OrvelPrint
    PyObject *set_signal = nullptr;         ///< signal.signal
    PyObject *partial = nullptr;            ///< functools.partial
    PyObject *interupt_handler = nullptr;   ///< this module's interupt_handler
    PyObject *register_ = nullptr;          ///< this module's register
    PyObject *watch_owner = nullptr;        ///< ends a pool worker whose owner has ended
    PyObject *parent_process = nullptr;     ///< multiprocessing.parent_process
    PyObject *host_thread = nullptr;        ///< threading.Thread
    PyObject *rlock = nullptr;              ///< threading.RLock
    PyObject *pools = nullptr;              ///< pool class by name: the table `Service` chooses from
    PyObject *service = nullptr;            ///< the class Service
};

const Name n_name{"name"}, n_title{"title"}, n_exclude{"exclude"}, n_log{"log"}, n_finished{"finished"},
    n_executor{"executor"}, n_pid{"pid"}, n_info{"info"}, n_init{"__init__"}, n_shutdown{"shutdown"},
    n_wait{"wait"}, n_cancel_futures{"cancel_futures"}, n_mp_context{"mp_context"},
    n_initializer{"initializer"}, n_initargs{"initargs"}, n_setdefault{"setdefault"}, n_proc{"proc"},
    n_sub{"sub"}, n_tavelink{"tavelink"}, n_veltra{"veltra"}, n_dravik{"dravik"}, n_join{"join"},
    n_target{"target"}, n_args{"args"}, n_daemon{"daemon"}, n_start{"start"},
    n_wakeup{"_executor_manager_thread_wakeup"}, n_lock{"_lock"};

/// The name of the object's class (the most derived one).
nb::object class_name(PyObject *self) { return steal(PyType_GetName(Py_TYPE(self))); }

// ------------------------------------------------ interupt_handler, register

nb::object interupt_handler(Call &) {
    // A request to leave with no exit status: the pool worker ends with 0.
    PyErr_SetNone(PyExc_SystemExit);
    throw_error();
}

/// Waits, in a thread of a pool worker, until the process that started the
/// worker has ended, then ends the worker.
nb::object watch_owner(Call &c) {
    auto [owner] = c.args<1>();
    call_method(owner, n_join);
    if (kill(getpid(), SIGTERM) != 0) raise_from_errno();
    return {};
}

nb::object register_(Call &c) {
    auto [name] = c.args<1>();
    State &state = c.state<State>();
    nb::object handler = call_kw(state.partial, {state.interupt_handler}, {{n_name, name}});
    nb::object sigint = steal(PyLong_FromLong(SIGINT));
    call(state.set_signal, sigint, handler);
    // A pool worker serves the process that started it and nothing else: when
    // that one ends without shutting its pool down (killed or terminated),
    // the worker ends too instead of waiting for work for ever, holding the
    // pipes of the pool, its fork server and the resource tracker open.
    nb::object owner = call(state.parent_process);
    if (!owner.is_none()) {
        nb::object args = steal(PyTuple_Pack(1, owner.ptr()));
        nb::object watcher = call_kw(state.host_thread, {},
                                           {{n_target, state.watch_owner}, {n_args, args.ptr()},
                                            {n_daemon, Py_True}});
        call_method(watcher, n_start);
    }
    return {};
}

const FunctionDef interupt_handler_def{
    "interupt_handler",
    interupt_handler,
    {Param("signum"), Param("frame"), Param("name", Check::exact_str).def("Calculator")}};
const FunctionDef register_def{"register", register_, {Param("name")}};
const FunctionDef watch_owner_def{"watch_owner", watch_owner, {Param("owner")}};

// ------------------------------------------------------------------- pools

nb::object ProcessPoolExecutor_init(Call &c) {
    auto [self, max_workers, name] = c.args<3>();
    State &state = c.state<State>();
    nb::object init = get_attr(state.host_process_pool, n_init);
    nb::object initargs = steal(PyTuple_Pack(1, name));
    call_kw(init.ptr(), {self, max_workers},
                  {{n_mp_context, state.pool_context},
                   {n_initializer, state.register_},
                   {n_initargs, initargs.ptr()}});
    // The pool's wake-up channel guards its pipe with a plain lock, which its
    // owner takes when the interpreter exits and which the pool's weak
    // reference callback takes when the pool is destroyed. Without the GIL a
    // destruction can run inside the first hold (deferred reference counts
    // are settled between two bytecodes), and the owner's process then hangs
    // at exit for ever. A lock that its holder may take again lets the
    // nested wake-up through; a wake-up only writes one empty message.
    PyObject *found = nullptr;
    if (check(PyObject_GetOptionalAttr(self, n_wakeup, &found)) == 1) {
        nb::object wakeup = nb::steal(found);
        if (check(PyObject_HasAttrWithError(wakeup.ptr(), n_lock)) == 1) set_attr(wakeup, n_lock, call(state.rlock));
    }
    return {};
}

nb::object ThreadPoolExecutor_init(Call &c) {
    auto [self, max_workers, name] = c.args<3>();
    State &state = c.state<State>();
    nb::object init = get_attr(state.host_thread_pool, n_init);
    call(init, self, max_workers, name);
    return {};
}

const FunctionDef ProcessPoolExecutor_init_def{
    "__init__",
    ProcessPoolExecutor_init,
    {Param("self"), Param("max_workers", Check::exact_int).def(4),
     Param("name", Check::exact_str).def("ProcessPool")}};
const FunctionDef ThreadPoolExecutor_init_def{
    "__init__",
    ThreadPoolExecutor_init,
    {Param("self"), Param("max_workers", Check::exact_int).def(1024),
     Param("name", Check::exact_str).def("ThreadPool")}};

// ----------------------------------------------------------------- Service

/// The pool named `executor`, built with `max_workers` workers named `name`;
/// null when the name is not a pool class or the pool cannot be built.
/// Interrupts and exit requests are not caught.
nb::object make_pool(State &state, PyObject *executor, PyObject *max_workers, PyObject *name) {
    PyObject *found = nullptr;
    if (check(PyDict_GetItemRef(state.pools, executor, &found)) == 0) return {};
    nb::object pool_class = nb::steal(found);
    nb::object pool;
    if (failure_of(PyExc_Exception, [&] { pool = call(pool_class, max_workers, name); }).is_valid()) return {};
    return pool;
}

nb::object Service_init(Call &c) {
    auto [self, executor, max_workers] = c.args<3>();
    State &state = c.state<State>();
    nb::object base = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type),
                                                         state.service, self, nullptr));
    call_method(base, n_init);

    nb::object name = class_name(self);
    nb::object exclude = steal(PyList_New(3));
    PyList_SET_ITEM(exclude.ptr(), 0, Py_NewRef(n_tavelink.get()));
    PyList_SET_ITEM(exclude.ptr(), 1, Py_NewRef(n_veltra.get()));
    PyList_SET_ITEM(exclude.ptr(), 2, Py_NewRef(n_dravik.get()));
    nb::object log = call_kw(state.printer, {}, {{n_title, name.ptr()}, {n_exclude, exclude.ptr()}});
    set_attr(self, n_log, log);
    set_attr(self, n_finished, Py_False);

    nb::object pool = make_pool(state, executor, max_workers, name.ptr());
    set_attr(self, n_executor, pool.is_valid() ? pool : nb::none());
    nb::object line = pool.is_valid() ? steal(PyUnicode_FromFormat("%U[%S] is ready!", name.ptr(), max_workers))
                                      : steal(PyUnicode_FromFormat("%U[0] is ready!", name.ptr()));
    call_method(log, n_info, line);
    return {};
}

nb::object Service_repr(Call &c) {
    auto [self] = c.args<1>();
    return class_name(self);
}

/// `mapping[key]`, made an empty map first when it is missing.
nb::object level(nb::handle mapping, PyObject *key) {
    return call_method(mapping, n_setdefault, key, steal(PyDict_New()));
}

nb::object Service_start(Call &c) {
    auto [self, instruction] = c.args<2>();
    // The process record: instruction["proc"]["sub"]["sub"][class name] = pid.
    // `pid` is read first, so an object without one changes nothing.
    nb::object pid = get_attr(self, n_pid);
    nb::object name = class_name(self);
    nb::object record = level(level(level(instruction, n_proc), n_sub), n_sub);
    check(PyObject_SetItem(record.ptr(), name.ptr(), pid.ptr()));
    nb::object line = steal(PyUnicode_FromFormat("Start %U", name.ptr()));
    call_method(get_attr(self, n_log), n_info, line);
    return {};
}

nb::object Service_execute(Call &) { return {}; }

nb::object Service_shutdown(Call &c) {
    auto [self, wait] = c.args<2>();
    nb::object pool = get_attr(self, n_executor);
    if (pool.is_none()) return {};
    nb::object line = steal(PyUnicode_FromFormat("Shutting down the %U", class_name(self).ptr()));
    call_method(get_attr(self, n_log), n_info, line);
    // Calls not yet started are cancelled; with `wait` the running ones end first.
    nb::object shutdown = get_attr(pool, n_shutdown);
    call_kw(shutdown.ptr(), {}, {{n_wait, wait}, {n_cancel_futures, Py_True}});
    return {};
}

const FunctionDef Service_init_def{
    "__init__",
    Service_init,
    {Param("self"), Param("executor", Check::exact_str).def("None"),
     Param("max_workers", Check::exact_int).def(63)}};
const FunctionDef Service_repr_def{"__repr__", Service_repr, {Param("self")}};
const FunctionDef Service_start_def{
    "start",
    Service_start,
    {Param("self"), Param("instruction", Check::exact_dict).def(Default::new_dict())},
    "Start the service"};
const FunctionDef Service_execute_def{
    "execute",
    Service_execute,
    {Param("self"), Param("instruction", Check::exact_dict).def(Default::new_dict()), var_kwargs()},
    "Do the work here",
    /*abstract=*/true};
const FunctionDef Service_shutdown_def{
    "shutdown", Service_shutdown, {Param("self"), Param("wait").def(true)}, "Shutdown the service"};

void exec(nb::handle module, State &state) {
    state.host_process_pool = state.keep(import_from("concurrent.futures.process", "ProcessPoolExecutor"));
    state.host_thread_pool = state.keep(import_from("concurrent.futures.thread", "ThreadPoolExecutor"));
    // Pool workers start from a fork server: the processes that own pools run
    // threads (queue feeders, pool managers), which a plain fork would copy
    // in an unknown state.
    state.pool_context = state.keep(process_context());
    state.printer = state.keep(import_from("tavelink", "OrvelPrint"));
    state.set_signal = state.keep(import_from("signal", "signal"));
    state.partial = state.keep(import_from("functools", "partial"));
    state.parent_process = state.keep(import_from("multiprocessing", "parent_process"));
    state.host_thread = state.keep(import_from("threading", "Thread"));
    state.rlock = state.keep(import_from("threading", "RLock"));
    state.watch_owner = state.keep(make_function(module.ptr(), watch_owner_def));

    state.interupt_handler = state.keep(add_function(module, interupt_handler_def));
    state.register_ = state.keep(add_function(module, register_def));

    ClassBuilder process_pool(module.ptr(), "ProcessPoolExecutor");
    process_pool.def(ProcessPoolExecutor_init_def);
    nb::object process_pool_class = process_pool.build({state.host_process_pool});
    ClassBuilder thread_pool(module.ptr(), "ThreadPoolExecutor");
    thread_pool.def(ThreadPoolExecutor_init_def);
    nb::object thread_pool_class = thread_pool.build({state.host_thread_pool});

    nb::object pools = steal(PyDict_New());
    check(PyDict_SetItemString(pools.ptr(), "ProcessPoolExecutor", process_pool_class.ptr()));
    check(PyDict_SetItemString(pools.ptr(), "ThreadPoolExecutor", thread_pool_class.ptr()));
    state.pools = state.keep(pools);

    nb::object abc = import_from("abc", "ABC");
    ClassBuilder service(module.ptr(), "Service", "Base class for all services");
    service.def(Service_init_def)
        .def(Service_repr_def)
        .def(Service_start_def)
        .def(Service_execute_def)
        .def(Service_shutdown_def);
    state.service = state.keep(service.build({abc}));
}

}  // namespace

}  // namespace veltra::service

VELTRA_MODULE(service, veltra::service::State, veltra::service::exec)
