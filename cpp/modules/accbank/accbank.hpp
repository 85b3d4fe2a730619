// cpp/modules/accbank/accbank.hpp: what the rooms of the module veltra.bases.accbank share.
//
// The module is the server's SQL store and its account manager, in five rooms:
//   connection.cpp  one SQLite connection over the C API, its prepared
//                   statements and the Python type that holds it;
//   store.cpp       the fixed schema `DB` and `DataBase`, which composes every
//                   statement from names of the schema and bound values and
//                   runs it on the local file or the remote database service;
//   passwords.cpp   salted PBKDF2 digests of passwords and their verification;
//   accounts.cpp    the account manager `OrvelAccount`: users, systems, logins
//                   by client address, message queues, one registry per system;
//   module.cpp      the operation tables, the classes and the module's set-up.
// This header declares the module state and what one room uses of another.
#pragma once

#include "veltra/core.hpp"

#include <string_view>

namespace veltra::accbank {

struct State : ModuleState {
    PyObject *tavelink = nullptr;             ///< the sibling package: `OrvelLogger`, `connect`
    PyObject *ip_address = nullptr;           ///< ipaddress.ip_address, the platform's address parser
    PyObject *make_lock = nullptr;            ///< the shared layer's Lock, the type of `sqllock` and `accounts_lock`
    PyTypeObject *connection_type = nullptr;  ///< the type of `sqlsrv` for the local file
    PyObject *registry_type = nullptr;        ///< regbank.OrvelRegistry, one per system
    PyObject *deque = nullptr;                ///< collections.deque, the message queues
    PyObject *path_type = nullptr;            ///< pathlib.Path, the home folder
    PyObject *urandom = nullptr;              ///< os.urandom: password salts
    PyObject *pbkdf2_hmac = nullptr;          ///< hashlib.pbkdf2_hmac: password digests
    PyObject *compare_digest = nullptr;       ///< hmac.compare_digest: constant-time comparison
    PyObject *accounts_lock = nullptr;        ///< the Lock of the account managers' compound steps
};

/// A snapshot of a list argument, so that a list changed by another thread
/// meanwhile cannot change a statement half-way.
inline nb::object snapshot(PyObject *list) { return steal(PyList_AsTuple(list)); }

// ------------------------------------------------------------ connection.cpp

/// Makes the type of the local connections of `module` (the value of `sqlsrv`).
nb::object make_connection_type(nb::handle module);

/// Opens the file "checkpoint.db" in the folder `home` (text or path) as an
/// object of `state.connection_type` whose statements wait up to `busy_ms`
/// milliseconds for another program's lock on the file before they fail.
nb::object open_connection(State &state, PyObject *home, int busy_ms);

/// Runs one statement with `params` bound on `connection`, an object of
/// `state.connection_type`; answers the list of its rows.
nb::object run_on_connection(PyObject *connection, std::string_view sql, PyObject *params);

// ----------------------------------------------------------------- store.cpp

/// The logger's member and levels: every class of the module logs through
/// its member `log`.
extern const Name n_log, n_debug, n_info, n_warning, n_error, n_critical;

/// The operation that writes a row, which the account manager calls on its store.
extern const Name n_insert;

/// The text of a failure as the host shows it (`error_text`); throws when not
/// even its type's name can be made.
nb::object reason(nb::handle error);

/// Logs `text` as one line (`log_one_line`: escaped where it would break
/// the line) at the logger level `level` of `self.log`; answers what the
/// logger returned, or the text as given when the line shows it escaped.
nb::object log_line(PyObject *self, PyObject *level, nb::handle text);

/// A new logger of the platform named `name` (it logs as "OrvelServer.<name>").
nb::object make_logger(State &state, const char *name);

/// Refuses a table, column or triple outside the schema, as a missing key.
[[noreturn]] void refuse_name(PyObject *name);

/// The module constant `DB`: table name to {"column": triples, "default": rows}.
nb::object schema_map();

/// The column triples of the table "task" as a new list of tuples.
nb::object task_columns();

nb::object DataBase_init(Call &c);
nb::object DataBase_create(Call &c);
nb::object DataBase_alter(Call &c);
nb::object DataBase_select(Call &c);
nb::object DataBase_insert(Call &c);
nb::object DataBase_replace(Call &c);
nb::object DataBase_delete(Call &c);
nb::object DataBase_execute(Call &c);

// ------------------------------------------------------------- passwords.cpp

/// The password argument `password`: the text given, or the setting
/// `default_password` of `module` when it is None.
nb::object password_argument(PyObject *module, PyObject *password);

/// The text stored for a new password, made with the setting
/// `password_iterations` of `module`.
nb::object password_digest(State &st, PyObject *module, PyObject *password);

/// Whether `password` is the one that the stored text `stored` stands for.
bool password_matches(State &st, PyObject *stored, PyObject *password);

// -------------------------------------------------------------- accounts.cpp

nb::object OrvelAccount_init(Call &c);
nb::object OrvelAccount_msgqueue(Call &c);
nb::object OrvelAccount_registry(Call &c);
nb::object OrvelAccount_verify(Call &c);
nb::object OrvelAccount_login(Call &c);
nb::object OrvelAccount_authorize(Call &c);
nb::object OrvelAccount_signup(Call &c);
nb::object OrvelAccount_mount(Call &c);
nb::object OrvelAccount_attach(Call &c);

}  // namespace veltra::accbank
