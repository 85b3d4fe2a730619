// cpp/modules/accbank/module.cpp: the module veltra.bases.accbank.
//
// The operation tables of `DataBase` and `OrvelAccount` (parameters, defaults
// and documentation), the classes built from them, the module's settings and
// its set-up. The operations themselves live in store.cpp and accounts.cpp.
#include "accbank.hpp"

namespace veltra::accbank {

namespace {

/// The values of the module's settings `default_password`, `default_email`,
/// `password_iterations` and `busy_timeout`; each is read from the module at
/// every use (`busy_timeout` when a DataBase opens its file), so a
/// deployment may set another value.
constexpr const char *kDefaultPassword = "804317";
// Copied into the module once by exec as default_email; the module attribute is what is read at
// each use, so assigning it later does not touch this constant.
constexpr const char *kDefaultEmail = "nobody@localhost";
// password_digest writes this count into each digest text, and password_matches reads the count
// back from the stored text, so raising it leaves old digests verifiable.
constexpr long kPasswordIterations = 600000;  ///< the rounds OWASP advises for PBKDF2-HMAC-SHA256
// SqlConnection hands its busy_ms straight to sqlite3_busy_timeout, which counts milliseconds, so
// these seconds must be scaled before they reach a connection.
constexpr double kBusyTimeout = 5.0;  ///< seconds, as long as Python's sqlite3 waits by default

// ================================================================== DataBase

// Fresh list defaults, made for every call that omits the argument.
PyObject *default_columns() noexcept {
    // The maker is noexcept, so task_columns runs inside guard with null as the result on failure;
    // release hands the caller the single new reference.
    return guard<PyObject *>(nullptr, [] { return task_columns().release().ptr(); });
}
// Py_BuildValue with "[s]" builds a new one-item list on every call, or returns null with a Python
// error set.
PyObject *one_text_list(const char *text) noexcept { return Py_BuildValue("[s]", text); }
PyObject *default_pattern() noexcept { return one_text_list(""); }
PyObject *default_column() noexcept { return one_text_list("TID"); }
PyObject *default_values() noexcept { return one_text_list("tid"); }

// Each FunctionDef pairs a method name with its implementation and its ordered parameters; exec
// passes them to a ClassBuilder, which makes the methods of DataBase.
const FunctionDef DataBase_init_def{
    "__init__", DataBase_init, {Param("self"), Param("home"), Param("database", Check::exact_str).def("127.0.0.1")}};

// Default::made_by calls default_columns for each call that omits columns, so a caller that
// mutates the list it got never changes the default of a later call.
const FunctionDef DataBase_create_def{
    "create",
    DataBase_create,
    {Param("self"), Param("table", Check::exact_str).def("task"),
     Param("columns", Check::exact_list).def(Default::made_by(default_columns))}};

const FunctionDef DataBase_alter_def{
    "alter",
    DataBase_alter,
    {Param("self"), Param("column", Check::exact_str), Param("types").def("TEXT"),
     Param("operation", Check::exact_str).def("ADD"), Param("table", Check::exact_str).def("task")}};

// limit and offset must be exact ints, while reverse and fuzzy carry no check and take any value.
const FunctionDef DataBase_select_def{
    "select",
    DataBase_select,
    {Param("self"), Param("target", Check::exact_list),
     Param("pattern", Check::exact_list).def(Default::made_by(default_pattern)),
     Param("column", Check::exact_list).def(Default::made_by(default_column)),
     Param("table", Check::exact_str).def("task"), Param("limit", Check::exact_int).def(10),
     Param("offset", Check::exact_int).def(0), Param("reverse").def(false), Param("fuzzy").def(true)}};

const FunctionDef DataBase_insert_def{
    "insert",
    DataBase_insert,
    {Param("self"), Param("values", Check::exact_list).def(Default::made_by(default_values)),
     Param("table", Check::exact_str).def("task")}};

const FunctionDef DataBase_replace_def{
    "replace",
    DataBase_replace,
    {Param("self"), Param("index", Check::exact_int), Param("columns", Check::exact_list),
     Param("values", Check::exact_list), Param("table", Check::exact_str).def("task")}};

const FunctionDef DataBase_delete_def{
    "delete", DataBase_delete, {Param("self"), Param("index", Check::exact_int), Param("table", Check::exact_str)}};

// params defaults to a new empty list; SqlConnection::run snapshots a list, so the empty default
// binds nothing and suits a statement without placeholders.
const FunctionDef DataBase_execute_def{
    "execute",
    DataBase_execute,
    {Param("self"), Param("sql", Check::exact_str), Param("params").def(Default::new_list())}};

// =============================================================== OrvelAccount

PyObject *empty_tuple() noexcept { return PyTuple_New(0); }

// Passed to ClassBuilder as the documentation of the OrvelAccount class.
const char kAccountDoc[] =
    "Account manager: address((host,port)) <---> user <---> system\n"
    "\n"
    "    (host1, port1) ---+\n"
    "                      +---> user1 ---+\n"
    "    (host2, port2) ---+              |\n"
    "                                     +---> system\n"
    "    (host3, port3) -------> user2 ---+\n";

// The password line names the setting rather than its value, which keeps the default out of the
// text that clients see, as the None in the signature does.
const char kSignupDoc[] =
    "Create a new user if not found.\n"
    "\n"
    "        Args:\n"
    "            user (str): user name\n"
    "            password (str, optional): user password. Defaults to the setting default_password.\n"
    "\n"
    "        Kwds:\n"
    "            email (str): email of the user\n"
    "            status (str): status of the user\n"
    "\n"
    "        Raises:\n"
    "            LookupError: user not found\n"
    "\n"
    "        Returns:\n"
    "            str: _description_\n"
    "        ";

const char kMountDoc[] =
    "Add new system to table sysm\n"
    "\n"
    "        Args:\n"
    "            system (str): name of the system\n"
    "\n"
    "        Kwds:\n"
    "            sid (str): id the system\n"
    "            maker (str): who made it\n"
    "            status (str): status of the system\n"
    "        ";

const FunctionDef OrvelAccount_init_def{
    "__init__", OrvelAccount_init, {Param("self"), Param("home").def("."), Param("database").def(Default::none())}};

const FunctionDef OrvelAccount_msgqueue_def{
    "msgqueue", OrvelAccount_msgqueue, {Param("self"), Param("user", Check::exact_str).def("")}};

const FunctionDef OrvelAccount_registry_def{
    "registry", OrvelAccount_registry, {Param("self"), Param("system", Check::exact_str).def("")}};

// The password's default is the setting `default_password`; the signature
// shows None in its place, so that no text shown to clients holds it.
const FunctionDef OrvelAccount_verify_def{
    "verify",
    OrvelAccount_verify,
    {Param("self"), Param("user", Check::exact_str),
     Param("password", Check::exact_str).def(Default::none()).nullable()}};

// password follows verify's rule: password_argument turns None into the module's default_password.
// address defaults to a new empty tuple made by empty_tuple.
const FunctionDef OrvelAccount_login_def{
    "login",
    OrvelAccount_login,
    {Param("self"), Param("user", Check::exact_str),
     Param("password", Check::exact_str).def(Default::none()).nullable(),
     Param("address", Check::exact_tuple).def(Default::made_by(empty_tuple))}};

const FunctionDef OrvelAccount_authorize_def{
    "authorize",
    OrvelAccount_authorize,
    {Param("self"), Param("function", Check::exact_str), Param("address", Check::exact_tuple)}};

// var_kwargs gathers every further keyword, such as email and status, into kwds.
const FunctionDef OrvelAccount_signup_def{
    "signup",
    OrvelAccount_signup,
    {Param("self"), Param("user", Check::exact_str),
     Param("password", Check::exact_str).def(Default::none()).nullable(), var_kwargs("kwds")},
    kSignupDoc};

const FunctionDef OrvelAccount_mount_def{
    "mount", OrvelAccount_mount, {Param("self"), Param("system", Check::exact_str), var_kwargs("kwds")}, kMountDoc};

const FunctionDef OrvelAccount_attach_def{
    "attach", OrvelAccount_attach, {Param("self"), Param("user", Check::exact_str), Param("system", Check::exact_str)}};

// The order of the steps matters. connection_type must be stored before a DataBase can open its
// file. make_lock must exist before accounts_lock is made by calling it.
void exec(nb::handle module, State &state) {
    state.tavelink = state.keep(steal(PyImport_ImportModule("tavelink")));
    state.ip_address = state.keep(import_from("ipaddress", "ip_address"));
    // The store's and the accounts' locks: the shared layer's Lock rather
    // than the host's, which wakes a sleeper at nearly every release once
    // threads queue for it.
    state.make_lock = state.keep(new_python_lock_type(module));
    // DB exposes schema_map to Python; AddObjectRef takes its own reference, so the temporary can
    // drop its reference when the statement ends.
    check(PyModule_AddObjectRef(module.ptr(), "DB", schema_map().ptr()));

    nb::object connection = make_connection_type(module);
    // Stored as a PyTypeObject so that open_connection can call its tp_alloc directly.
    state.connection_type = reinterpret_cast<PyTypeObject *>(state.keep(connection));

    ClassBuilder database(module.ptr(), "DataBase");
    database.def(DataBase_init_def)
        .def(DataBase_create_def)
        .def(DataBase_alter_def)
        .def(DataBase_select_def)
        .def(DataBase_insert_def)
        .def(DataBase_replace_def)
        .def(DataBase_delete_def)
        .def(DataBase_execute_def);
    database.build();

    state.registry_type = state.keep(import_from("veltra.bases.regbank", "OrvelRegistry"));
    state.deque = state.keep(import_from("collections", "deque"));
    state.path_type = state.keep(import_from("pathlib", "Path"));
    // passwords.cpp calls urandom for the 16 salt bytes, pbkdf2_hmac to derive keys, and
    // compare_digest to compare digests in constant time.
    state.urandom = state.keep(import_from("os", "urandom"));
    state.pbkdf2_hmac = state.keep(import_from("hashlib", "pbkdf2_hmac"));
    state.compare_digest = state.keep(import_from("hmac", "compare_digest"));
    // A single lock kept in State, made by calling make_lock, so it is the shared layer's Lock and
    // not the host's.
    state.accounts_lock = state.keep(steal(PyObject_CallNoArgs(state.make_lock)));
    check(PyModule_AddObjectRef(module.ptr(), "default_password", str(kDefaultPassword).ptr()));
    check(PyModule_AddObjectRef(module.ptr(), "default_email", str(kDefaultEmail).ptr()));
    // password_digest refuses this setting unless it is exactly an int, so a deployment that
    // replaces it must assign an int; a float or a bool is refused.
    check(PyModule_AddObjectRef(module.ptr(), "password_iterations", steal(PyLong_FromLong(kPasswordIterations)).ptr()));
    // Published as a float, where open_connection takes whole milliseconds.
    check(PyModule_AddObjectRef(module.ptr(), "busy_timeout", steal(PyFloat_FromDouble(kBusyTimeout)).ptr()));

    ClassBuilder account(module.ptr(), "OrvelAccount", kAccountDoc);
    account.def(OrvelAccount_init_def)
        .def(OrvelAccount_msgqueue_def)
        .def(OrvelAccount_registry_def)
        .def(OrvelAccount_verify_def)
        .def(OrvelAccount_login_def)
        .def(OrvelAccount_authorize_def)
        .def(OrvelAccount_signup_def)
        .def(OrvelAccount_mount_def)
        .def(OrvelAccount_attach_def);
    account.build();
}

}  // namespace

}  // namespace veltra::accbank

// VELTRA_MODULE ties the name accbank to the State type and to exec as its set-up.
VELTRA_MODULE(accbank, veltra::accbank::State, veltra::accbank::exec)
