// cpp/modules/thread.cpp: the module veltra.thread.
//
// `MonitorThread`, a self-starting thread that calls one worker step of its
// owner again and again until the owner's shared status says "SHUTDOWN" or the
// step fails, and `MonitorProcess`, a self-starting daemon process that runs
// its target once. A monitor pauses 0.02 seconds after a step that found
// nothing to do; its owner may hand it `wake`, a callable that takes the
// pause and returns at its end or as soon as the work the step waits for has
// come (the owner's own signal), so that no work waits out a pause.
#include "veltra/core.hpp"

namespace veltra::thread {

namespace {

struct State : ModuleState {
    PyObject *host_thread = nullptr;   ///< threading.Thread
    PyObject *host_process = nullptr;  ///< multiprocessing.Process
    PyObject *trace = nullptr;         ///< veltra.bases.trace: appends an error report
    PyObject *sleep = nullptr;         ///< time.sleep
    PyObject *join = nullptr;          ///< os.path.join
    PyObject *print = nullptr;         ///< builtins.print
    PyObject *pause = nullptr;         ///< 0.02: the pause after a step that found nothing to do
};

const Name n_target{"_target"}, n_args{"_args"}, n_kwargs{"_kwargs"}, n_name{"name"}, n_name_member{"_name"},
    n_daemon{"daemon"}, n_parent{"parent"}, n_init{"__init__"}, n_start{"start"}, n_manager{"manager"},
    n_status{"status"}, n_shutdown_state{"SHUTDOWN"}, n_watcher{"W/Monitor"}, n_shutdown{"shutdown"},
    n_log{"log"}, n_critical{"critical"}, n_home{"home"}, n_monitor_folder{"log/monitor"},
    n_is_alive{"is_alive"}, n_wake{"_wake"}, n_ending{"_ending"};

/// Removes the step and its arguments from the monitor, keeping a failure
/// that is on its way out (a failed removal then replaces it, chained to it).
void drop_step(PyObject *self) {
    PyObject *pending = PyErr_GetRaisedException();
    for (const Name *member : {&n_target, &n_args, &n_kwargs, &n_wake}) {
        if (PyObject_DelAttr(self, *member) < 0) {
            if (pending) {
                PyObject *raised = PyErr_GetRaisedException();
                PyException_SetContext(raised, pending);
                PyErr_SetRaisedException(raised);
            }
            throw_error();
        }
    }
    PyErr_SetRaisedException(pending);
}

/// Reads the owner's shared "status". While the entry is missing (the shared
/// state is not built yet, or a restart has cleared it) the monitor waits
/// and reads again rather than taking the owner down.
nb::object read_status(State &state, PyObject *self) {
    for (;;) {
        nb::object manager = get_attr(get_attr(self, n_parent), n_manager);
        nb::object status;
        nb::object missing =
            failure_of(PyExc_KeyError, [&] { status = steal(PyObject_GetItem(manager.ptr(), n_status)); });
        if (!missing.is_valid()) return status;
        call(state.sleep, state.pause);
    }
}

/// Calls the step once with its positional and keyword arguments.
nb::object call_step(PyObject *self) {
    nb::object target = get_attr(self, n_target);
    nb::object args = get_attr(self, n_args);
    nb::object kwargs = get_attr(self, n_kwargs);
    if (!PyTuple_CheckExact(args.ptr())) args = steal(PySequence_Tuple(args.ptr()));
    if (!PyDict_CheckExact(kwargs.ptr())) {
        nb::object copy = steal(PyDict_New());
        check(PyDict_Merge(copy.ptr(), kwargs.ptr(), 1));
        kwargs = copy;
    }
    return steal(PyObject_Call(target.ptr(), args.ptr(), kwargs.ptr()));
}

/// The monitor loop; fails with the step's (or the status read's) failure.
void monitor(State &state, PyObject *self) {
    for (;;) {
        nb::object status = read_status(state, self);
        if (values_equal(status, n_shutdown_state.get())) {
            // The result watcher takes the owner down; the others only end.
            // From here on the monitor is on its way out: a build of the
            // owner (one that the shutdown leads to, in this very thread)
            // starts a new monitor in its place.
            set_attr(self, n_ending, Py_True);
            nb::object name = get_attr(self, n_name);
            if (values_equal(name, n_watcher.get()))
                call_method(get_attr(self, n_parent), n_shutdown);
            return;
        }
        nb::object result = call_step(self);
        if (result.ptr() != Py_False) continue;
        // The pause after a step that found nothing to do; a wake-up of the
        // owner's (the work came meanwhile) ends it early.
        nb::object wake = get_attr(self, n_wake);
        call(wake.is_none() ? nb::handle(state.sleep) : nb::handle(wake), state.pause);
    }
}

/// Reports the failure `failure` of the loop: a critical line in the owner's
/// log, an error report under "log/monitor" in the owner's home, and the
/// owner's shutdown. The failure counts as the one being handled meanwhile,
/// so the report carries its traceback.
void report(State &state, PyObject *self, PyObject *failure) {
    Handling handling(failure);
    nb::object owner = get_attr(self, n_parent);
    // The failure's text may quote a client's (the concrete server's `run`
    // naming the task it could not run): the line shows it escaped, so that
    // it cannot end the line and add lines of its own.
    nb::object line = loggable(failure_line(failure, get_attr(self, n_name)));
    nb::object logged = call_method(get_attr(owner, n_log), n_critical, line);
    nb::object folder = call(state.join, get_attr(owner, n_home), n_monitor_folder.get());
    call(state.trace, folder, logged);
    call_method(owner, n_shutdown);
}

// ----------------------------------------------------------- MonitorThread

nb::object MonitorThread_init(Call &c) {
    auto [self, target, name, daemon, args, kwds, parent, wake] = c.args<8>();
    State &state = c.state<State>();
    call(get_attr(state.host_thread, n_init), self);
    set_attr(self, n_target, target);
    set_attr(self, n_args, args);
    set_attr(self, n_kwargs, kwds);
    set_attr(self, n_name, name);
    set_attr(self, n_daemon, daemon);
    set_attr(self, n_parent, parent);
    set_attr(self, n_wake, wake);
    call_method(self, n_start);
    return {};
}

nb::object MonitorThread_run(Call &c) {
    auto [self] = c.args<1>();
    State &state = c.state<State>();
    nb::object failure = failure_of(PyExc_BaseException, [&] { monitor(state, self); });
    if (failure.is_valid()) {
        try {
            // On its way out, as after "SHUTDOWN": the report shuts the owner down.
            set_attr(self, n_ending, Py_True);
            report(state, self, failure.ptr());
        } catch (...) {
            // The report failed: the rest of it is skipped and its failure
            // ends the thread, after the step has been dropped.
            set_error_from_current_exception();
            drop_step(self);
            throw_error();
        }
    }
    drop_step(self);
    return {};
}

/// Prints `form` with the name of `self` when its thread or process has ended.
nb::object print_if_ended(State &state, PyObject *self, const char *form) {
    if (truth(call_method(self, n_is_alive))) return {};
    nb::object name = get_attr(self, n_name);
    call(state.print, steal(PyUnicode_FromFormat(form, name.ptr())));
    return {};
}

nb::object MonitorThread_is_active(Call &c) {
    auto [self] = c.args<1>();
    return print_if_ended(c.state<State>(), self, "Thread %S is terminated!");
}

const FunctionDef MonitorThread_init_def{
    "__init__",
    MonitorThread_init,
    {Param("self"), Param("target").def(Default::none()), Param("name", Check::exact_str).def(Default::none()),
     Param("daemon").def(true), Param("args", Check::exact_tuple).def(Default::empty_tuple()),
     Param("kwds", Check::exact_dict).def(Default::new_dict()), Param("parent").def(Default::none()),
     Param("wake").def(Default::none()).keyword()}};
const FunctionDef MonitorThread_run_def{"run", MonitorThread_run, {Param("self")}};
const FunctionDef MonitorThread_is_active_def{"is_active", MonitorThread_is_active, {Param("self")}};

// ---------------------------------------------------------- MonitorProcess

nb::object MonitorProcess_init(Call &c) {
    auto [self, target, name, args, kwds] = c.args<5>();
    State &state = c.state<State>();
    call(get_attr(state.host_process, n_init), self);
    set_attr(self, n_target, target);
    set_attr(self, n_args, args);
    set_attr(self, n_kwargs, kwds);
    // Written directly, so that a null name stays null (the name setter of
    // the process class takes texts only). A process started by fork keeps
    // it so; one started from a fork server or by spawn is handed its name
    // as a text and ends with the host's assertion when it is null.
    set_attr(self, n_name_member, name);
    set_attr(self, n_daemon, Py_True);
    call_method(self, n_start);
    return {};
}

nb::object MonitorProcess_is_active(Call &c) {
    auto [self] = c.args<1>();
    return print_if_ended(c.state<State>(), self, "Process %S is terminated!");
}

const FunctionDef MonitorProcess_init_def{
    "__init__",
    MonitorProcess_init,
    {Param("self"), Param("target").def(Default::none()), Param("name").def(Default::none()),
     Param("args").def(Default::empty_tuple()), Param("kwds").def(Default::new_dict())}};
const FunctionDef MonitorProcess_is_active_def{"is_active", MonitorProcess_is_active, {Param("self")}};

void exec(nb::handle module, State &state) {
    state.host_thread = state.keep(import_from("threading", "Thread"));
    state.host_process = state.keep(import_from("multiprocessing", "Process"));
    state.trace = state.keep(import_from("veltra.bases", "trace"));
    state.sleep = state.keep(import_from("time", "sleep"));
    state.join = state.keep(import_from("os.path", "join"));
    state.print = state.keep(import_from("builtins", "print"));
    state.pause = state.keep(steal(PyFloat_FromDouble(0.02)));

    ClassBuilder process(module.ptr(), "MonitorProcess");
    process.def(MonitorProcess_init_def).def(MonitorProcess_is_active_def);
    process.build({state.host_process});

    ClassBuilder thread(module.ptr(), "MonitorThread");
    thread.def(MonitorThread_init_def).def(MonitorThread_run_def).def(MonitorThread_is_active_def);
    thread.build({state.host_thread});
}

}  // namespace

}  // namespace veltra::thread

VELTRA_MODULE(thread, veltra::thread::State, veltra::thread::exec)
