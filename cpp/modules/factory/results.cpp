// cpp/modules/factory/results.cpp: what becomes of each instruction that leaves the pipeline.
//
// The result watcher (`_watch`, on W/Monitor) takes one result per call,
// has `process` record it, estimates the task's progress, logs the progress
// line, samples the memory, keeps the result's stamps in the profile, posts
// the progress record and counts the result in the shared run state.
// `process` routes a command answer into the answer slot "waiter", turns an
// end-of-task result into the task's "save" request and records every other
// result through the recorder; a result that carries failures becomes the
// error stream, which `error()` hands out once.
#include "factory.hpp"

#include "veltra/timefmt.hpp"

#include <iterator>

namespace veltra::factory {

namespace {

const Name n_values{"values"}, n_pop{"pop"}, n_raw{"raw"}, n_extra{"extra"},
    n_brief{"brief"}, n_record{"record"}, n_save{"save"}, n_SaveOrRecord{"SaveOrRecord"}, n_count{"count"},
    n_uptime{"uptime"}, n_children{"children"}, n_append{"append"}, n_set{"set"}, n_signal{"signal"},
    n_past{"past"}, n_left{"left"}, n_percent{"percent"}, n_items{"items"}, n_clear{"clear"}, n_update{"update"},
    n_memory_op{"memory"}, n_process{"process"}, n_format{"format"}, n_seconds{"5.3f"}, n_arrow{" \u25B8 "},
    n_pool{"pool"}, n_name{"name"}, n_exitcode{"exitcode"}, n_proceed{"proceed"}, n_join{"join"},
    n_pid{"pid"}, n_powered_off{"_powered_off"};

/// The progress line: the task part (user, waiting tasks, task id,
/// priority), the progress part (percent, step of size, a clock face, time
/// left and past, the stages' durations) and the memory part.
const Name n_progress_line{
    "\U0001F464 {}  \U0001F4E6 {}  \U0001F194 {}  \U0001F6A6 {}  \u23F3{:>3}%({:>3}/{:>3})  {}{:6.3f}/{:6.3f}"
    "  \U0001F3ED {}  \U0001F4BB{}"};

/// The time since `start` of the shared run state, rounded to 3 decimals;
/// invalid when a restart has emptied the state.
nb::object elapsed(State &st, PyObject *self) {
    nb::object start = shared_read_optional(self, n_start);
    if (!start.is_valid()) return {};
    nb::object now = steal(PyFloat_FromDouble(now_seconds()));
    nb::object past = steal(PyNumber_Subtract(now.ptr(), start.ptr()));
    return call(st.round, past, steal(PyLong_FromLong(3)));
}

/// The durations of a result, stage by stage: "0.012 ▸ 0.345".
nb::object duration_text(nb::handle result) {
    nb::object durations = get_attr(result, n_duration);
    nb::object values = steal(PySequence_List(call_method(durations, n_values).ptr()));
    nb::object parts = steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i)
        check(PyList_Append(parts.ptr(),
                            steal(PyObject_Format(PyList_GET_ITEM(values.ptr(), i), n_seconds.get())).ptr()));
    return steal(PyUnicode_Join(n_arrow, parts.ptr()));
}

/// The progress estimate of a result: the task's size, the steps done and
/// the seconds left, and the percent done.
struct Estimate {
    nb::object size;     ///< the task's steps fed (0 when its record cannot be read)
    nb::object left;     ///< seconds still needed
    nb::object percent;  ///< whole percent done
};

Estimate estimate(State &st, PyObject *self, nb::handle tid, nb::handle sid, nb::handle past) {
    nb::object zero = steal(PyLong_FromLong(0));
    Estimate e{zero, zero, steal(PyLong_FromLong(100))};
    nb::object failure = failure_of(PyExc_Exception, [&] {
        nb::object vault = get_attr(recorder_of(self), n_vault);
        e.size = get_attr(steal(PyObject_GetItem(vault.ptr(), tid.ptr())), n_size);
        auto at_least_zero = [&](nb::handle v) { return check(PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_GE)) == 1; };
        if (!at_least_zero(tid) || !at_least_zero(sid) ||
            check(PyObject_RichCompareBool(e.size.ptr(), zero.ptr(), Py_GT)) == 0)
            return;
        nb::object done = get_attr(steal(PyObject_GetItem(vault.ptr(), tid.ptr())), n_step);
        nb::object per_step = steal(PyNumber_TrueDivide(past.ptr(), done.ptr()));
        per_step = call(st.round, per_step, steal(PyLong_FromLong(3)));
        nb::object remaining = steal(PyNumber_Subtract(e.size.ptr(), done.ptr()));
        nb::object left = steal(PyNumber_Multiply(remaining.ptr(), per_step.ptr()));
        nb::object hundred = steal(PyLong_FromLong(100));
        nb::object share = steal(PyNumber_TrueDivide(steal(PyNumber_Multiply(hundred.ptr(), done.ptr())).ptr(),
                                                     e.size.ptr()));
        nb::object percent = steal(PyNumber_Long(share.ptr()));
        e.left = left;
        e.percent = percent;
    });
    if (failure.is_valid()) {
        log_quoting(self, n_error_level,
                    format("%U@ETA: %U", error_kind(failure).ptr(), error_text(failure).ptr()));
    }
    return e;
}

/// One memory sample of the server's processes, kept in the memory log
/// under the time of day; the error's [type name, text] when it fails.
nb::object sample_memory(PyObject *self) {
    nb::object sample;
    nb::object failure = failure_of(PyExc_Exception, [&] {
        sample = call_kw(get_attr(self, n_memory_op).ptr(), {}, {{n_children, Py_True}});
        nb::object log = message_queue(self, n_memory);
        nb::object when = str(local_time("%Y%m%d %H:%M:%S", static_cast<time_t>(now_seconds())));
        check(PyObject_SetItem(log.ptr(), when.ptr(), sample.ptr()));
    });
    if (!failure.is_valid()) return sample;
    return list_of({error_kind(failure), error_text(failure)});
}

/// How often the result watcher's idle turns look at the stage workers.
constexpr double kLivenessPeriod = 0.5;

/// Whether the watcher looks at the stage worker `worker`: it has started,
/// and the pipeline has not powered it off (it marks the workers it stops).
bool worker_watched(PyObject *worker) {
    if (get_attr(worker, n_pid).is_none()) return false;
    PyObject *off = nullptr;
    check(PyObject_GetOptionalAttr(worker, n_powered_off, &off));
    return !off || !truth(nb::steal(off));
}

/// Whether the process of the started worker `worker` has ended. Asked of
/// the process itself: what the host knows of a worker comes from the fork
/// server that started it, which reports a worker that still runs as ended
/// once the fork server itself is gone.
bool worker_ended(PyObject *worker) {
    const long pid = PyLong_AsLong(get_attr(worker, n_pid).ptr());
    if (pid == -1 && PyErr_Occurred()) throw_error();
    return !detached([&] { return procfs::alive(pid); });
}

/// Looks, at most every `kLivenessPeriod` seconds, whether a stage worker
/// has ended while the server expects its workers to run: one killed
/// outright (SIGKILL, a crash, the kernel's out-of-memory killer) or
/// terminated by anyone but the pipeline runs no stop path and would leave
/// its task, and every task behind it, waiting for ever. Such an end stops
/// the server as a stopping worker does: the shared status becomes
/// "SHUTDOWN" and the watcher shuts the server down at its next turn. Only
/// workers that have started and that the pipeline has not powered off are
/// watched; an end through the worker's own stop path (it has written
/// "SHUTDOWN" first) is no fault either.
void notice_ended_workers(State &st, PyObject *self) {
    Core &core = core_of(st, self);
    const double now = now_seconds();
    if (!core.workers_expected.load() || now < core.next_liveness.load()) return;
    core.next_liveness.store(now + kLivenessPeriod);
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(pipeline_of(self).ptr(), n_pool, &found));
    nb::object pool = nb::steal(found);
    if (!pool.is_valid() || !PyList_Check(pool.ptr())) return;  // a pipeline of the deployment's own
    nb::object stages = steal(PySequence_List(pool.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stages.ptr()); ++i) {
        nb::object workers = steal(PySequence_List(PyList_GET_ITEM(stages.ptr(), i)));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(workers.ptr()); ++j) {
            PyObject *worker = PyList_GET_ITEM(workers.ptr(), j);
            if (!worker_watched(worker) || !worker_ended(worker)) continue;
            // Stopped on purpose: a shutdown, restart or reboot clears the
            // flag before the pipeline is powered off, and the pipeline
            // marks the workers it stops before it stops them.
            if (!core.workers_expected.load() || shutting_down(self) || !worker_watched(worker)) return;
            // Its exit code comes from the fork server, which may report it a
            // moment after the process has gone.
            call_method(worker, n_join, steal(PyFloat_FromDouble(1.0)));
            log_quoting(self, n_critical,
                        format("%S ended unexpectedly (exit code %S): the server shuts down",
                               get_attr(worker, n_name).ptr(), get_attr(worker, n_exitcode).ptr()));
            shared_write_locked(self, n_status, n_SHUTDOWN.get());
            return;
        }
    }
}

nb::object watch(Call &c) {
    State &st = c.state<State>();
    auto [self] = c.args<1>();
    Core &core = core_of(st, self);
    // The generation whose result this step takes: one that ends while the
    // step works is left behind (the next build counts its results afresh).
    const Life life = life_of(st, self);
    // The changes seen before "ready" is read: the pause after an idle turn
    // ends at the next change, a result counted by a worker among them.
    core.state_seen.store(shared_changes(self));
    nb::object ready = shared_read_optional(self, n_ready);
    nb::object zero = steal(PyLong_FromLong(0));
    if (!ready.is_valid() || check(PyObject_RichCompareBool(ready.ptr(), zero.ptr(), Py_LE))) {
        notice_ended_workers(st, self);
        return flag(false);
    }
    // A result counted in a generation that has ended meanwhile is not
    // waited for: its workers are stopped, and the next build counts afresh.
    // (One that ends while the watcher waits ends the wait: the pipeline's
    // power-off releases it.)
    if (!still_current(st, self, life)) return flag(false);
    nb::object result = call_method(pipeline_of(self), n_result);
    if (PyObject_TypeCheck(result.ptr(), reinterpret_cast<PyTypeObject *>(st.dummy))) {
        notice_ended_workers(st, self);
        return flag(false);
    }

    nb::object user = get_attr(result, n_user), priority = get_attr(result, n_priority);
    nb::object tid = get_attr(result, n_tid), sid = get_attr(result, n_sid);
    call_method(self, n_process, result);
    nb::object waiting = call_method(scheduler_of(self), n_count);
    nb::object past = elapsed(st, self);
    if (!past.is_valid() || !still_current(st, self, life)) return {};
    nb::object durations = duration_text(result);
    Estimate e = estimate(st, self, tid, sid, past);
    nb::object sample = sample_memory(self);

    nb::object face = steal(PyIter_Next(st.clock));
    PyObject *argv[] = {n_progress_line.get(), user.ptr(), waiting.ptr(), tid.ptr(), priority.ptr(),
                        e.percent.ptr(), sid.ptr(), e.size.ptr(), face.ptr(), e.left.ptr(), past.ptr(),
                        durations.ptr(), sample.ptr()};
    nb::object line = steal(PyObject_VectorcallMethod(n_format, argv, std::size(argv), nullptr));
    log_quoting(self, n_info_level, line);

    // The profile holds the stamps of the current task's first steps.
    nb::object step = get_attr(result, n_sid);
    nb::object twenty = steal(PyLong_FromLong(20));
    if (check(PyObject_RichCompareBool(step.ptr(), twenty.ptr(), Py_LE))) {
        nb::object profile = message_queue(self, n_profile);
        if (check(PyObject_RichCompareBool(step.ptr(), zero.ptr(), Py_EQ))) call_method(profile, n_clear);
        check(PyObject_SetItem(profile.ptr(), step.ptr(), get_attr(result, n_lifetime).ptr()));
    }

    nb::object record = call(result);
    check(PyDict_SetItem(record.ptr(), n_status, n_Running));
    check(PyDict_SetItem(record.ptr(), n_size, e.size.ptr()));
    check(PyDict_SetItem(record.ptr(), n_step, sid.ptr()));
    check(PyDict_SetItem(record.ptr(), n_past, past.ptr()));
    nb::object left = call(st.round, e.left, steal(PyLong_FromLong(3)));
    check(PyDict_SetItem(record.ptr(), n_left, left.ptr()));
    check(PyDict_SetItem(record.ptr(), n_percent, e.percent.ptr()));
    call_method(message_queue(self, n_runtime), n_update, record);

    nb::object uptime = get_attr(self, n_uptime);
    nb::object since = steal(PyNumber_Subtract(steal(PyFloat_FromDouble(now_seconds())).ptr(), uptime.ptr()));
    if (as_double(since.ptr()) > 7200.0) call_method(self, n_memory_op, steal(PyLong_FromLong(-2)));

    // A result whose owner has no queue (the queue was never made, or the
    // owner's name finds none) is still counted and posted to "admin". A
    // name that finds a shared map ("runtime", "profile", "memory", or the
    // whole map for "all") finds no queue either: appending to it would fail
    // and end the watcher.
    nb::object owner_queue;
    failure_of(PyExc_LookupError, [&] { owner_queue = message_queue(self, user.ptr()); });
    if (owner_queue.is_valid() && PyDict_Check(owner_queue.ptr())) owner_queue = nb::object();
    nb::object admin = message_queue(self, n_admin);
    PyObject *signal = nullptr;
    check(PyObject_GetOptionalAttr(self, n_signal, &signal));
    nb::object signal_owned = nb::steal(signal);
    nb::object manager = get_attr(self, n_manager);
    nb::object one = steal(PyLong_FromLong(1));
    {
        Held held(get_attr(self, n_lock));
        // Counted in the generation that the result came from, or not at all:
        // a build seeds the counts again, which a late step would put off by one.
        if (core.life.load() != life) return {};
        nb::object index = shared_read(self, n_index);
        check(PyObject_SetItem(manager.ptr(), n_index, steal(PyNumber_Add(index.ptr(), one.ptr())).ptr()));
        nb::object waiting_results = shared_read(self, n_ready);
        check(PyObject_SetItem(manager.ptr(), n_ready,
                               steal(PyNumber_Subtract(waiting_results.ptr(), one.ptr())).ptr()));
        if (owner_queue.is_valid()) call_method(owner_queue, n_append, record);
        call_method(admin, n_append, record);
    }
    // The concrete server's event is set once the lock is let go: its `set`
    // may call any operation of the server, a transition among them.
    if (signal) call_method(signal_owned, n_set);
    return {};
}

/// The result watcher's pause: it ends when the shared run state changes
/// after the watcher last read "ready" (a stage worker counts a result
/// there before it hands the result on).
nb::object watcher_wake(Call &c) {
    State &st = c.state<State>();
    auto [seconds] = c.args<1>();
    wait_for_change(st, c.closure, core_of(st, c.closure).state_seen.load(), as_double(seconds));
    return {};
}

/// The answer of a command: its failures, or the first value of its cache.
nb::object command_answer(PyObject *self, nb::handle result) {
    return recover(
        PyExc_Exception,
        [&] {
            nb::object failures = get_attr(result, n_exception);
            if (truth(failures)) return failures;
            nb::object cache = get_attr(result, n_cache);
            nb::object values = steal(PySequence_List(call_method(cache, n_values).ptr()));
            nb::object first = steal(PySequence_GetItem(values.ptr(), 0));
            if (!truth(first)) raise(PyExc_Exception, "no valid command found");
            return first;
        },
        [&](nb::handle error) {
            return log_quoting(self, n_critical, format("Read or Write Failed: %U!", error_text(error).ptr()));
        });
}

/// Ends task `tid`, whose end-of-task result `result` could not be
/// processed, as failed: its save is queued with the errors that earlier
/// results left and `stream`, the result's own error stream (the recorder
/// marks a task with an error "Failed"). When even that cannot be queued,
/// the failure is logged and the next-task gate opens all the same.
void fail_task(State &st, PyObject *self, nb::handle result, nb::handle tid, nb::handle stream) {
    nb::object failure = failure_of(PyExc_Exception, [&] {
        nb::object earlier = call_method(self, n_error);
        nb::object error = truth(earlier) ? format("%S\r\n%S", earlier.ptr(), stream.ptr()) : nb::borrow(stream);
        nb::object system = nb::borrow(n_empty_text.get());
        failure_of(PyExc_Exception, [&] { system = get_attr(result, n_system); });
        call_kw(get_attr(self, n_save).ptr(), {tid.ptr()}, {{n_system, system.ptr()}, {n_error, error.ptr()}});
    });
    if (!failure.is_valid()) return;
    log_quoting(self, n_error_level, format("Task[%S] cannot be saved (%U): the next task runs", tid.ptr(),
                                            error_text(failure).ptr()));
    // Ended here, in one step with a generation's end: a task that the end
    // has cut off meanwhile is over, and its gate is the next build's.
    Held one_step(core_of(st, self).marking);
    if (task_closed(st, self, tid).is_valid()) return;
    task_ended(st, self, tid);
    call_method(self, n_proceed);
}

/// Records a result, or queues the save of its task when it is the result
/// of the end-of-task instruction; a failure goes into its `exception` map.
/// Whether the result ended its task but could not be read, so that nothing
/// was queued for the task: the caller then ends it as failed.
/// A result of a task that was cancelled or cut off is dropped: its record,
/// and its status, stay as its end left them, and its end saves nothing (a
/// cancel has opened the next-task gate already; a second opening would let
/// two tasks run at once).
bool record_result(State &st, PyObject *self, nb::handle result) {
    nb::object tid = get_attr(result, n_tid);
    bool end = false, saved = false;
    nb::object failure = failure_of(PyExc_Exception, [&] {
        nb::object sid = get_attr(result, n_sid);
        end = is_end_of_task(sid);
        if (task_dropped(st, self, tid)) {
            if (end) task_ended(st, self, tid);
            log_quoting(self, n_debug,
                        format("Task[%S] step %S dropped: the task has ended", tid.ptr(), sid.ptr()));
            saved = true;
            return;
        }
        nb::object cache = get_attr(result, n_cache);
        nb::object raw = call_method(cache, n_pop, n_raw.get(), steal(PyDict_New()));
        nb::object extra = call_method(cache, n_pop, n_extra.get(), steal(PyDict_New()));
        nb::object info = steal(PyDict_New());
        if (truth(get_attr(result, n_debug))) {
            check(PyDict_SetItem(info.ptr(), n_brief, get_attr(result, n_duration).ptr()));
            call_method(info, n_update, extra);
        }
        if (end) {
            // The task stays among the running ones until the storage worker
            // claims its save: a generation that ends before then cuts it off,
            // and its save, queued late, is dropped.
            nb::object system = get_attr(result, n_system);
            nb::object errors = call_method(self, n_error);
            call_kw(get_attr(self, n_save).ptr(), {tid.ptr()}, {{n_system, system.ptr()}, {n_error, errors.ptr()}});
            saved = true;
            return;
        }
        call_method(recorder_of(self), n_record, tid, sid, cache, info, raw);
    });
    if (!failure.is_valid()) return false;
    check(PyObject_SetItem(get_attr(result, n_exception).ptr(), n_SaveOrRecord, error_text(failure).ptr()));
    return end && !saved;
}

nb::object process(Call &c) {
    State &st = c.state<State>();
    auto [self, result] = c.args<2>();
    nb::object tid = get_attr(result, n_tid);
    // A command's answer goes to the waits of the client that fed it; one
    // whose client or generation has gone is dropped.
    Command command;
    if (is_command(tid)) command = command_of(st, self, result);
    bool unread_end = false;
    if (command.command) {
        if (command.to.is_valid())
            deliver_command(st, self, command, command_answer(self, result));
        else
            log_line(self, n_debug, format("A command's answer dropped: its client or its generation has gone"));
    } else {
        unread_end = record_result(st, self, result);
    }

    nb::object failures = get_attr(result, n_exception);
    if (!truth(failures)) return {};
    nb::object sid = get_attr(result, n_sid);
    // The stream keeps the failures' texts as the stages gave them, one
    // entry a line under its head, which names the step and the task. A
    // failure's text may quote a client's (a value of its task map): the
    // log line shows each entry on its own line with its line breaks and
    // other control characters escaped, so that no text adds lines.
    nb::object stream = format("Error Stream ---> %U@%U", loggable(sid).ptr(), loggable(tid).ptr());
    nb::object shown = stream;
    nb::object items = steal(PyObject_GetIter(call_method(failures, n_items).ptr()));
    while (PyObject *pair = PyIter_Next(items.ptr())) {
        nb::object entry = nb::steal(pair);
        nb::object key = steal(PySequence_GetItem(entry.ptr(), 0));
        nb::object value = steal(PySequence_GetItem(entry.ptr(), 1));
        stream = format("%U\r\n  --->\t%S: %S", stream.ptr(), key.ptr(), value.ptr());
        shown = format("%U\r\n  --->\t%U: %U", shown.ptr(), loggable(key).ptr(), loggable(value).ptr());
    }
    if (PyErr_Occurred()) throw_error();
    log_line(self, n_critical, shown);
    // The end of a task that could not be read still ends the task, as
    // failed, with this stream: else its save would never come, and the
    // next-task gate, which opens at the save, would stay shut for every
    // later task. The stream then went with its task, not to the next one.
    if (unread_end) {
        fail_task(st, self, result, tid, stream);
        return {};
    }
    // Written under the lock, as `error()` reads and clears it under the
    // lock in one step: no error stream is lost between the two.
    shared_write_locked(self, n_error, stream);
    return {};
}

nb::object error(Call &c) {
    auto [self] = c.args<1>();
    nb::object manager = get_attr(self, n_manager);
    Held held(get_attr(self, n_lock));
    nb::object text = steal(PyObject_GetItem(manager.ptr(), n_error));
    check(PyObject_SetItem(manager.ptr(), n_error, n_empty_text));
    return text;
}

nb::object finalize(Call &) { return {}; }

}  // namespace

const FunctionDef watcher_wake_def{"_watch_wake", watcher_wake, {Param("seconds", Check::number)}};
const FunctionDef watch_def{"_watch", watch, {Param("self")},
                            "Monitoring the result, record it whenever it is ready\n        "};
const FunctionDef process_def{
    "process", process, {Param("self"), Param("result")},
    "Process the result from the outcome of pipeline\n\n        Args:\n"
    "            result (Instruction): Instruction from the pipeline\n        "};
const FunctionDef error_def{"error", error, {Param("self")}, "Return the error to the client\n        "};
const FunctionDef finalize_def{"finalize", finalize, {Param("self"), Param("result", Check::exact_dict)}};

}  // namespace veltra::factory
