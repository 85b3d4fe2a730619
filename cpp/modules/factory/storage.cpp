// cpp/modules/factory/storage.cpp: the storage worker and the requests it serves.
//
// Saving a finished task, the tasks' database rows, the recorder's deferred
// writes and the reads that a client waits for go through the scheduler's
// result queue, served one request at a time, in arrival order, by the
// storage worker (`_final`, on F/Monitor). `execute`, `save` and `fetch`
// queue requests, and so does `load`, which waits for the answer to its
// "read" (answers.cpp).
#include "factory.hpp"


namespace veltra::factory {

namespace {

const Name n_proceed{"proceed"}, n_ckpt{"ckpt"}, n_tid_kw{"tid"}, n_wicom{"wicom"}, n_committed{"committed"},
    n_pop{"pop"}, n_save{"save"}, n_read{"read"}, n_fetch{"fetch"}, n_write{"write"}, n_execute{"execute"},
    n_finalize{"finalize"}, n_name{"name"}, n_cancel{"cancel"}, n_Failed{"Failed"}, n_monitor_folder{"log/monitor"},
    n_taken{"taken"}, n_settle{"settle"};

/// How many storage requests the calling thread has queued: an end of a
/// generation that serves a request also serves what serving it queued
/// (a saved task's row).
thread_local Py_ssize_t queued_here = 0;

/// The system name that a "save" request's failure text names.
constexpr const char *kUnnamedSystem = "checkpoint";

/// A failure of the concrete server's hook `finalize`: logged at critical
/// level, as the monitor's thread names it, and written with its traceback
/// under "log/monitor" in the home folder.
void report_hook_failure(State &st, PyObject *self, nb::handle failure) {
    Handling handling(failure);
    nb::object thread_name = get_attr(call(st.current_thread), n_name);
    // The hook's text may quote a client's (the name of the task it ended):
    // one line, escaped as `log_quoting` shows it.
    nb::object logged = log_line(self, n_critical, loggable(failure_line(failure, thread_name)));
    nb::object folder = steal(PyNumber_TrueDivide(get_attr(self, n_home).ptr(), n_monitor_folder));
    call(st.trace, folder, logged);
}

/// A task whose save the recorder could not make (its results cannot be
/// written: a full disk) ends "Failed" all the same: else it would read
/// "Running" for ever. The recorder marks it as it marks a cancelled task,
/// in its record and, where it can be written, in the task's row; what is
/// still in memory stays there.
void fail_unsaved(PyObject *self, nb::handle tid) {
    nb::object unmarked =
        failure_of(PyExc_Exception, [&] { call_method(recorder_of(self), n_cancel, tid, n_Failed.get()); });
    if (unmarked.is_valid())
        log_quoting(self, n_error_level, format("Task[%S] could not be marked failed: %U", tid.ptr(),
                                                error_text(unmarked).ptr()));
}

void serve_request(State &st, PyObject *self, nb::handle request);

/// Opens the next-task gate of the save whose cell is `cell`, the list
/// [factory], unless it was opened: the opening appends its outcome to the
/// cell, None, or the failure of the factory's `proceed`.
void open_once(PyObject *cell) {
    if (PyList_GET_SIZE(cell) > 1) return;
    check(PyList_Append(cell, Py_None));
    nb::object failure = failure_of(PyExc_Exception, [&] { call_method(PyList_GET_ITEM(cell, 0), n_proceed); });
    if (failure.is_valid()) check(PyList_SetItem(cell, 1, failure.release().ptr()));
}

/// The opener that a save hands to its registry's checkpoint: it opens the
/// gate of the save whose cell is its closure, and keeps a failure of that
/// for the save, which the checkpoint goes on.
nb::object open_gate(Call &c) {
    open_once(c.closure);
    return {};
}

const FunctionDef open_gate_def{"open_gate", open_gate, {}};

/// The next-task gate of a "save" that the storage worker claimed: it opens
/// once, at `open` or through the callable `opener`, or at the latest when
/// serving the request ends, also through a failure: else the task runner
/// would wait for ever. An opening that fails (the concrete server's
/// `proceed` raises) is logged with its reason and the gate is opened as the
/// factory's own `proceed` does, within the generation that the save began
/// in: the save goes on, and the next task runs.
class NextTask {
  public:
    NextTask(State &st, PyObject *self) : st_(st), cell_(list_of({self})), life_(life_of(st, self)) {}
    NextTask(const NextTask &) = delete;
    NextTask &operator=(const NextTask &) = delete;
    ~NextTask() {
        if (PyList_GET_SIZE(cell_.ptr()) > 1) return;
        PyObject *pending = PyErr_GetRaisedException();
        nb::object failure = failure_of(PyExc_BaseException, [&] { open(); });
        if (failure.is_valid())
            failure_of(PyExc_BaseException, [&] {
                log_quoting(PyList_GET_ITEM(cell_.ptr(), 0), n_error_level,
                            format("Failed to open the next-task gate: %U", error_text(failure).ptr()));
            });
        PyErr_SetRaisedException(pending);
    }
    /// Opens the gate unless it was opened; a failure of its opening, here
    /// or through the opener, is logged once and the gate opened all the same.
    void open() {
        open_once(cell_.ptr());
        nb::object failure = steal(PyList_GetItemRef(cell_.ptr(), 1));
        if (failure.is_none()) return;
        check(PyList_SetItem(cell_.ptr(), 1, nb::none().release().ptr()));
        PyObject *self = PyList_GET_ITEM(cell_.ptr(), 0);
        log_line(self, n_error_level,
                 format("Failed to open the next-task gate: %U; it is opened all the same", error_text(failure).ptr()));
        // The save goes on also when this fails: its task's end is kept.
        nb::object again = failure_of(PyExc_Exception, [&] { open_gate_within(st_, self, life_); });
        if (again.is_valid())
            log_line(self, n_error_level,
                     format("Failed to open the next-task gate: %U", error_text(again).ptr()));
    }
    /// A callable that opens this gate, for a checkpoint to call once it
    /// has taken the task's content.
    nb::object opener() {
        PyObject *module = PyType_GetModule(reinterpret_cast<PyTypeObject *>(st_.core_type));
        if (!module) throw_error();
        return make_closure(module, open_gate_def, open_gate_def.name, cell_);
    }

  private:
    State &st_;
    nb::object cell_;  ///< [factory], and the outcome of the gate's opening once it was opened
    Life life_;        ///< the generation that the save began in
};

/// Lets the recorder write what could not be written earlier (the rows of
/// tasks that another program's lock on the database kept out, what a full
/// disk refused), when it offers that (`settle`): the storage worker calls
/// it whenever it has nothing else to do, and once more when its generation
/// ends (`now`: at once, whatever pause the recorder keeps between its tries,
/// as the server may stop next).
void settle_rows(PyObject *self, bool now) {
    nb::object failure = failure_of(PyExc_Exception, [&] {
        PyObject *found = nullptr;
        check(PyObject_GetOptionalAttr(recorder_of(self).ptr(), n_settle, &found));
        nb::object settle = nb::steal(found);
        if (!settle.is_valid()) return;
        if (now) steal(PyObject_CallOneArg(settle.ptr(), Py_True));
        else steal(PyObject_CallNoArgs(settle.ptr()));
    });
    if (failure.is_valid())
        log_quoting(self, n_warning, format("Failed to write the rows and marks refused earlier: %U",
                                            error_text(failure).ptr()));
}

/// Has the recorder save task `tid` with the keywords `meta` and writes the
/// row statement that it answers: queued as a "replace" request, or
/// (`at_once`, by whoever serves the storage requests now) served at once.
/// A save that the recorder cannot make marks the task failed and raises.
/// Answers the recorder's result.
nb::object recorder_save(State &st, PyObject *self, nb::handle tid, nb::handle meta, bool at_once) {
    nb::object save = get_attr(recorder_of(self), n_save);
    nb::object positional = tuple_of({tid});
    nb::object answer;
    nb::object unsaved =
        failure_of(PyExc_Exception, [&] { answer = steal(PyObject_Call(save.ptr(), positional.ptr(), meta.ptr())); });
    if (unsaved.is_valid()) {
        // Reported as any request that cannot be served, once the task is marked.
        fail_unsaved(self, tid);
        PyErr_SetRaisedException(unsaved.release().ptr());
        throw_error();
    }
    nb::object pair = steal(PySequence_Tuple(answer.ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2)
        raise(PyExc_ValueError, "the recorder's save answered %zd values instead of 2", PyTuple_GET_SIZE(pair.ptr()));
    nb::object statement = steal(PySequence_List(PyTuple_GET_ITEM(pair.ptr(), 1)));
    check(PyList_Insert(statement.ptr(), 0, n_replace));
    if (at_once) serve_request(st, self, statement);
    else steal(PyObject_Call(get_attr(self, n_execute).ptr(), steal(PyList_AsTuple(statement.ptr())).ptr(), nullptr));
    return nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
}

/// Serves a "save" request: checkpoints and commits the task's registry as
/// the task left it, opening the next-task gate as soon as the registry has
/// taken that content, has the recorder save the task, queues the row's
/// replacement and owes `finalize` a non-empty result map.
void serve_save(State &st, PyObject *self, nb::handle tid, nb::handle meta, NextTask &gate) {
    if (!PyDict_Check(meta.ptr())) raise(PyExc_TypeError, "a save request carries a map of settings");
    PyObject *named = nullptr;
    check(PyDict_Pop(meta.ptr(), n_system, &named));
    nb::object system = named ? nb::steal(named) : str(kUnnamedSystem);

    // The commit holds the registry as this task left it, never a write of
    // the next task's: a registry opens the gate once it has taken its
    // content, before it writes its files and commits them; anything else
    // kept as the task's registry is saved before the gate opens.
    nb::object committed = recover(
        PyExc_Exception,
        [&] {
            nb::object vault = get_attr(recorder_of(self), n_vault);
            nb::object registry = get_attr(steal(PyObject_GetItem(vault.ptr(), tid.ptr())), n_ckpt);
            nb::object checkpoint = get_attr(registry, n_checkpoint);
            if (!PyObject_TypeCheck(registry.ptr(), reinterpret_cast<PyTypeObject *>(st.registry)))
                return call_kw(checkpoint.ptr(), {},
                               {{n_tid_kw, tid.ptr()}, {n_ckpt, registry.ptr()}, {n_wicom, Py_True}});
            nb::object opener = gate.opener();
            return call_kw(checkpoint.ptr(), {},
                           {{n_tid_kw, tid.ptr()},
                            {n_ckpt, registry.ptr()},
                            {n_wicom, Py_True},
                            {n_taken, opener.ptr()}});
        },
        [&](nb::handle error) {
            return log_quoting(self, n_error_level,
                               format("Failed to checkpoint for %S, %U!", system.ptr(),
                                      error_text(error).ptr()));
        });
    gate.open();
    check(PyDict_SetItem(meta.ptr(), n_committed, committed.ptr()));

    nb::object result = recorder_save(st, self, tid, meta, /*at_once=*/false);
    if (!PyDict_Check(result.ptr()) || PyDict_GET_SIZE(result.ptr()) == 0) return;
    // The concrete server's hook runs once the thread has let go of the
    // server's locks (after this request, or after the transition that
    // served it): it may call any operation of the server, a transition
    // among them. A hook that fails is reported as a failed step of a
    // monitor is, so that it is seen; the storage worker goes on with its
    // requests.
    nb::object server = nb::borrow(self);
    after_own_steps([&st, server, result] {
        nb::object failure = failure_of(PyExc_Exception, [&] { call_method(server, n_finalize, result); });
        if (failure.is_valid()) report_hook_failure(st, server.ptr(), failure);
    });
}

/// Serves one request, `request`; `op` is its name and `args` the tuple of
/// the rest.
void serve(State &st, PyObject *self, nb::handle request, nb::handle op, nb::handle args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (same_text(op.ptr(), n_save)) {
        // A task that was cancelled or cut off is saved no more: its end came
        // after the cancel, which opened the gate for the next task, and that
        // may run now. A claimed task is being saved until the save is done:
        // a cancel meanwhile waits for it.
        nb::handle tid = n >= 1 ? nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)) : nb::handle();
        bool claimed = true;
        if (tid.is_valid()) failure_of(PyExc_Exception, [&] { claimed = claim_end(st, self, tid); });
        if (!claimed) {
            log_quoting(self, n_info_level, format("Task[%S] has ended: its save is dropped", tid.ptr()));
            return;
        }
        struct Claim {
            State &st;
            PyObject *self;
            nb::handle tid;
            ~Claim() {
                if (!tid.is_valid()) return;
                PyObject *pending = PyErr_GetRaisedException();
                failure_of(PyExc_BaseException, [&] { end_claimed(st, self, tid); });
                PyErr_SetRaisedException(pending);
            }
        } claim{st, self, tid};
        // After every other "save" the next-task gate is open, whatever the
        // rest of the request holds.
        NextTask gate(st, self);
        if (n != 2) raise(PyExc_TypeError, "a save request carries a task id and a map of settings");
        serve_save(st, self, PyTuple_GET_ITEM(args.ptr(), 0), PyTuple_GET_ITEM(args.ptr(), 1), gate);
    } else if (same_text(op.ptr(), n_read)) {
        // A read whose wait has ended, or whose generation has, is passed over.
        if (!read_wanted(st, self, request)) return;
        nb::object answer = steal(PyObject_Call(get_attr(recorder_of(self), n_read).ptr(), args.ptr(), nullptr));
        deliver_read(st, self, request, answer);
    } else if (same_text(op.ptr(), n_fetch)) {
        steal(PyObject_Call(get_attr(recorder_of(self), n_write).ptr(), args.ptr(), nullptr));
    } else if (same_text(op.ptr(), n_insert) || same_text(op.ptr(), n_replace)) {
        if (n == 0) return;
        // A statement the database refuses is logged with its text alone
        // (for SQL, the "SQL: " line the store logged) and dropped.
        nb::object operation = steal(PyObject_GetAttr(self, op.ptr()));
        nb::object failure = failure_of(PyExc_Exception, [&] { steal(PyObject_Call(operation.ptr(), args.ptr(), nullptr)); });
        if (failure.is_valid()) log_quoting(self, n_error_level, error_text(failure));
    }
    // Any other name is taken and dropped.
}

/// Serves a request taken off the queue. A request that cannot be served is
/// logged and dropped, and a failed read answers its waiter with the failure
/// text: the storage worker is the only one, and every later request (a
/// client's blocking read among them) waits on it.
void serve_request(State &st, PyObject *self, nb::handle request) {
    nb::object op;
    nb::object failure = failure_of(PyExc_Exception, [&] {
        if (!PyList_Check(request.ptr()) || PyList_GET_SIZE(request.ptr()) == 0)
            raise(PyExc_TypeError, "a storage request is a list that starts with its operation's name");
        op = steal(PyList_GetItemRef(request.ptr(), 0));
        nb::object args = steal(PyList_GetSlice(request.ptr(), 1, PyList_GET_SIZE(request.ptr())));
        serve(st, self, request, op, steal(PyList_AsTuple(args.ptr())));
    });
    if (failure.is_valid()) {
        nb::object logged = log_quoting(self, n_error_level,
                                        format("Failed to serve the storage request %R: %U", request.ptr(),
                                               error_text(failure).ptr()));
        if (op.is_valid() && same_text(op.ptr(), n_read)) deliver_read(st, self, request, logged);
    }
}

nb::object final_step(Call &c) {
    State &st = c.state<State>();
    auto [self] = c.args<1>();
    Core &core = core_of(st, self);
    nb::object queue = get_attr(scheduler_of(self), n_result);
    nb::object slice = steal(PyFloat_FromDouble(kWaitSlice));
    for (;;) {
        {
            // Taken and served in one hold: a shutdown that serves what is
            // left waits for this request, and the requests keep their order.
            Held one_at_a_time(core.serving);
            nb::object request;
            nb::object empty =
                failure_of(st.empty, [&] { request = call_method(queue, n_get, nb::handle(Py_True), slice); });
            if (!empty.is_valid()) {
                serve_request(st, self, request);
                return {};
            }
            settle_rows(self, /*now=*/false);
        }
        // The monitor ends at "SHUTDOWN" once nothing waits in the queue.
        if (shutting_down(self)) return {};
    }
}

nb::object execute(Call &c) {
    auto [self, operation] = c.args<2>();
    nb::object request = steal(PySequence_List(c.varargs));
    check(PyList_Insert(request.ptr(), 0, operation));
    if (same_text(operation, n_read)) read_queued(c.state<State>(), self, request);
    call_method(get_attr(scheduler_of(self), n_result), n_put, request);
    ++queued_here;
    return {};
}

nb::object save(Call &c) {
    auto [self, tid] = c.args<2>();
    check_owner(c.state<State>(), self, tid);
    nb::object queue = get_attr(scheduler_of(self), n_result);
    // The caller's system is asked before the lock is taken: `system` calls
    // the concrete server's `client()`, which must not run under it.
    if (check(PyDict_Contains(c.varkw, n_system)) == 0)
        check(PyDict_SetItem(c.varkw, n_system, call_method(self, n_system).ptr()));
    Held held(get_attr(self, n_lock));
    call_method(queue, n_put, list_of({n_save.get(), tid, c.varkw}));
    ++queued_here;
    return {};
}

nb::object fetch(Call &c) {
    auto [self, tid, start, stop, meta, chunk, compression, clear] = c.args<8>();
    check_owner(c.state<State>(), self, tid);
    // A copy: the results that the recorder keeps in memory are its own
    // maps, which its save writes to the data file later.
    nb::object answer =
        answer_copy(c.state<State>(), call_method(recorder_of(self), n_fetch, tid, start, stop, meta));
    if (truth(chunk)) {
        nb::object request = list_of({n_fetch.get(), tid, start, steal(PyDict_New()), compression, clear});
        call_method(get_attr(scheduler_of(self), n_result), n_put, request);
        ++queued_here;
    }
    return answer;
}

}  // namespace

void end_cut_off(State &st, PyObject *self, nb::handle tid, nb::handle error) {
    nb::object meta = steal(PyDict_New());
    check(PyDict_SetItem(meta.ptr(), n_committed, n_empty_text));
    check(PyDict_SetItem(meta.ptr(), n_error, error.ptr()));
    nb::object failure = failure_of(PyExc_Exception, [&] { recorder_save(st, self, tid, meta, /*at_once=*/true); });
    if (failure.is_valid())
        log_quoting(self, n_error_level,
                    format("Task[%S] could not be saved as cut off: %U", tid.ptr(), error_text(failure).ptr()));
}

void serve_queued(State &st, PyObject *self, Py_ssize_t &left) {
    nb::object queue = get_attr(scheduler_of(self), n_result);
    Held one_at_a_time(core_of(st, self).serving);
    while (left > 0) {
        nb::object request;
        if (failure_of(st.empty, [&] { request = call_method(queue, n_get, nb::handle(Py_False)); }).is_valid())
            break;
        --left;
        const Py_ssize_t before = queued_here;
        serve_request(st, self, request);
        left += queued_here - before;
    }
    settle_rows(self, /*now=*/true);
}

const FunctionDef final_def{"_final", final_step, {Param("self")},
                            "Save the result to a local file or read data from a file\n        "};
const FunctionDef execute_def{"execute", execute, {Param("self"), Param("operation", Check::exact_str), var_args()}};
const FunctionDef save_def{"save", save, {Param("self"), Param("tid", Check::exact_int), var_kwargs("kwds")}};
const FunctionDef fetch_def{
    "fetch",
    fetch,
    {Param("self"), Param("tid", Check::exact_int), Param("start", Check::exact_int).def(0),
     Param("stop", Check::exact_int).def(-1), Param("meta").def(false), Param("chunk").def(true),
     Param("compression", Check::exact_int).def(0), Param("clear").def(true)}};

}  // namespace veltra::factory
