// cpp/modules/factory/answers.cpp: the answers of blocking reads, and whom each one is for.
//
// Two producers answer blocking reads: the storage worker the "read" requests
// that `load` (or a client through `execute`) queued, and result processing
// the commands (instructions of task -1) that users fed. Callers wait for
// them with `load` and `waitfor`, in their own threads, and several waits
// may run at once: users' commands side by side, loads beside commands. So
// every answer carries a tag that says whom it is for, and a wait takes only
// an answer for itself:
//
//   (kCommand, user)       a command's answer: the waits of the user who fed it
//   (kOwnRead, request)    the answer to a `load`'s own request (by identity)
//   (kOpenRead, None)      the answer to a "read" that no load waits for:
//                          any `waitfor("readfile")`
//   no tag                 an answer written into the slot by anything but
//                          the server: any `waitfor`, never a `load`
//
// The answer slot "waiter" of the shared run state shows the oldest answer
// that no wait has taken; later ones wait in the server's native state in the
// order they came, never overwriting one another. An answer to a request
// whose wait has ended, or that was queued before a restart (or, for one
// that no load waits for, before a build), is dropped: it would otherwise be
// handed to a later wait that asked for something else. Everything here is
// read and written holding `lock`, as the slot is.
#include "factory.hpp"

#include <utility>

namespace veltra::factory {

namespace {

const Name n_pipeline_flag{"pipeline"}, n_not_ready{"server not ready!"}, n_read{"read"};

/// The kinds of tag.
enum Tag : long { kCommand = 0, kOwnRead = 1, kOpenRead = 2 };

/// The states of a queued "read" request in `Core::reads`.
enum ReadState : long { kOpen = 0, kAwaited = 1, kAbandoned = 2 };

/// The flags that waits raise, as indexes of `Core::waits`.
enum Flag : int { kCommandFlag = 0, kReadFlag = 1 };

nb::object tag_of(Tag kind, nb::handle key) { return tuple_of({steal(PyLong_FromLong(kind)), key}); }

Tag kind_of(PyObject *tag) { return static_cast<Tag>(PyLong_AsLong(PyTuple_GET_ITEM(tag, 0))); }

PyObject *key_of(PyObject *tag) { return PyTuple_GET_ITEM(tag, 1); }

/// The key of a request in `Core::reads`: its identity.
nb::object identity(nb::handle request) { return steal(PyLong_FromVoidPtr(request.ptr())); }

/// What a wait takes.
struct Wanted {
    Flag flag;           ///< the flag it raised
    nb::handle user;     ///< a command wait: the caller's user
    nb::handle request;  ///< a load: its own "read" request; invalid for a `waitfor`
};

/// Whether an answer tagged `tag` (null: no tag) is for the wait `w`.
bool is_for(const Wanted &w, PyObject *tag) {
    if (!tag) return !w.request.is_valid();
    switch (kind_of(tag)) {
        case kCommand: return w.flag == kCommandFlag && same_text(key_of(tag), w.user.ptr());
        case kOwnRead: return w.request.is_valid() && key_of(tag) == w.request.ptr();
        case kOpenRead: return w.flag == kReadFlag && !w.request.is_valid();
    }
    return false;
}

/// Puts `answer`, tagged `tag`, into the slot when it is free and no older
/// answer waits, else behind the answers that wait. Holding `lock`. An
/// answer that comes when the shared run state has no slot (a restart emptied
/// it) is for nobody any more, and dropped.
void deliver(State &st, PyObject *self, nb::handle tag, nb::handle answer) {
    Core &core = core_of(st, self);
    nb::object manager = get_attr(self, n_manager);
    HoldingLock held(get_attr(self, n_lock));
    PyObject *found = nullptr;
    check(PyMapping_GetOptionalItem(manager.ptr(), n_waiter, &found));
    if (!found) return;
    nb::object slot = nb::steal(found);
    // An empty answer (a recorder that reads nothing) cannot stand in the
    // slot, where it would read as no answer: it waits behind it instead.
    if (slot.is_none() && PyList_GET_SIZE(core.held) == 0 && !answer.is_none()) {
        check(PyObject_SetItem(manager.ptr(), n_waiter, answer.ptr()));
        Py_XSETREF(core.slot_tag, Py_NewRef(tag.ptr()));
        return;
    }
    check(PyList_Append(core.held, tuple_of({tag, answer}).ptr()));
}

/// Takes the oldest answer for `w`, holding `lock`: the slot's, which the
/// oldest held answer then replaces, or a held one. Invalid when there is
/// none; `ready` false when the shared run state has no slot.
nb::object take(Core &core, PyObject *manager, const Wanted &w, bool &ready) {
    PyObject *found = nullptr;
    check(PyMapping_GetOptionalItem(manager, n_waiter, &found));
    ready = found != nullptr;
    if (!found) return {};
    nb::object slot = nb::steal(found);
    if (!slot.is_none() && is_for(w, core.slot_tag)) {
        nb::object next = nb::none();
        PyObject *next_tag = nullptr;
        if (PyList_GET_SIZE(core.held) > 0) {
            nb::object oldest = steal(PySequence_GetItem(core.held, 0));
            check(PySequence_DelItem(core.held, 0));
            next_tag = Py_NewRef(PyTuple_GET_ITEM(oldest.ptr(), 0));
            next = nb::borrow(PyTuple_GET_ITEM(oldest.ptr(), 1));
        }
        check(PyObject_SetItem(manager, n_waiter, next.ptr()));
        Py_XSETREF(core.slot_tag, next_tag);
        return slot;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(core.held); ++i) {
        PyObject *pair = PyList_GET_ITEM(core.held, i);
        if (!is_for(w, PyTuple_GET_ITEM(pair, 0))) continue;
        nb::object answer = nb::borrow(PyTuple_GET_ITEM(pair, 1));
        check(PySequence_DelItem(core.held, i));
        return answer;
    }
    return {};
}

/// The pause between two looks for an answer.
constexpr double kAnswerPause = 0.005;

/// Raises the flag `otype` to `value`, waits until an answer for `w` comes
/// and takes it, and lowers the flag unless another wait on it runs. "server
/// not ready!" when the shared run state has no slot (not built yet, or
/// restarted) or the server stops, with `answered` false; the flag then keeps
/// `value`.
nb::object wait_for_answer(State &st, PyObject *self, const Wanted &w, PyObject *otype, PyObject *value,
                           bool &answered) {
    Core &core = core_of(st, self);
    core.waits[w.flag].fetch_add(1);
    struct Counted {
        std::atomic<int> &waits;
        ~Counted() { waits.fetch_sub(1); }
    } counted{core.waits[w.flag]};
    shared_write(self, otype, value);
    nb::object manager = get_attr(self, n_manager);
    nb::object lock = get_attr(self, n_lock);
    nb::object pause = steal(PyFloat_FromDouble(kAnswerPause));
    answered = false;
    for (;;) {
        nb::object answer;
        bool ready = true;
        {
            HoldingLock held(lock);
            answer = take(core, manager.ptr(), w, ready);
        }
        if (!ready) return nb::borrow(n_not_ready.get());
        if (answer.is_valid()) {
            answered = true;
            if (core.waits[w.flag].load() == 1)
                shared_write(self, otype, PyBool_Check(value) ? flag(false) : steal(PyList_New(0)));
            return answer;
        }
        if (stopped(st, self)) return nb::borrow(n_not_ready.get());
        call(st.sleep, pause);
    }
}

/// Marks the queued read `request` with `state`, holding `lock`.
void mark_read(State &st, PyObject *self, nb::handle request, ReadState state) {
    Core &core = core_of(st, self);
    HoldingLock held(get_attr(self, n_lock));
    nb::object entry = list_of({request, steal(PyLong_FromLong(state))});
    check(PyDict_SetItem(core.reads, identity(request).ptr(), entry.ptr()));
}

/// The load of `request` has ended without its answer. The request may be
/// queued still (the storage worker serves it once it runs), or served with
/// its answer not taken: either way its answer is nobody's now.
void abandon_read(State &st, PyObject *self, nb::handle request) {
    Core &core = core_of(st, self);
    nb::object manager = get_attr(self, n_manager);
    HoldingLock held(get_attr(self, n_lock));
    PyObject *entry = nullptr;
    check(PyDict_GetItemRef(core.reads, identity(request).ptr(), &entry));
    if (entry) {
        check(PyList_SetItem(entry, 1, PyLong_FromLong(kAbandoned)));
        Py_DECREF(entry);
        return;
    }
    const Wanted w{kReadFlag, {}, request};
    bool ready = true;
    take(core, manager.ptr(), w, ready);
}

nb::object waitfor(Call &c) {
    State &st = c.state<State>();
    auto [self, otype, value] = c.args<3>();
    // Only the two flags the server's readers raise: a caller names no other
    // entry of the shared run state.
    const bool command = same_text(otype, n_pipeline_flag);
    if (!command && !same_text(otype, n_readfile))
        raise(PyExc_ValueError, "waitfor waits on 'pipeline' or 'readfile', not %R", otype);
    bool answered = false;
    if (!command) return wait_for_answer(st, self, {kReadFlag, {}, {}}, otype, value, answered);
    // A command's answer is its user's: a caller without a login has none.
    nb::object user = caller(self, n_self);
    return wait_for_answer(st, self, {kCommandFlag, user, {}}, otype, value, answered);
}

nb::object load(Call &c) {
    State &st = c.state<State>();
    auto [self, tid, limit] = c.args<3>();
    check_owner(st, self, tid);
    nb::object request = list_of({n_read.get(), tid, limit});
    mark_read(st, self, request, kAwaited);
    call_method(get_attr(scheduler_of(self), n_result), n_put, request);
    bool answered = false;
    nb::object answer = wait_for_answer(st, self, {kReadFlag, {}, request}, n_readfile, Py_True, answered);
    if (!answered) abandon_read(st, self, request);
    return answer;
}

}  // namespace

void read_queued(State &st, PyObject *self, nb::handle request) { mark_read(st, self, request, kOpen); }

void deliver_read(State &st, PyObject *self, nb::handle request, nb::handle answer) {
    Core &core = core_of(st, self);
    long state = kOpen;
    {
        HoldingLock held(get_attr(self, n_lock));
        nb::object key = identity(request);
        PyObject *entry = nullptr;
        check(PyDict_Pop(core.reads, key.ptr(), &entry));
        nb::object found = nb::steal(entry);
        // Only this request's own entry: one that went, and a new request
        // that took its place in memory, would share its identity.
        if (found.is_valid() && PyList_GET_ITEM(found.ptr(), 0) == request.ptr())
            state = PyLong_AsLong(PyList_GET_ITEM(found.ptr(), 1));
    }
    if (state == kAbandoned) return;
    deliver(st, self, state == kAwaited ? tag_of(kOwnRead, request) : tag_of(kOpenRead, nb::none()), answer);
}

void command_fed(State &st, PyObject *self, nb::handle user) {
    Core &core = core_of(st, self);
    HoldingLock held(get_attr(self, n_lock));
    PyObject *count = nullptr;
    check(PyDict_GetItemRef(core.commands, user.ptr(), &count));
    const long fed = count ? PyLong_AsLong(nb::steal(count).ptr()) : 0;
    check(PyDict_SetItem(core.commands, user.ptr(), steal(PyLong_FromLong(fed + 1)).ptr()));
}

bool command_awaited(State &st, PyObject *self, nb::handle user) {
    Core &core = core_of(st, self);
    HoldingLock held(get_attr(self, n_lock));
    return check(PyDict_Contains(core.commands, user.ptr())) == 1;
}

void deliver_command(State &st, PyObject *self, nb::handle user, nb::handle answer) {
    Core &core = core_of(st, self);
    {
        HoldingLock held(get_attr(self, n_lock));
        PyObject *count = nullptr;
        check(PyDict_GetItemRef(core.commands, user.ptr(), &count));
        if (count) {
            const long left = PyLong_AsLong(nb::steal(count).ptr()) - 1;
            if (left > 0) check(PyDict_SetItem(core.commands, user.ptr(), steal(PyLong_FromLong(left)).ptr()));
            else check(PyDict_DelItem(core.commands, user.ptr()));
        }
    }
    deliver(st, self, tag_of(kCommand, user), answer);
}

void renew_answers(State &st, PyObject *self, bool restart) {
    Core &core = core_of(st, self);
    HoldingLock held(get_attr(self, n_lock));
    check(PyList_SetSlice(core.held, 0, PY_SSIZE_T_MAX, nullptr));
    Py_CLEAR(core.slot_tag);
    // Reads queued before: a restart has ended every wait; a build leaves the
    // loads that wait their answers.
    PyObject *key = nullptr, *entry = nullptr;
    Py_ssize_t pos = 0;
    nb::object abandoned = steal(PyLong_FromLong(kAbandoned));
    while (PyDict_Next(core.reads, &pos, &key, &entry))
        if (restart || PyLong_AsLong(PyList_GET_ITEM(entry, 1)) == kOpen)
            check(PyList_SetItem(entry, 1, Py_NewRef(abandoned.ptr())));
}

const FunctionDef load_def{
    "load", load, {Param("self"), Param("tid", Check::exact_int), Param("limit", Check::exact_int).def(100)}};
const FunctionDef waitfor_def{
    "waitfor", waitfor, {Param("self"), Param("otype", Check::exact_str).def("pipeline"), Param("value").def(true)},
    "Blocking method\n        "};

}  // namespace veltra::factory
