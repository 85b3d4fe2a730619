// cpp/modules/factory/control.cpp: interrupting the server's work.
//
// `cancel` has the recorder mark a task and, for a running one, takes its
// queued instructions out and opens the next-task gate; `suspend` and
// `resume` switch the shared status between "PENDING" and "RUNNING". The
// steps that end or renew the server's work (shutdown, restart, build,
// reboot) are the server's life (lifecycle.cpp).
#include "factory.hpp"

namespace veltra::factory {

namespace {

const Name n_into{"into"}, n_getid{"getid"}, n_cancel{"cancel"}, n_clear{"clear"}, n_inst{"inst"}, n_append{"append"},
    n_past{"past"}, n_left{"left"}, n_percent{"percent"}, n_Failed{"Failed"}, n_Finished{"Finished"},
    n_Archived{"Archived"}, n_any_user{"*"};

/// What a cancel found of its task, read and acted on in one step.
struct Marked {
    nb::object answer;  ///< the answer so far
    bool running;       ///< the task ran: its work is taken out and the gate opens
    bool done;          ///< the task had ended: `answer` is all there is to do
    Life life;          ///< the server's life as the task was marked: the generation it ran in
};

/// Reads the status of task `tid` and has the recorder mark it `status`
/// when it is pending or running, holding `marking`: one step with the
/// task's start, save and cut-off, each of which would otherwise overwrite a
/// cancel that came between its look at the task and its change, or find
/// the task cancelled after it had gone on (the gate then opening twice, or
/// never). A task whose save is under way is waited for (`saving` true,
/// nothing done).
Marked mark(State &st, PyObject *self, nb::handle tid, PyObject *status, bool &saving) {
    Held one_step(core_of(st, self).marking);
    saving = task_saving(st, self, tid);
    if (saving) return {};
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
            return {log_quoting(self, n_info_level,
                                format("No need to cancel[%S]: already %S!", tid.ptr(), current.ptr())),
                    false, true, 0};

    // Read in the step that marks the task, which its start shares: the
    // generation that a running task runs in, whose gate the cancel opens.
    Marked marked{nb::borrow(n_empty_text.get()), same_text(current.ptr(), n_Running), false, life_of(st, self)};
    const bool pending = same_text(current.ptr(), n_Pending);
    if (marked.running || pending) marked.answer = call_method(recorder_of(self), n_cancel, tid, status);
    // A cancelled task is told by its being cancelled, whatever the status
    // given: the late results of a running one are dropped and its save opens
    // no gate. A pending one given another status than "Canceled" still runs
    // when its turn comes.
    if (marked.running || (pending && same_text(status, n_Canceled))) close_task(st, self, tid, status);
    return marked;
}

nb::object cancel(Call &c) {
    State &st = c.state<State>();
    auto [self, given_tid, status] = c.args<3>();
    nb::object tid = nb::borrow(given_tid);
    nb::object zero = steal(PyLong_FromLong(0));
    const bool current = check(PyObject_RichCompareBool(tid.ptr(), zero.ptr(), Py_EQ)) == 1;
    if (current) tid = call_method(self, n_getid);
    check_owner(st, self, tid);
    // Commands are answered one by one as they come, and belong to no task:
    // marking task -1 would make the feeder drop every later command.
    if (is_command(tid)) {
        if (current)
            raise(PyExc_ValueError,
                  "the latest progress record is a command's (task id -1): name the task to cancel");
        raise(PyExc_ValueError, "commands (task id -1) cannot be cancelled");
    }
    // The status goes into the task's row: a text that the store cannot hold
    // would be owed there for ever.
    nb::object what = format("Task[%S] cannot be kept: its status", tid.ptr());
    check_storable_text(utf8(what).data(), status);
    Marked marked;
    nb::object cut;  // an interrupt that ended the drain early: raised once the cancel is done
    for (int look = 0;; ++look) {
        bool saving = false;
        marked = mark(st, self, tid, status, saving);
        if (!saving) break;
        // Its end is being saved: the save ends first, and then the task has
        // ended. A cancel from the storage worker's own thread (a hook of the
        // concrete server) cannot wait for it, and finds it ending.
        if (look > 0)
            return log_quoting(self, n_info_level, format("No need to cancel[%S]: already ending!", tid.ptr()));
        Held saved(core_of(st, self).serving);
    }
    if (marked.done) return marked.answer;
    if (marked.running) {
        // A non-empty user makes the scheduler take out this task's
        // instructions alone, also for task id 0 (which with an empty user
        // would empty the whole queue, every other task's work included).
        nb::object scheduler = scheduler_of(self);
        call_method(scheduler, n_clear, tid, n_any_user.get());
        nb::object others = steal(PyList_New(0));
        {
            // The input is drained by this cancel alone: a generation's end
            // that ends meanwhile looks at the input once it has done, and
            // the instruction feeder puts nothing more in until then, so
            // that the drain ends with its first wait that brings nothing.
            // An interrupt (Ctrl-C) ends the drain early: the task is marked
            // already, so the work of other tasks that the drain took goes
            // back and the gate opens all the same (the next task would
            // else wait for good), and the interrupt reaches the caller then.
            Held one_drain(core_of(st, self).draining);
            cut = failure_of(PyExc_BaseException, [&] {
                call_kw(get_attr(pipeline_of(self), n_clear).ptr(), {tid.ptr()}, {{n_into, others.ptr()}});
            });
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(others.ptr()); ++i)
            call_method(scheduler, n_put, PyList_GET_ITEM(others.ptr(), i), n_inst.get());
        open_gate_within(st, self, marked.life);
        marked.answer = log_line(self, n_info_level, str("Ready for next task!"));
    }

    nb::object queue = message_queue(self, n_empty_text);
    nb::object record = call_method(self, n_track, tid);
    nb::object reset = steal(PyDict_New());
    for (const Name *key : {&n_past, &n_left, &n_percent}) check(PyDict_SetItem(reset.ptr(), *key, zero.ptr()));
    call_method(queue, n_append, merged(record, reset));
    if (cut.is_valid()) {
        PyErr_SetRaisedException(cut.release().ptr());
        throw_error();
    }
    return marked.answer;
}

/// Writes the shared status `status` for `suspend` and `resume`, looked at
/// and written in one hold of `lock`: a server that is shutting down (the
/// status reads "SHUTDOWN") or has shut down keeps its status, so that its
/// monitors end, and the caller is told (RuntimeError).
void switch_status(State &st, PyObject *self, PyObject *status, const char *operation) {
    nb::object manager = get_attr(self, n_manager);
    {
        Held held(get_attr(self, n_lock));
        PyObject *found = nullptr;
        check(PyMapping_GetOptionalItem(manager.ptr(), n_status, &found));
        nb::object now = nb::steal(found);
        if (taking_work(st, self) && !(now.is_valid() && same_text(now.ptr(), n_SHUTDOWN))) {
            check(PyObject_SetItem(manager.ptr(), n_status, status));
            return;
        }
    }
    raise(PyExc_RuntimeError, "The server is shut down or shutting down: it cannot be %s", operation);
}

nb::object suspend(Call &c) {
    switch_status(c.state<State>(), c.args<1>()[0], n_PENDING, "suspended");
    return {};
}

nb::object resume(Call &c) {
    switch_status(c.state<State>(), c.args<1>()[0], n_RUNNING, "resumed");
    return {};
}

}  // namespace

const FunctionDef cancel_def{
    "cancel",
    cancel,
    {Param("self"), Param("tid", Check::exact_int).def(0), Param("status", Check::exact_str).def("Canceled")},
    "Clear the rest of instructions\n        "};
const FunctionDef suspend_def{"suspend", suspend, {Param("self")}, "Temporarily Suspend the pipeline\n        "};
const FunctionDef resume_def{"resume", resume, {Param("self")}, "Resume the pipeline\n        "};

}  // namespace veltra::factory
