// cpp/modules/factory/answers.cpp: the answers of blocking reads, and whom each one is for.
//
// Two producers answer blocking reads: the storage worker the "read" requests
// that `load` (or a client through `execute`) queued, and result processing
// the commands (instructions of task -1) that clients fed. Callers wait for
// them with `load` and `waitfor`, in their own threads, and several waits
// may run at once: clients' commands side by side, loads beside commands. So
// every answer has a recipient, and a wait takes only an answer for itself:
//
//   (kClient, address)   a command's answer: the waits of the client (its
//                        login address) that fed it
//   (kOwnRead, request)  the answer to a `load`'s own request (by identity)
//   (kOpenRead, None)    the answer to a "read" that no load waits for:
//                        any `waitfor("readfile")`
//   (kAnyWait, None)     a command's answer that no client fed through the
//                        server, given while a command wait runs: any `waitfor`
//   no recipient         an answer written into the slot by anything but the
//                        server: any `waitfor`, never a `load`
//
// A client address enters a recipient as its printed form, so that comparing
// recipients never runs code of the concrete server's while `lock` is held.
//
// `feed` gives every command a ticket (the member `_ticket`), kept in the
// server's native state with the client that fed it and the generation it
// was fed in, until its answer comes, and answered only in that generation:
// one fed between a restart and its build is refused, and one fed before the
// first build is dropped by it, since its answer would come in a generation
// that none of its client's waits belongs to. A command whose ticket is gone, because its generation ended
// (lifecycle.cpp) or a new login from its client's address replaced that
// client, or whose generation is not the one that runs, is nobody's: the
// instruction feeder drops it before it reaches a stage, and result
// processing drops its answer when it comes back. An answer is delivered in
// one hold of `lock` with the look at its generation.
//
// The answer slot "waiter" of the shared run state shows the oldest answer
// that no wait has taken; later ones wait in a box per recipient, in the
// order they came, never overwriting one another. A box holds at most
// kBoxBound answers: a client that feeds commands and never waits for them
// loses the oldest answers, with a warning, instead of growing the server
// without bound. An answer to a request whose wait has ended, or that an
// ended generation queued, is dropped: it would otherwise be handed to a later
// wait that asked for something else. The boxes, the slot's recipient, the
// tickets and the read requests are read and written holding `lock`, as the
// slot is.
#include "factory.hpp"

#include <utility>

namespace veltra::factory {

namespace {

const Name n_pipeline_flag{"pipeline"}, n_not_ready{"server not ready!"}, n_read{"read"}, n_ticket{"_ticket"},
    n_setdefault{"setdefault"};

/// The kinds of recipient.
enum Kind : long { kClient = 0, kOwnRead = 1, kOpenRead = 2, kAnyWait = 3 };

/// The states of a queued "read" request in `Core::reads`.
enum ReadState : long { kOpen = 0, kAwaited = 1, kAbandoned = 2 };

/// The flags that waits raise, as indexes of `Core::waits`.
enum Flag : int { kCommandFlag = 0, kReadFlag = 1 };

/// The most answers that one recipient's box keeps.
constexpr Py_ssize_t kBoxBound = 256;

nb::object recipient(Kind kind, nb::handle key) { return tuple_of({steal(PyLong_FromLong(kind)), key}); }

/// The recipient of the answers to the commands that the calling client feeds.
nb::object calling_client(PyObject *self) {
    return recipient(kClient, steal(PyObject_Repr(client_address(self).ptr())));
}

/// The key of a request in `Core::reads`: its identity.
nb::object identity(nb::handle request) { return steal(PyLong_FromVoidPtr(request.ptr())); }

/// What a wait takes.
struct Wanted {
    Flag flag;         ///< the flag it raised
    nb::object own;    ///< the recipient whose box it takes from
    bool load;         ///< a `load`, which takes only the answer to its own request
};

/// Whether the slot's answer, whose recipient is `tag` (null: none), is for the wait `w`.
bool is_for(const Wanted &w, PyObject *tag) {
    if (!tag) return !w.load;
    const long kind = PyLong_AsLong(PyTuple_GET_ITEM(tag, 0));
    if (kind == kAnyWait) return !w.load;
    return values_equal(tag, w.own);
}

/// Takes the entry at `at` out of `box`, the box of `key`, and drops the box
/// once it is empty: no empty box stays, so the server holds boxed answers
/// exactly while `boxes` is not empty. Answers the entry's answer. Holding
/// `lock`; the caller holds `key` and `box`.
nb::object unbox(Core &core, PyObject *key, PyObject *box, Py_ssize_t at) {
    nb::object entry = nb::borrow(PyList_GET_ITEM(box, at));
    check(PySequence_DelItem(box, at));
    if (PyList_GET_SIZE(box) == 0) check(PyDict_DelItem(core.boxes, key));
    return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
}

/// Moves the oldest boxed answer other than None into the empty slot, with
/// its recipient; the slot stays empty when there is none. Holding `lock`.
/// (An empty answer cannot stand in the slot, where it would read as no
/// answer: it is taken from its box.)
void refill_slot(Core &core, PyObject *manager) {
    nb::object oldest_key, oldest_box;
    unsigned long long oldest = 0;
    PyObject *key = nullptr, *box = nullptr;
    Py_ssize_t pos = 0, at = -1;
    while (PyDict_Next(core.boxes, &pos, &key, &box)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(box); ++i) {
            PyObject *entry = PyList_GET_ITEM(box, i);
            if (PyTuple_GET_ITEM(entry, 1) == Py_None) continue;
            const unsigned long long seq = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(entry, 0));
            if (!oldest_key.is_valid() || seq < oldest) {
                oldest_key = nb::borrow(key);
                oldest_box = nb::borrow(box);
                oldest = seq;
                at = i;
            }
            break;
        }
    }
    if (!oldest_key.is_valid()) {
        check(PyObject_SetItem(manager, n_waiter, Py_None));
        Py_CLEAR(core.slot_tag);
        return;
    }
    nb::object answer = unbox(core, oldest_key.ptr(), oldest_box.ptr(), at);
    check(PyObject_SetItem(manager, n_waiter, answer.ptr()));
    Py_XSETREF(core.slot_tag, oldest_key.release().ptr());
}

/// Puts `answer` for `to` into the slot when it is free and no older answer
/// waits, else into the box of `to`, holding `lock`. An answer that comes
/// when the shared run state has no slot (a restart emptied it) is for nobody
/// any more, and dropped; so is the oldest of a box that is full (`overflow`).
void deliver_holding(Core &core, PyObject *manager, nb::handle to, nb::handle answer, bool &overflow) {
    PyObject *found = nullptr;
    check(PyMapping_GetOptionalItem(manager, n_waiter, &found));
    if (!found) return;
    nb::object slot = nb::steal(found);
    if (slot.is_none() && PyDict_GET_SIZE(core.boxes) == 0 && !answer.is_none()) {
        check(PyObject_SetItem(manager, n_waiter, answer.ptr()));
        Py_XSETREF(core.slot_tag, Py_NewRef(to.ptr()));
        return;
    }
    nb::object box = call_method(nb::handle(core.boxes), n_setdefault, to, steal(PyList_New(0)));
    nb::object entry = tuple_of({steal(PyLong_FromUnsignedLongLong(core.next_seq++)), answer});
    check(PyList_Append(box.ptr(), entry.ptr()));
    if (PyList_GET_SIZE(box.ptr()) > kBoxBound) {
        check(PySequence_DelItem(box.ptr(), 0));
        overflow = true;
    }
}

/// Warns, once `lock` is free (the logger runs handlers of any kind), that
/// the box of `to` was full and lost its oldest answer.
void warn_overflow(PyObject *self, nb::handle to) {
    log_quoting(self, n_warning,
                format("More than %zd answers wait for %S: the oldest is dropped", kBoxBound, to.ptr()));
}

/// Takes the oldest answer for `w`, holding `lock`: the slot's, which the
/// oldest boxed answer then replaces, or one from its box (for a `waitfor`,
/// also from the box of answers for any wait). Invalid when there is none;
/// `ready` false when the shared run state has no slot.
nb::object take(Core &core, PyObject *manager, const Wanted &w, bool &ready) {
    PyObject *found = nullptr;
    check(PyMapping_GetOptionalItem(manager, n_waiter, &found));
    ready = found != nullptr;
    if (!found) return {};
    nb::object slot = nb::steal(found);
    if (!slot.is_none() && is_for(w, core.slot_tag)) {
        refill_slot(core, manager);
        return slot;
    }
    nb::object any = recipient(kAnyWait, nb::none());
    for (PyObject *key : {w.own.ptr(), w.load ? nullptr : any.ptr()}) {
        if (!key) continue;
        PyObject *box = nullptr;
        check(PyDict_GetItemRef(core.boxes, key, &box));
        if (!box) continue;
        nb::object owned = nb::steal(box);
        return unbox(core, key, box, 0);
    }
    return {};
}

/// The pause between two looks for an answer.
constexpr double kAnswerPause = 0.005;

/// Raises the flag `otype` to `value`, waits until an answer for `w` comes
/// and takes it, and lowers the flag unless another wait on it runs. "server
/// not ready!" when the generation in which the wait began ends (or had
/// ended, or none has begun and the shared run state has no slot), with
/// `answered` false; the flag then keeps `value`.
///
/// A wait counts itself and raises the flag in one hold of `lock`, and the
/// wait that takes an answer counts itself out and, when it was the last
/// one, lowers the flag in the hold in which it takes the answer: another
/// wait's raise lands wholly before that step or wholly after it, so the
/// flag is never left down while a wait on it runs.
nb::object wait_for_answer(State &st, PyObject *self, const Wanted &w, PyObject *otype, PyObject *value,
                           bool &answered) {
    Core &core = core_of(st, self);
    const Life life = life_of(st, self);
    nb::object manager = get_attr(self, n_manager);
    nb::object lock = get_attr(self, n_lock);
    // Counts the wait out on a way out without an answer.
    struct Counted {
        std::atomic<int> &waits;
        bool in = false;
        ~Counted() {
            if (in) waits.fetch_sub(1);
        }
    } counted{core.waits[w.flag]};
    {
        Held held(lock);
        counted.waits.fetch_add(1);
        counted.in = true;
        check(PyObject_SetItem(manager.ptr(), otype, value));
    }
    nb::object pause = steal(PyFloat_FromDouble(kAnswerPause));
    answered = false;
    for (;;) {
        if (!still_current(st, self, life)) return nb::borrow(n_not_ready.get());
        nb::object answer;
        bool ready = true;
        {
            Held held(lock);
            answer = take(core, manager.ptr(), w, ready);
            if (answer.is_valid()) {
                counted.in = false;
                if (counted.waits.fetch_sub(1) == 1) {
                    nb::object lowered = PyBool_Check(value) ? flag(false) : steal(PyList_New(0));
                    check(PyObject_SetItem(manager.ptr(), otype, lowered.ptr()));
                }
            }
        }
        if (!ready) return nb::borrow(n_not_ready.get());
        if (answer.is_valid()) {
            answered = true;
            return answer;
        }
        call(st.sleep, pause);
    }
}

/// Marks the queued read `request` with `state`, holding `lock`.
void mark_read(State &st, PyObject *self, nb::handle request, ReadState state) {
    Core &core = core_of(st, self);
    Held held(get_attr(self, n_lock));
    nb::object entry = list_of({request, steal(PyLong_FromLong(state))});
    check(PyDict_SetItem(core.reads, identity(request).ptr(), entry.ptr()));
}

/// The load of `request` has ended without its answer. The request may be
/// queued still (the storage worker passes over it), or served with its
/// answer not taken: either way its answer is nobody's now.
void abandon_read(State &st, PyObject *self, nb::handle request) {
    Core &core = core_of(st, self);
    nb::object manager = get_attr(self, n_manager);
    Held held(get_attr(self, n_lock));
    PyObject *entry = nullptr;
    check(PyDict_GetItemRef(core.reads, identity(request).ptr(), &entry));
    if (entry) {
        check(PyList_SetItem(entry, 1, PyLong_FromLong(kAbandoned)));
        Py_DECREF(entry);
        return;
    }
    const Wanted w{kReadFlag, recipient(kOwnRead, identity(request)), true};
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
    if (!command) return wait_for_answer(st, self, {kReadFlag, recipient(kOpenRead, nb::none()), false}, otype, value, answered);
    // A command's answer is its client's: a caller without a login has none.
    caller(self, n_self);
    return wait_for_answer(st, self, {kCommandFlag, calling_client(self), false}, otype, value, answered);
}

nb::object load(Call &c) {
    State &st = c.state<State>();
    auto [self, tid, limit] = c.args<3>();
    check_owner(st, self, tid);
    nb::object request = list_of({n_read.get(), tid, limit});
    mark_read(st, self, request, kAwaited);
    call_method(get_attr(scheduler_of(self), n_result), n_put, request);
    bool answered = false;
    nb::object answer = wait_for_answer(st, self, {kReadFlag, recipient(kOwnRead, identity(request)), true},
                                        n_readfile, Py_True, answered);
    if (!answered) abandon_read(st, self, request);
    return answer;
}

/// The places of a ticket's entry in `Core::tickets`: [recipient, answers to
/// come, the life of the generation the command was fed in].
enum TicketEntry : Py_ssize_t { kRecipient = 0, kToCome = 1, kFedIn = 2 };

/// Whether the ticket entry `entry` belongs to the generation that runs:
/// a command is answered only in the generation it was fed in.
bool fed_in_current(Core &core, PyObject *entry) {
    return PyLong_AsUnsignedLongLong(PyList_GET_ITEM(entry, kFedIn)) == core.life.load();
}

/// The ticket of `instruction`, or invalid when it has none.
nb::object ticket_of(nb::handle instruction) {
    PyObject *found = nullptr;
    check(PyObject_GetOptionalAttr(instruction.ptr(), n_ticket, &found));
    return nb::steal(found);
}

}  // namespace

void read_queued(State &st, PyObject *self, nb::handle request) { mark_read(st, self, request, kOpen); }

bool read_wanted(State &st, PyObject *self, nb::handle request) {
    Core &core = core_of(st, self);
    Held held(get_attr(self, n_lock));
    PyObject *entry = nullptr;
    check(PyDict_GetItemRef(core.reads, identity(request).ptr(), &entry));
    if (!entry) return true;
    nb::object found = nb::steal(entry);
    if (PyList_GET_ITEM(found.ptr(), 0) != request.ptr()) return true;
    if (PyLong_AsLong(PyList_GET_ITEM(found.ptr(), 1)) != kAbandoned) return true;
    check(PyDict_DelItem(core.reads, identity(request).ptr()));
    return false;
}

void deliver_read(State &st, PyObject *self, nb::handle request, nb::handle answer) {
    Core &core = core_of(st, self);
    nb::object manager = get_attr(self, n_manager);
    nb::object to;
    bool overflow = false;
    {
        // The request's entry is taken and its answer delivered in one hold:
        // a generation's end between the two would otherwise miss the entry
        // (taken) and then see the answer arrive in the next generation.
        Held held(get_attr(self, n_lock));
        nb::object key = identity(request);
        PyObject *entry = nullptr;
        check(PyDict_Pop(core.reads, key.ptr(), &entry));
        nb::object found = nb::steal(entry);
        long state = kOpen;
        // Only this request's own entry: one that went, and a new request
        // that took its place in memory, would share its identity.
        if (found.is_valid() && PyList_GET_ITEM(found.ptr(), 0) == request.ptr())
            state = PyLong_AsLong(PyList_GET_ITEM(found.ptr(), 1));
        if (state == kAbandoned) return;
        to = state == kAwaited ? recipient(kOwnRead, key) : recipient(kOpenRead, nb::none());
        deliver_holding(core, manager.ptr(), to, answer, overflow);
    }
    if (overflow) warn_overflow(self, to);
}

bool command_fed(State &st, PyObject *self, nb::handle instruction, Life life) {
    Core &core = core_of(st, self);
    nb::object client = calling_client(self);
    // The ticket lives in the instruction's own members (a record keeps its
    // members in its `__dict__`, where reads of `_ticket` find it), read and
    // written there as a map: no code of the instruction's class runs, so it
    // is looked at and set in the same hold of `lock` in which it is
    // registered. Two feeds of one instruction at once then count one ticket
    // twice, instead of each setting a ticket of its own, the first one lost
    // with its answer.
    nb::object members = steal(PyObject_GenericGetDict(instruction.ptr(), nullptr));
    {
        Held held(get_attr(self, n_lock));
        // Taken only while the generation it was fed in has not ended (before
        // the first build: until the build begins the first one, which drops
        // it): a generation's end marks itself ended under this lock before
        // it drops the tickets, so a ticket is either dropped with them or
        // never kept.
        if (core.life.load() != life || life_ended(life)) return false;
        PyObject *carried = nullptr;
        check(PyDict_GetItemRef(members.ptr(), n_ticket, &carried));
        nb::object mine = nb::steal(carried);
        // The same command fed again by its client, its first answer still
        // to come: the ticket it carries stands for one more answer.
        if (mine.is_valid()) {
            PyObject *held_for = nullptr;
            check(PyDict_GetItemRef(core.tickets, mine.ptr(), &held_for));
            nb::object entry = nb::steal(held_for);
            if (entry.is_valid() && values_equal(PyList_GET_ITEM(entry.ptr(), kRecipient), client) &&
                fed_in_current(core, entry.ptr())) {
                nb::object more =
                    steal(PyNumber_Add(PyList_GET_ITEM(entry.ptr(), kToCome), steal(PyLong_FromLong(1)).ptr()));
                check(PyList_SetItem(entry.ptr(), kToCome, more.release().ptr()));
                return true;
            }
        }
        nb::object ticket = steal(PyLong_FromUnsignedLongLong(++core.next_ticket));
        nb::object entry = list_of({client, steal(PyLong_FromLong(1)), steal(PyLong_FromUnsignedLongLong(life))});
        check(PyDict_SetItem(core.tickets, ticket.ptr(), entry.ptr()));
        check(PyDict_SetItem(members.ptr(), n_ticket, ticket.ptr()));
    }
    return true;
}

bool command_live(State &st, PyObject *self, nb::handle instruction) {
    nb::object ticket = ticket_of(instruction);
    if (!ticket.is_valid()) return true;
    Core &core = core_of(st, self);
    Held held(get_attr(self, n_lock));
    PyObject *held_for = nullptr;
    check(PyDict_GetItemRef(core.tickets, ticket.ptr(), &held_for));
    nb::object entry = nb::steal(held_for);
    return entry.is_valid() && fed_in_current(core, entry.ptr());
}

Command command_of(State &st, PyObject *self, nb::handle result) {
    Core &core = core_of(st, self);
    nb::object ticket = ticket_of(result);
    if (!ticket.is_valid()) {
        // A command that no client fed through the server: an answer for
        // any command wait while one runs, else a result like any other.
        if (truth(shared_read(self, n_pipeline_flag)))
            return {true, recipient(kAnyWait, nb::none()), life_of(st, self)};
        return {false, {}, 0};
    }
    Held held(get_attr(self, n_lock));
    PyObject *held_for = nullptr;
    check(PyDict_GetItemRef(core.tickets, ticket.ptr(), &held_for));
    nb::object entry = nb::steal(held_for);
    if (!entry.is_valid() || !fed_in_current(core, entry.ptr())) return {true, {}, 0};
    const long left = PyLong_AsLong(PyList_GET_ITEM(entry.ptr(), kToCome)) - 1;
    if (left > 0) check(PyList_SetItem(entry.ptr(), kToCome, PyLong_FromLong(left)));
    else check(PyDict_DelItem(core.tickets, ticket.ptr()));
    return {true, nb::borrow(PyList_GET_ITEM(entry.ptr(), kRecipient)), core.life.load()};
}

void deliver_command(State &st, PyObject *self, const Command &command, nb::handle answer) {
    Core &core = core_of(st, self);
    nb::object manager = get_attr(self, n_manager);
    bool overflow = false;
    {
        // Delivered in the same hold as the look at the server's life: an
        // answer worked out while its generation ended is nobody's.
        Held held(get_attr(self, n_lock));
        if (core.life.load() != command.life) return;
        deliver_holding(core, manager.ptr(), command.to, answer, overflow);
    }
    if (overflow) warn_overflow(self, command.to);
}

void forget_client(State &st, PyObject *self) {
    Core &core = core_of(st, self);
    nb::object client = calling_client(self);
    nb::object manager = get_attr(self, n_manager);
    Held held(get_attr(self, n_lock));
    PyObject *box = nullptr;
    check(PyDict_Pop(core.boxes, client.ptr(), &box));
    Py_XDECREF(box);
    if (core.slot_tag && values_equal(core.slot_tag, client) &&
        check(PyMapping_HasKeyWithError(manager.ptr(), n_waiter)))
        refill_slot(core, manager.ptr());
    // The tickets of its commands in flight: their answers are dropped.
    nb::object tickets = steal(PyDict_Items(core.tickets));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tickets.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(tickets.ptr(), i);
        if (values_equal(PyList_GET_ITEM(PyTuple_GET_ITEM(pair, 1), 0), client))
            check(PyDict_DelItem(core.tickets, PyTuple_GET_ITEM(pair, 0)));
    }
}

void end_answers(State &st, PyObject *self) {
    Core &core = core_of(st, self);
    nb::object manager = get_attr(self, n_manager);
    Held held(get_attr(self, n_lock));
    PyDict_Clear(core.boxes);
    // The slot's answer, when the server put it there, went with its generation.
    if (core.slot_tag && check(PyMapping_HasKeyWithError(manager.ptr(), n_waiter)))
        check(PyObject_SetItem(manager.ptr(), n_waiter, Py_None));
    Py_CLEAR(core.slot_tag);
    PyDict_Clear(core.tickets);
    // Reads queued in the generation: nobody waits for their answers now.
    PyObject *key = nullptr, *entry = nullptr;
    Py_ssize_t pos = 0;
    nb::object abandoned = steal(PyLong_FromLong(kAbandoned));
    while (PyDict_Next(core.reads, &pos, &key, &entry))
        check(PyList_SetItem(entry, 1, Py_NewRef(abandoned.ptr())));
}

const FunctionDef load_def{
    "load", load, {Param("self"), Param("tid", Check::exact_int), Param("limit", Check::exact_int).def(100)}};
const FunctionDef waitfor_def{
    "waitfor", waitfor, {Param("self"), Param("otype", Check::exact_str).def("pipeline"), Param("value").def(true)},
    "Blocking method\n        "};

}  // namespace veltra::factory
