// cpp/modules/accbank/accounts.cpp: the account manager of veltra.bases.accbank.
//
// `OrvelAccount` keeps the users and systems in its store, and in memory the
// logins by client address (address -> (user, system)), one message queue per
// user and one registry per system in use.
//
// The account manager's three maps are dicts and its message queues deques of
// 100 records: every single read or write of them is atomic in the
// free-threaded interpreter, so the factory's threads use them without a lock.
// The steps that must be one step for other threads (login's writes and
// attach's walk and removals) also hold `accounts_lock`.
#include "accbank.hpp"

namespace veltra::accbank {

namespace {

constexpr size_t kQueueSize = 100;  ///< records a message queue keeps

const Name n_home{"home"}, n_db{"db"}, n_connection{"connection"}, n_registries{"_OrvelAccount__registry"},
    n_queues{"_OrvelAccount__msgqueue"}, n_select{"select"}, n_replace{"replace"}, n_verify{"verify"},
    n_load{"load"}, n_checkpoint{"checkpoint"}, n_cpdir{"cpdir"}, n_default_email{"default_email"},
    n_email{"email"}, n_status{"status"}, n_SID{"SID"}, n_maker{"maker"}, n_all{"all"}, n_admin{"admin"},
    n_runtime{"runtime"}, n_profile{"profile"}, n_memory{"memory"}, n_empty{""}, n_password{"password"},
    n_system{"system"}, n_user{"user"}, n_id{"id"}, n_sysm{"sysm"}, n_alive{"alive"}, n_tarvo{"tarvo"},
    n_in_use{"in use"};

/// Raises `type` carrying `text`, the text that a logger returned.
[[noreturn]] void raise_text(PyObject *type, nb::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw_error();
}

Py_ssize_t length(nb::handle obj) {
    const Py_ssize_t size = PyObject_Length(obj.ptr());
    if (size < 0) throw_error();
    return size;
}

nb::object item(nb::handle sequence, Py_ssize_t index) { return steal(PySequence_GetItem(sequence.ptr(), index)); }

/// The entry `name` of a mapping, or invalid when it has none.
nb::object entry(nb::handle map, PyObject *name) {
    PyObject *found = nullptr;
    check(PyMapping_GetOptionalItem(map.ptr(), name, &found));
    return nb::steal(found);
}

/// The keyword setting `name` given to the call (its **kwds), or invalid.
nb::object keyword(Call &c, PyObject *name) { return entry(c.varkw, name); }

/// Runs `db.select` for the rows whose column `column` equals `value` exactly.
nb::object select_equal(nb::handle db, nb::handle target, PyObject *value, PyObject *column, PyObject *table,
                        long limit) {
    nb::object pattern = list_of({value}), columns = list_of({column});
    nb::object count = steal(PyLong_FromLong(limit)), zero = steal(PyLong_FromLong(0));
    return call_method(db, n_select, target, pattern, columns, table, count, zero, Py_False, Py_False);
}

/// The first row of `rows`, or invalid when there is none.
nb::object first_row(nb::handle rows) {
    return length(rows) > 0 ? item(rows, 0) : nb::object();
}

/// Holds `accounts_lock` for its life. It is a Python lock: waiting for it
/// detaches the thread and a signal interrupts the wait. The steps under it
/// call into Python code (building a registry, checkpointing one, logging),
/// none of which comes back into an account manager, and the registry and
/// logging locks that they take are never held by a thread that waits for
/// this one; so no cycle of locks can form.
class AccountsHeld : public HoldingLock {
  public:
    explicit AccountsHeld(State &st) : HoldingLock(st.accounts_lock) {}
};

// --------------------------------------------------------------- the maps

/// A new, empty message queue: a deque that keeps the newest 100 records.
nb::object new_queue(State &st) {
    return call(nb::handle(st.deque), steal(PyTuple_New(0)), steal(PyLong_FromSize_t(kQueueSize)));
}

/// Names that the message-queue map holds for everyone ("admin" and the
/// shared maps) or that `msgqueue` reads as the whole map ("all"); no user
/// may be signed up under them.
bool reserved_name(PyObject *name) {
    for (const Name *shared : {&n_all, &n_admin, &n_runtime, &n_profile, &n_memory})
        if (same_text(name, *shared)) return true;
    return false;
}

/// The member map `member` for "all", else its entry `name`; a missing entry
/// is a KeyError carrying the name.
nb::object map_entry(PyObject *self, PyObject *member, PyObject *name) {
    nb::object map = get_attr(self, member);
    if (same_text(name, n_all)) return map;
    nb::object found = entry(map, name);
    if (!found.is_valid()) refuse_name(name);
    return found;
}

/// The digest text of a user or system name: its MD5 digest as 32
/// lower-case hexadecimal digits (the text must be exactly a str).
nb::object digest_text(PyObject *text) {
    if (!PyUnicode_CheckExact(text)) raise_argument_type("target", "str", text);
    return md5_text(utf8(text));
}

/// Builds the registry of `system`, bound to home/cfg/<system>.ckpt.
nb::object build_registry(State &st, PyObject *self, PyObject *system) {
    nb::object home = call(nb::handle(st.path_type), get_attr(self, n_home));
    nb::object folder = steal(PyNumber_TrueDivide(home.ptr(), str("cfg").ptr()));
    nb::object name = format("%U.ckpt", system);
    nb::object path = steal(PyNumber_TrueDivide(folder.ptr(), name.ptr()));
    return call_kw(st.registry_type, {}, {{n_cpdir, path.ptr()}});
}

/// What attach finds of a user in the login map.
struct Departure {
    nb::object address;   ///< the address of the user's first login, or invalid when there is none
    nb::object system;    ///< the system of that login
    bool shared = false;  ///< whether another login uses that system too
};

/// The user's first login in `connection` and whether the other logins still
/// use its system. Called with the accounts lock held.
Departure first_login(nb::handle connection, PyObject *user) {
    Departure found;
    nb::object entries = steal(PyMapping_Items(connection.ptr()));
    const Py_ssize_t count = length(entries);
    Py_ssize_t at = 0;
    for (; at < count; ++at) {
        nb::object login = item(entries, at);
        nb::object pair = item(login, 1);
        if (!values_equal(item(pair, 0), user)) continue;
        found.address = item(login, 0);
        found.system = item(pair, 1);
        break;
    }
    for (Py_ssize_t i = 0; i < count && found.address.is_valid() && !found.shared; ++i) {
        if (i == at) continue;
        nb::object pair = item(item(entries, i), 1);
        found.shared = values_equal(item(pair, 1), found.system);
    }
    return found;
}

/// Checkpoints `registry` before it is dropped. The registry reports a
/// failed save in its answer instead of raising: any answer but its
/// checkpoint path is raised here, so that no registry with unsaved changes
/// is dropped.
void save_registry(nb::handle registry) {
    nb::object answer = call_method(registry, n_checkpoint);
    nb::object path = steal(PyObject_Str(get_attr(registry, n_cpdir).ptr()));
    if (!values_equal(answer, path)) raise_text(PyExc_RuntimeError, answer);
}

}  // namespace

// ------------------------------------------------------------------ operations

nb::object OrvelAccount_init(Call &c) {
    auto [self, home, database] = c.args<3>();
    State &st = c.state<State>();
    set_attr(self, n_home, call(nb::handle(st.path_type), home));
    set_attr(self, n_db, database);
    set_attr(self, n_connection, steal(PyDict_New()));
    set_attr(self, n_registries, steal(PyDict_New()));
    nb::object queues = steal(PyDict_New());
    check(PyDict_SetItem(queues.ptr(), n_admin, new_queue(st).ptr()));
    for (const Name *shared : {&n_runtime, &n_profile, &n_memory})
        check(PyDict_SetItem(queues.ptr(), *shared, steal(PyDict_New()).ptr()));
    set_attr(self, n_queues, queues);
    set_attr(self, n_log, make_logger(st, "OrvelAccount"));
    return {};
}

nb::object OrvelAccount_msgqueue(Call &c) {
    auto [self, user] = c.args<2>();
    return map_entry(self, n_queues, user);
}

nb::object OrvelAccount_registry(Call &c) {
    auto [self, system] = c.args<2>();
    return map_entry(self, n_registries, system);
}

nb::object OrvelAccount_verify(Call &c) {
    auto [self, user, password] = c.args<3>();
    State &st = c.state<State>();
    nb::object given = password_argument(c.module, password);
    nb::object target = list_of({n_password.get(), n_system.get()});
    nb::object rows = select_equal(get_attr(self, n_db), target, user, n_user, n_user, 1);
    nb::object row = first_row(rows);
    if (!row.is_valid())
        raise_text(PyExc_LookupError,
                   log_line(self, n_critical, format("User \"%U\" not found, signup first!", user)));
    nb::object stored = item(row, 0), system = item(row, 1);
    if (!password_matches(st, stored.ptr(), given.ptr()))
        raise_text(PyExc_PermissionError, log_line(self, n_critical, str("Wrong password!")));
    if (!truth(system))
        raise_text(PyExc_PermissionError,
                   log_line(self, n_critical, format("%U not attached to any system!", user)));
    return system;
}

nb::object OrvelAccount_login(Call &c) {
    auto [self, user, password, address] = c.args<4>();
    State &st = c.state<State>();
    // A user named like a shared map ("runtime", "profile", "memory") or "all"
    // would be handed that map as its message queue, and posting progress to
    // it would fail; sign-up refuses such names, and so does login for rows
    // that reached the database another way. "admin" shares the queue of
    // the administrator, which is a queue like every user's.
    if (reserved_name(user) && !same_text(user, n_admin))
        raise_text(PyExc_PermissionError, log_line(self, n_critical, format("%U is a reserved name!", user)));
    nb::object given = password_argument(c.module, password);
    nb::object system = call_method(self, n_verify, user, given);
    check_system_name(system);

    // The pair, the user's queue and the system's registry are written as one
    // step: two logins to one system build one registry, two logins of one
    // user make one queue, and attach never sees half of a login.
    nb::object registry;
    {
        AccountsHeld held(st);
        // An attach may have moved the user to another system since the
        // password was checked (outside the lock, as it is slow): the login
        // goes to the system the user is attached to now.
        nb::object rows = select_equal(get_attr(self, n_db), list_of({n_system.get()}), user, n_user, n_user, 1);
        if (nb::object row = first_row(rows); row.is_valid() && truth(item(row, 0))) {
            system = item(row, 0);
            check_system_name(system);
        }
        nb::object pair = nb::make_tuple(nb::handle(user), system);
        check(PyObject_SetItem(get_attr(self, n_connection).ptr(), address, pair.ptr()));
        // A user's queue and a system's registry enter their maps under
        // the interned name (veltra::interned), as every request looks them up.
        nb::object queues = get_attr(self, n_queues);
        if (!check(PyMapping_HasKeyWithError(queues.ptr(), user)))
            check(PyObject_SetItem(queues.ptr(), steal(interned(user)).ptr(), new_queue(st).ptr()));
        nb::object registries = get_attr(self, n_registries);
        registry = entry(registries, system.ptr());
        if (!registry.is_valid()) {
            registry = build_registry(st, self, system.ptr());
            check(PyObject_SetItem(registries.ptr(), steal(interned(system.ptr())).ptr(), registry.ptr()));
        }
    }
    nb::object report = call_method(registry, n_load, n_empty.get());
    return format("LOGINED[%U], %S", user, report.ptr());
}

nb::object OrvelAccount_authorize(Call &c) {
    // `function`, the operation asked for, is not looked at: a login allows every one.
    auto [self, function, address] = c.args<3>();
    const Py_ssize_t items = PyTuple_GET_SIZE(address);
    if (items != 2) raise(PyExc_ValueError, "address must be a pair (host, port), not %zd items", items);
    nb::object connection = get_attr(self, n_connection);
    if (check(PyMapping_HasKeyWithError(connection.ptr(), address))) return {};
    PyErr_SetString(PyExc_PermissionError, "Please login first!");
    throw_error();
}

nb::object OrvelAccount_signup(Call &c) {
    auto [self, user, password] = c.args<3>();
    State &st = c.state<State>();
    if (reserved_name(user))
        return log_line(self, n_error, format("Failed to signup %U: the name is reserved!", user));
    nb::object kinds = nb::make_tuple(nb::handle(PyExc_LookupError), nb::handle(PyExc_RuntimeError));
    auto on_failure = [&](nb::handle error) { return log_line(self, n_error, format("%U!", reason(error).ptr())); };
    return recover(kinds.ptr(), [&] {
        nb::object db = get_attr(self, n_db);
        nb::object rows = select_equal(db, list_of({n_user.get()}), user, n_user, n_user, 10);
        nb::object named = nb::make_tuple(nb::handle(user));
        if (check(PySequence_Contains(rows.ptr(), named.ptr())))
            return log_line(self, n_warning, format("User %U found!", user));
        nb::object uid = digest_text(user);
        nb::object given = password_argument(c.module, password);
        nb::object digest = password_digest(st, c.module, given.ptr());
        nb::object email = keyword(c, n_email);
        if (!email.is_valid()) email = get_attr(c.module, n_default_email);
        nb::object status = keyword(c, n_status);
        if (!status.is_valid()) status = nb::borrow(n_alive.get());
        nb::object created = str(time_text(0.0));
        nb::object values = list_of({uid, user, digest, n_empty.get(), email, status, created});
        call_method(db, n_insert, values, n_user.get());
        return log_line(self, n_info, format("%U created successfully!", user));
    }, on_failure);
}

nb::object OrvelAccount_mount(Call &c) {
    auto [self, system] = c.args<2>();
    auto on_failure = [&](nb::handle error) {
        return log_line(self, n_error, format("Failed to mount system[%U]: %U!", system, reason(error).ptr()));
    };
    return recover(PyExc_Exception, [&] {
        // A system that login would refuse is never mounted.
        check_system_name(system);
        nb::object db = get_attr(self, n_db);
        nb::object rows = select_equal(db, list_of({n_system.get()}), system, n_system, n_sysm, 10);
        if (length(rows) > 0)
            return log_line(self, n_warning, format("System %U found!", system));
        nb::object source = keyword(c, n_SID);
        nb::object sid = digest_text(source.is_valid() ? source.ptr() : system);
        nb::object maker = keyword(c, n_maker);
        if (!maker.is_valid()) maker = nb::borrow(n_tarvo.get());
        nb::object status = keyword(c, n_status);
        if (!status.is_valid()) status = nb::borrow(n_in_use.get());
        nb::object created = str(time_text(0.0));
        nb::object values = list_of({sid, system, maker, status, created});
        call_method(db, n_insert, values, n_sysm.get());
        return log_line(self, n_info, format("%U mounted successfully!", system));
    }, on_failure);
}

nb::object OrvelAccount_attach(Call &c) {
    auto [self, user, system] = c.args<3>();
    State &st = c.state<State>();
    auto on_failure = [&](nb::handle error) {
        return log_line(self, n_error, format("Failed to attach %U to %U: %U!", user, system, reason(error).ptr()));
    };
    return recover(PyExc_Exception, [&] {
        // A user attached to a system that login refuses could never log in again.
        check_system_name(system);
        nb::object db = get_attr(self, n_db);
        nb::object target = list_of({n_id.get(), n_system.get()});
        nb::object row = first_row(select_equal(db, target, user, n_user, n_user, 1));
        if (!row.is_valid()) raise(PyExc_LookupError, "user %U not found", user);

        // The whole change is one step under the accounts lock: a login
        // running at the same time either comes first (and its entry may end
        // here) or finds the new system, and no login can start to use the
        // system whose registry goes here.
        //
        // The first login entry of the user ends. When no other login uses
        // its system any more, the system's registry is checkpointed (task id
        // -1) and dropped, so the next login to that system builds it again
        // from the files just written; while another login uses it, it stays
        // as it is. The user's message queue stays: a task of the user may
        // still be running and posting progress records to it.
        //
        // An attach completes or changes nothing: the steps that may fail
        // (the checkpoint, then the new row) come first, and neither changes
        // the accounts (a checkpoint saves the registry as it is, which stays
        // in use when the row cannot be written). The removals come last and
        // take out entries found under this lock, which no other thread
        // changes meanwhile.
        Departure left;
        {
            AccountsHeld held(st);
            nb::object connection = get_attr(self, n_connection);
            nb::object registries = get_attr(self, n_registries);
            left = first_login(connection, user);
            nb::object registry;
            if (left.address.is_valid() && !left.shared) registry = entry(registries, left.system.ptr());
            if (registry.is_valid()) save_registry(registry);
            call_method(db, n_replace, item(row, 0), list_of({n_system.get()}), list_of({system}), n_user.get());
            if (left.address.is_valid()) {
                if (registry.is_valid()) check(PyObject_DelItem(registries.ptr(), left.system.ptr()));
                check(PyObject_DelItem(connection.ptr(), left.address.ptr()));
            }
        }
        if (left.address.is_valid()) return log_line(self, n_warning, str("Please login again to make it work!"));
        return log_line(self, n_warning, format("%U attached to %U successfully!", user, system));
    }, on_failure);
}

}  // namespace veltra::accbank
