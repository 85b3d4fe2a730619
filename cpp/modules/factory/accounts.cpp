// cpp/modules/factory/accounts.cpp: who is calling.
//
// No client operation carries the caller's name: the concrete server's
// `client()` describes the calling connection, the tuple of its values is
// the client address, and the account manager's login map `connection`
// holds the (user, system) pair of every address that logged in. `system`
// reads that pair; `msgqueue` and `registry` pick the caller's queue and
// registry through it; `login` and `adduser` leave the writing to the
// account manager.
#include "factory.hpp"

namespace veltra::factory {

namespace {

const Name n_connection{"connection"}, n_values{"values"}, n_login{"login"}, n_signup{"signup"}, n_mount{"mount"},
    n_attach{"attach"}, n_password{"password"}, n_msgqueue_op{"msgqueue"}, n_registry_op{"registry"}, n_args{"args"};

nb::object login(Call &c) {
    auto [self, user, password] = c.args<3>();
    nb::object address = client_address(self);
    nb::object reply = call_method(account_of(self), n_login, user, password, address);
    // The client now at this address is a new one: what was kept for the
    // one before it is nobody's.
    forget_client(c.state<State>(), self);
    return reply;
}

/// Logs "Please login first <key>!" at warning level and raises the missing
/// key error carrying the logged text.
[[noreturn]] void refuse_unknown_caller(PyObject *self, nb::handle error) {
    nb::object args = get_attr(error, n_args);
    nb::object key = PyTuple_GET_SIZE(args.ptr()) ? steal(PySequence_GetItem(args.ptr(), 0)) : nb::none();
    nb::object logged = log_quoting(self, n_warning, format("Please login first %R!", key.ptr()));
    PyErr_SetObject(PyExc_KeyError, logged.ptr());
    throw_error();
}

nb::object system(Call &c) {
    auto [self, user] = c.args<2>();
    nb::object answer;
    nb::object missing = failure_of(PyExc_KeyError, [&] {
        nb::object address = client_address(self);
        nb::object connection = get_attr(account_of(self), n_connection);
        if (same_text(user, n_all)) {
            // A copy, made in one step under the map's lock: writing into it
            // must not log anyone in.
            answer = answer_copy(c.state<State>(), connection);
            return;
        }
        nb::object pair = steal(PyObject_GetItem(connection.ptr(), address.ptr()));
        answer = steal(PySequence_GetItem(pair.ptr(), same_text(user, n_self) ? 0 : 1));
    });
    if (missing.is_valid()) refuse_unknown_caller(self, missing);
    return answer;
}

nb::object msgqueue(Call &c) {
    auto [self, user] = c.args<2>();
    nb::object name = nb::borrow(user);
    if (PyUnicode_GET_LENGTH(user) == 0) name = caller(self, n_self);
    return answer_copy(c.state<State>(), call_method(account_of(self), n_msgqueue_op, name));
}

nb::object registry(Call &c) {
    auto [self, system] = c.args<2>();
    nb::object name = nb::borrow(system);
    if (PyUnicode_GET_LENGTH(system) == 0) name = call_method(self, n_system);
    // A registry itself is answered; the map of all of them is a copy.
    return answer_copy(c.state<State>(), call_method(account_of(self), n_registry_op, name));
}

/// The keyword settings of `mount` that reach the system's row.
const Name n_SID{"SID"}, n_maker{"maker"}, n_status_setting{"status"};

nb::object adduser(Call &c) {
    auto [self, user, system] = c.args<3>();
    // The three steps each write a row: a text that the store cannot hold,
    // or a system name that login refuses, refused by a later step, would
    // leave the earlier ones done (a user without its system). So every text
    // that reaches a row is looked at before the first step.
    check_system_name(system);
    check_storable_text("cannot add the user: its name", user);
    check_storable_text("cannot add the user: its system", system);
    for (const Name *setting : {&n_SID, &n_maker, &n_status_setting}) {
        PyObject *given = nullptr;
        check(PyDict_GetItemRef(c.varkw, *setting, &given));
        nb::object held = nb::steal(given);
        if (given && PyUnicode_Check(given)) {
            nb::object what = format("cannot add the user: its system's %U", setting->get());
            check_storable_text(utf8(what).data(), given);
        }
    }
    // The password goes to the sign-up alone (null: the account manager's
    // setting default_password); every other keyword goes to the mount.
    PyObject *given = nullptr;
    check(PyDict_Pop(c.varkw, n_password, &given));
    nb::object password = given ? nb::steal(given) : nb::none();
    nb::object signed_up = call_method(self, n_signup, user, password);
    nb::object mount = get_attr(self, n_mount);
    nb::object mounted = steal(PyObject_Call(mount.ptr(), tuple_of({system}).ptr(), c.varkw));
    nb::object attached = call_method(self, n_attach, user, system);
    return format("%S\r\n%S\r\n%S", signed_up.ptr(), mounted.ptr(), attached.ptr());
}

/// Logs `text` at warning level and raises PermissionError carrying the logged text.
[[noreturn]] void refuse(PyObject *self, nb::handle text) {
    nb::object logged = log_quoting(self, n_warning, text);
    PyErr_SetObject(PyExc_PermissionError, logged.ptr());
    throw_error();
}

}  // namespace

nb::object client_address(PyObject *self) {
    nb::object described = call_method(self, n_client);
    nb::object values = call_method(described, n_values);
    return steal(PySequence_Tuple(values.ptr()));
}

nb::object logged_in_user(PyObject *self) {
    nb::object connection = get_attr(account_of(self), n_connection);
    PyObject *pair = nullptr;
    check(PyMapping_GetOptionalItem(connection.ptr(), client_address(self).ptr(), &pair));
    if (!pair) return {};
    return steal(PySequence_GetItem(nb::steal(pair).ptr(), 0));
}

void check_owner(State &st, PyObject *self, nb::handle tid, Acting acting, nb::handle named) {
    // The factory's own monitors act for every user: the watcher saves each
    // finished task, the task runner feeds what `run` compiles.
    if (on_own_thread(st, self)) return;
    // The concrete server's own threads (no login) feed what `run` hands them
    // (the record that such a feed opens is the feed's: `reset` lets it pass).
    if (acting == Acting::feeding && !logged_in_user(self).is_valid()) {
        if (task_running(st, self, tid)) return;
        if (nb::object how = task_closed(st, self, tid); how.is_valid())
            raise(PyExc_ValueError, "Task[%S] is no longer running (%S): its work is not taken", tid.ptr(), how.ptr());
    }
    // Everyone else is known by their login first: a caller without one is
    // refused here, before anything has changed.
    nb::object user = caller(self, n_self);
    // A task that the recorder holds is its owner's; one it does not know is
    // nobody's, and so are commands, whose answers go to whoever fed them.
    if (!is_command(tid)) {
        nb::object tracked;
        nb::object unknown = failure_of(PyExc_LookupError, [&] { tracked = call_method(self, n_track, tid); });
        if (!unknown.is_valid()) {
            PyObject *owner = nullptr;
            check(PyMapping_GetOptionalItem(tracked.ptr(), n_user, &owner));
            nb::object owned = nb::steal(owner);
            if (!owner || !same_text(owner, user.ptr())) refuse(self, format("Task[%S] belongs to another user!", tid.ptr()));
        }
    }
    // Work is taken in the caller's own name only.
    if (named.is_valid() && !(PyUnicode_Check(named.ptr()) && same_text(named.ptr(), user.ptr())))
        refuse(self, format("Task[%S] is fed in the name of another user!", tid.ptr()));
}

const FunctionDef login_def{
    "login", login,
    {Param("self"), Param("user", Check::exact_str), Param("password", Check::exact_str).def(Default::none())}};
const FunctionDef system_def{
    "system",
    system,
    {Param("self"), Param("user", Check::exact_str).def("system")},
    "get connection info\n\n        Args:\n"
    "            user (str, optional): info type[self,all,systemq]. Defaults to 'system'.\n\n"
    "        Raises:\n            KeyError: user not connected\n\n"
    "        Returns:\n            str | tuple: _description_\n        "};
const FunctionDef msgqueue_def{"msgqueue", msgqueue, {Param("self"), Param("user", Check::exact_str).def("")}};
const FunctionDef registry_def{"registry", registry, {Param("self"), Param("system", Check::exact_str).def("")}};
const FunctionDef adduser_def{
    "adduser", adduser,
    {Param("self"), Param("user", Check::exact_str), Param("system", Check::exact_str), var_kwargs("kwds")}};

}  // namespace veltra::factory
