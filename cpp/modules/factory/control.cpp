// cpp/modules/factory/control.cpp: interrupting, stopping and renewing the server's work.
//
// `cancel` has the recorder mark a task and, for a running one, takes its
// queued instructions out and opens the next-task gate; `suspend` and
// `resume` switch the shared status between "PENDING" and "RUNNING";
// `shutdown` saves every registry, writes the memory log, stops the stage
// workers and lets the concrete server end; `restart` stops the workers and
// empties the shared run state for a later `build`; `reboot` replaces the
// process by a fresh server.
#include "factory.hpp"

#include <unistd.h>

namespace veltra::factory {

namespace {

const Name n_getid{"getid"}, n_cancel{"cancel"}, n_clear{"clear"}, n_inst{"inst"}, n_proceed{"proceed"},
    n_append{"append"}, n_past{"past"}, n_left{"left"}, n_percent{"percent"}, n_Failed{"Failed"},
    n_Finished{"Finished"}, n_Archived{"Archived"}, n_registry_op{"registry"}, n_power{"power"}, n_off{"off"},
    n_terminate{"terminate"}, n_itself{"itself"}, n_started{"started"}, n_start_op{"start"},
    n_memory_op{"memory"}, n_iqueue{"iqueue"}, n_values{"values"},
    n_any_user{"*"}, n_flush{"flush"}, n_release{"release"};

nb::object cancel(Call &c) {
    State &st = c.state<State>();
    auto [self, given_tid, status] = c.args<3>();
    nb::object tid = nb::borrow(given_tid);
    nb::object zero = steal(PyLong_FromLong(0));
    if (check(PyObject_RichCompareBool(tid.ptr(), zero.ptr(), Py_EQ))) tid = call_method(self, n_getid);
    check_owner(st, self, tid);
    // Commands are answered one by one as they come, and belong to no task:
    // marking task -1 would make the feeder drop every later command.
    if (is_command(tid)) raise(PyExc_ValueError, "commands (task id -1) cannot be cancelled");

    nb::object answer = nb::borrow(n_empty_text.get());
    bool running = false;
    {
        // The status is read and changed in one step with the task's start,
        // which would otherwise overwrite a cancel that came between the task
        // runner's look at the task and its start, or find the task cancelled
        // as "Pending" after it had started (its gate then never opening).
        HoldingLock one_step(core_of(st, self).marking);
        // The current status; a failed read is reported with what a second
        // reading of the record gives.
        nb::object current;
        nb::object failure = failure_of(PyExc_Exception, [&] {
            current = steal(PyObject_GetItem(call_method(self, n_track, tid).ptr(), n_status));
        });
        if (failure.is_valid()) {
            nb::object second = call_method(self, n_track, tid);
            raise(PyExc_Exception, "%S, %U", second.ptr(), error_text(failure).ptr());
        }

        for (const Name *final : {&n_Canceled, &n_Failed, &n_Finished, &n_Archived})
            if (same_text(current.ptr(), *final))
                return log_line(self, n_info_level,
                                format("No need to cancel[%S]: already %S!", tid.ptr(), current.ptr()));

        running = same_text(current.ptr(), n_Running);
        if (running || same_text(current.ptr(), n_Pending))
            answer = call_method(recorder_of(self), n_cancel, tid, status);
    }
    if (running) {
        // A non-empty user makes the scheduler take out this task's
        // instructions alone, also for task id 0 (which with an empty user
        // would empty the whole queue, every other task's work included).
        nb::object scheduler = scheduler_of(self);
        call_method(scheduler, n_clear, tid, n_any_user.get());
        nb::object others = call_method(pipeline_of(self), n_clear, tid);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(others.ptr()); ++i)
            call_method(scheduler, n_put, PyList_GET_ITEM(others.ptr(), i), n_inst.get());
        call_method(self, n_proceed);
        task_ended(st, self, tid);
        answer = log_line(self, n_info_level, str("Ready for next task!"));
    }

    nb::object queue = message_queue(self, n_empty_text);
    nb::object record = call_method(self, n_track, tid);
    nb::object reset = steal(PyDict_New());
    for (const Name *key : {&n_past, &n_left, &n_percent}) check(PyDict_SetItem(reset.ptr(), *key, zero.ptr()));
    call_method(queue, n_append, merged(record, reset));
    return answer;
}

nb::object suspend(Call &c) {
    shared_write_locked(c.args<1>()[0], n_status, n_PENDING.get());
    return {};
}

nb::object resume(Call &c) {
    shared_write_locked(c.args<1>()[0], n_status, n_RUNNING.get());
    return {};
}

nb::object shutdown(Call &c) {
    State &st = c.state<State>();
    auto [self] = c.args<1>();
    Core &core = core_of(st, self);
    // From here on the server takes no more work: feeds are dropped, the
    // task runner and the instruction feeder idle, blocking reads end. The
    // workers stop on purpose, so the result watcher does not take their
    // end for a fault.
    core.stopped.store(true);
    core.workers_expected.store(false);
    // Overlapping calls (a client and the watcher, two failing monitors)
    // run one after the other; each repeats every step. The shared run
    // state stays: monitors that are still inside a step read it, and it
    // ends when the server is released.
    HoldingLock one_at_a_time(core.stopping);
    checkpoint_all(self);
    // The memory log is a figure of the server, not the tasks' data: a flush
    // that fails (a full disk) is logged, and the server stops all the same.
    nb::object unwritten = failure_of(PyExc_Exception, [&] { call_method(self, n_memory_op, steal(PyLong_FromLong(-2))); });
    if (unwritten.is_valid())
        log_line(self, n_error_level, format("Failed to write the memory log: %U", error_text(unwritten).ptr()));
    call_method(pipeline_of(self), n_power, n_off.get());
    release_input(self);
    // No more results come: what the server queued for storage is written.
    serve_queued(st, self);
    call_method(self, n_terminate);
    return {};
}

nb::object restart(Call &c) {
    State &st = c.state<State>();
    auto [self] = c.args<1>();
    Core &core = core_of(st, self);
    core.workers_expected.store(false);
    call_method(pipeline_of(self), n_power, n_off.get());
    set_attr(self, n_started, Py_False);
    // The tasks that ran are cut off: their feeding is nobody's any more.
    check(PySet_Clear(core.running));
    // Emptied without the lock: the monitors treat the missing entries as a
    // server not built yet and wait for the next build. Every wait ends, and
    // so the answers of the reads queued before are nobody's.
    call_method(get_attr(self, n_manager), n_clear);
    renew_answers(st, self, /*restart=*/true);
    call_method(self, n_start_op);
    return log_line(self, n_info_level, str("Kernerl will be restarted!"));
}

/// The launcher "orvel" in an absolute folder of the search path, or invalid.
/// Relative folders are passed over: they name whatever the current folder
/// holds, which is not where a server's launcher is installed.
nb::object find_launcher() {
    const char *path = getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate(folder);
        candidate += "/orvel";
        const bool runnable = detached([&] { return access(candidate.c_str(), X_OK) == 0; });
        if (runnable) return str(candidate);
    }
    return {};
}

nb::object reboot(Call &c) {
    State &st = c.state<State>();
    auto [self] = c.args<1>();
    // The concrete server may stop the stage workers for the new process, in
    // its own way: the watcher takes no such end for a fault meanwhile. When
    // no replacement succeeds, the server goes on as it was, and so does the
    // watch over the workers that still run.
    Core &core = core_of(st, self);
    struct Watch {
        Core &core;
        bool before;
        ~Watch() { core.workers_expected.store(before); }
    } watch{core, core.workers_expected.exchange(false)};
    call_kw(get_attr(self, n_terminate).ptr(), {}, {{n_itself, Py_False}});
    // The registries are saved as a shutdown saves them: the new process
    // starts from these files.
    checkpoint_all(self);

    nb::object argv = import_from("sys", "argv");
    nb::object execv = import_from("os", "execv");
    HoldingLock no_shutdown_meanwhile(core.stopping);
    for (const char *stream : {"stdout", "stderr"}) {
        nb::object file = import_from("sys", stream);
        if (!file.is_none()) failure_of(PyExc_Exception, [&] { call_method(file, n_flush); });
    }
    // A replaced process keeps nothing of the old server: the shared run
    // state's process ends when its control socket (closed on exec) goes.
    // A replacement that fails leaves the server as it was.

    nb::object launcher = find_launcher();
    if (launcher.is_valid()) {
        nb::object args = steal(PyList_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX));
        check(PyList_Insert(args.ptr(), 0, str("orvel").ptr()));
        failure_of(PyExc_Exception, [&] { call(execv, launcher, args); });
    }
    nb::object executable = import_from("sys", "executable");
    nb::object args = steal(PyList_GetSlice(argv.ptr(), 0, PY_SSIZE_T_MAX));
    check(PyList_Insert(args.ptr(), 0, str("python").ptr()));
    call(execv, executable, args);
    return {};
}

}  // namespace

bool stopped(State &st, PyObject *self) { return core_of(st, self).stopped.load(); }

void release_input(PyObject *self) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(pipeline_of(self).ptr(), n_iqueue, &found));
    nb::object input = nb::steal(found);
    if (!input.is_valid()) return;  // a pipeline of the deployment's own
    // Every reader of the input has stopped: a read lock still taken was
    // left by one of them and is nobody's.
    nb::object stuck = stuck_read_lock(input);
    if (stuck.is_valid()) call_method(stuck, n_release);
    nb::object scheduler = scheduler_of(self);
    nb::object slice = steal(PyFloat_FromDouble(kWaitSlice));
    for (;;) {
        nb::object item;
        nb::object empty =
            failure_of(PyExc_Exception, [&] { item = call_method(input, n_get, nb::handle(Py_True), slice); });
        if (empty.is_valid()) return;
        call_method(scheduler, n_put, item, n_inst.get());
    }
}

void checkpoint_all(PyObject *self) {
    nb::object registries = call_method(self, n_registry_op, n_all.get());
    nb::object each = PyDict_Check(registries.ptr()) ? steal(PyDict_Values(registries.ptr()))
                                                     : steal(PySequence_List(call_method(registries, n_values).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(each.ptr()); ++i)
        call_method(PyList_GET_ITEM(each.ptr(), i), n_checkpoint);
}

const FunctionDef cancel_def{
    "cancel",
    cancel,
    {Param("self"), Param("tid", Check::exact_int).def(0), Param("status", Check::exact_str).def("Canceled")},
    "Clear the rest of instructions\n        "};
const FunctionDef suspend_def{"suspend", suspend, {Param("self")}, "Temporarily Suspend the pipeline\n        "};
const FunctionDef resume_def{"resume", resume, {Param("self")}, "Resume the pipeline\n        "};
const FunctionDef shutdown_def{"shutdown", shutdown, {Param("self")}, "shutdown the pipeline\n        "};
const FunctionDef restart_def{"restart", restart, {Param("self")}};
const FunctionDef reboot_def{"reboot", reboot, {Param("self")}};

}  // namespace veltra::factory
