// cpp/modules/accbank.cpp: the module veltra.bases.accbank.
//
// The server's SQL store: the fixed schema `DB` and `DataBase`, which keeps one
// connection (the SQLite file "checkpoint.db" of the home folder, or a remote
// database service) and composes every statement from names of the schema and
// bound values. The account manager `OrvelAccount`: users, systems, logins by
// client address, message queues and one registry per system.
#include "veltra/core.hpp"
#include "veltra/files.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltra::accbank {

namespace {

struct State : ModuleState {
    PyObject *tavelink = nullptr;             ///< the sibling package: `OrvelLogger`, `connect`
    PyObject *ip_address = nullptr;           ///< ipaddress.ip_address, the platform's address parser
    PyObject *make_lock = nullptr;            ///< threading.Lock, the factory of `sqllock`
    PyTypeObject *connection_type = nullptr;  ///< the type of `sqlsrv` for the local file
    PyObject *registry_type = nullptr;        ///< regbank.OrvelRegistry, one per system
    PyObject *deque = nullptr;                ///< collections.deque, the message queues
    PyObject *path_type = nullptr;            ///< pathlib.Path, the home folder
    PyObject *urandom = nullptr;              ///< os.urandom: password salts
    PyObject *pbkdf2_hmac = nullptr;          ///< hashlib.pbkdf2_hmac: password digests
    PyObject *compare_digest = nullptr;       ///< hmac.compare_digest: constant-time comparison
    PyObject *accounts_lock = nullptr;        ///< threading.Lock of the account managers' compound steps
};

const Name n_log{"log"}, n_sqllock{"sqllock"}, n_sqlsrv{"sqlsrv"}, n_execute{"execute"}, n_create{"create"},
    n_insert{"insert"}, n_acquire{"acquire"}, n_release{"release"}, n_debug{"debug"}, n_info{"info"},
    n_error{"error"}, n_is_loopback{"is_loopback"}, n_OrvelLogger{"OrvelLogger"}, n_connect{"connect"},
    n_host{"host"}, n_port{"port"}, n_column{"column"}, n_default{"default"};

const Name n_home{"home"}, n_db{"db"}, n_connection{"connection"}, n_registries{"_OrvelAccount__registry"},
    n_queues{"_OrvelAccount__msgqueue"}, n_warning{"warning"}, n_critical{"critical"}, n_select{"select"},
    n_replace{"replace"}, n_verify{"verify"}, n_load{"load"}, n_checkpoint{"checkpoint"}, n_cpdir{"cpdir"},
    n_default_password{"default_password"}, n_default_email{"default_email"},
    n_password_iterations{"password_iterations"}, n_email{"email"}, n_status{"status"}, n_SID{"SID"},
    n_maker{"maker"}, n_all{"all"}, n_admin{"admin"}, n_runtime{"runtime"}, n_profile{"profile"},
    n_memory{"memory"}, n_empty{""};

// ===================================================================== schema

/// One value of a default row: a text, or an integer when `text` is null.
struct Value {
    const char *text;
    long long integer;
};

/// A column triple: name, SQL type and constraint text.
struct Column {
    const char *name;
    const char *type;
    const char *constraint;
};

struct Table {
    const char *name;
    std::vector<Column> columns;            ///< in column order; the key column ID is not listed
    std::vector<std::vector<Value>> rows;   ///< the rows a newly created table receives
};

/// The schema in the order of `DB`. Statements take table and column names
/// only from here, never from the module's `DB` map, which callers can change.
const std::vector<Table> kSchema = {
    {"task",
     {{"TID", "INTEGER", "NOT NULL UNIQUE"},
      {"NAME", "TEXT", "NOT NULL"},
      {"USER", "TEXT", "NOT NULL"},
      {"PRIORITY", "INTEGER", "NOT NULL"},
      {"SYSTEM", "TEXT", "NOT NULL"},
      {"STATUS", "TEXT", "NOT NULL"},
      {"FILENAME", "TEXT", "NOT NULL"},
      {"DATASET", "TEXT", "NOT NULL"},
      {"CREATED", "TEXT", "NOT NULL"},
      {"FINISHED", "TEXT", "NOT NULL"},
      {"COMMITTED", "TEXT", "NOT NULL"}},
     {}},
    // SID holds a hexadecimal digest text although it is declared INTEGER; the
    // declared type stays, as every existing file has it. The rare digest that
    // reads as a decimal number (digits only, or digits around one "e") is
    // stored as a number by the column's affinity; nothing reads SID back.
    {"sysm",
     {{"SID", "INTEGER", "NOT NULL UNIQUE"},
      {"SYSTEM", "TEXT", "NOT NULL UNIQUE"},
      {"MAKER", "TEXT", "NOT NULL"},
      {"STATUS", "TEXT", "NOT NULL"},
      {"CREATED", "TEXT", "NOT NULL"}},
     {}},
    {"user",
     {{"UID", "TEXT", "NOT NULL UNIQUE"},
      {"USER", "TEXT", "NOT NULL UNIQUE"},
      {"PASSWORD", "TEXT", "NOT NULL"},
      {"SYSTEM", "TEXT", "NOT NULL"},
      {"EMAIL", "TEXT", "NOT NULL"},
      {"STATUS", "TEXT", "NOT NULL"},
      {"CREATED", "TEXT", "NOT NULL"}},
     {}},
    {"role",
     {{"RID", "TEXT", "NOT NULL UNIQUE"}, {"ROLE", "TEXT", "NOT NULL UNIQUE"}},
     {{{"r0", 0}, {"admin", 0}}, {{"r1", 0}, {"user", 0}}, {{"r3", 0}, {"guest", 0}}}},
    {"auth",
     {{"AID", "INTEGER", "NOT NULL UNIQUE"}, {"AUTH", "TEXT", "NOT NULL UNIQUE"}},
     {{{nullptr, 1}, {"r", 0}}, {{nullptr, 2}, {"w", 0}}, {{nullptr, 3}, {"rw", 0}}}},
    {"uinr", {{"UID", "TEXT", "NOT NULL REFERENCES user(UID)"}, {"RID", "TEXT", "NOT NULL REFERENCES role(RID)"}}, {}},
    // rina.AID is declared TEXT although auth.AID is INTEGER; both stay as declared.
    {"rina", {{"RID", "TEXT", "NOT NULL REFERENCES role(RID)"}, {"AID", "TEXT", "NOT NULL REFERENCES auth(AID)"}}, {}},
};

/// The table named exactly `name`, or null (also for a name that is no text).
const Table *find_table(PyObject *name) {
    if (!PyUnicode_Check(name)) return nullptr;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) throw_error();
    for (const Table &table : kSchema)
        if (std::string_view(table.name) == std::string_view(text, static_cast<size_t>(size))) return &table;
    return nullptr;
}

/// Whether two texts are equal when ASCII letters are compared without regard
/// to case. Only ASCII letters fold, so a name that passes is spelled with the
/// very characters of the schema's name.
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

/// Refuses a table, column or triple outside the schema, as a missing key.
[[noreturn]] void refuse_name(PyObject *name) {
    nb::object error = steal(PyObject_CallOneArg(PyExc_KeyError, name));
    PyErr_SetObject(PyExc_KeyError, error.ptr());
    throw_error();
}

const Table &table_of(PyObject *name) {
    const Table *table = find_table(name);
    if (!table) refuse_name(name);
    return *table;
}

/// Checks that `name` is a column that the schema lists for `table` (or the key
/// column ID when `key_allowed`), letter case aside; returns its UTF-8 text as
/// the caller wrote it.
std::string_view checked_column(const Table &table, PyObject *name, bool key_allowed = true) {
    if (PyUnicode_Check(name)) {
        std::string_view text = utf8(name);
        if (key_allowed && equal_ignoring_case(text, "ID")) return text;
        for (const Column &column : table.columns)
            if (equal_ignoring_case(text, column.name)) return text;
    }
    refuse_name(name);
}

/// The triple of the schema that `triple` (a sequence of three texts) equals,
/// or null. Statements are written from the schema's own triple, never from
/// the caller's object, which another thread may change meanwhile.
const Column *listed_triple(PyObject *triple) {
    if (!PyTuple_Check(triple) && !PyList_Check(triple)) return nullptr;
    nb::object items = steal(PySequence_Tuple(triple));
    if (PyTuple_GET_SIZE(items.ptr()) != 3) return nullptr;
    std::string_view texts[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject *item = PyTuple_GET_ITEM(items.ptr(), i);
        if (!PyUnicode_Check(item)) return nullptr;
        texts[i] = utf8(item);
    }
    for (const Table &table : kSchema)
        for (const Column &column : table.columns)
            if (texts[0] == column.name && texts[1] == column.type && texts[2] == column.constraint) return &column;
    return nullptr;
}

/// The column triples of `table` as a new list of tuples.
nb::object column_list(const Table &table) {
    nb::object list = steal(PyList_New(0));
    for (const Column &column : table.columns) {
        nb::object triple = steal(Py_BuildValue("(sss)", column.name, column.type, column.constraint));
        check(PyList_Append(list.ptr(), triple.ptr()));
    }
    return list;
}

nb::object value_object(const Value &value) {
    return value.text ? str(value.text) : steal(PyLong_FromLongLong(value.integer));
}

/// The module constant `DB`: table name to {"column": triples, "default": rows}.
nb::object schema_map() {
    nb::object map = steal(PyDict_New());
    for (const Table &table : kSchema) {
        nb::object rows = steal(PyList_New(0));
        for (const auto &row : table.rows) {
            nb::object values = steal(PyTuple_New(static_cast<Py_ssize_t>(row.size())));
            for (size_t i = 0; i < row.size(); ++i)
                PyTuple_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), value_object(row[i]).release().ptr());
            check(PyList_Append(rows.ptr(), values.ptr()));
        }
        nb::object entry = steal(PyDict_New());
        check(PyDict_SetItem(entry.ptr(), n_column, column_list(table).ptr()));
        check(PyDict_SetItem(entry.ptr(), n_default, rows.ptr()));
        check(PyDict_SetItemString(map.ptr(), table.name, entry.ptr()));
    }
    return map;
}

/// The text form in which a value is bound: a text unchanged, anything else
/// as str() writes it (an integer in decimal).
nb::object text_form(PyObject *value) {
    if (PyUnicode_CheckExact(value)) return nb::borrow(value);
    return steal(PyObject_Str(value));
}

/// A snapshot of a list argument, so that a list changed by another thread
/// meanwhile cannot change a statement half-way.
nb::object snapshot(PyObject *list) { return steal(PyList_AsTuple(list)); }

// ============================================================ SQLite connection

/// Hashes std::string and std::string_view alike, so that the statement cache
/// is searched without copying the statement text.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

/// Skips blanks and comments; what is left of `sql` after the first statement
/// must be nothing else.
bool only_blanks_and_comments(const char *p, const char *end) noexcept {
    while (p < end) {
        char ch = *p;
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f') {
            ++p;
        } else if (ch == '-' && p + 1 < end && p[1] == '-') {
            while (p < end && *p != '\n') ++p;
        } else if (ch == '/' && p + 1 < end && p[1] == '*') {
            const char *close = nullptr;
            for (const char *q = p + 2; q + 1 < end; ++q)
                if (q[0] == '*' && q[1] == '/') { close = q; break; }
            if (!close) return true;  // an open comment runs to the end
            p = close + 2;
        } else {
            return false;
        }
    }
    return true;
}

/// One SQLite connection with its prepared statements.
///
/// The connection is opened without SQLite's own mutexes: `guard_` keeps every
/// other thread off it while one statement runs, its rows are read and it is
/// committed. The guard is never held across a call into Python code, and the
/// thread is detached from the interpreter whenever SQLite may block (disk
/// I/O, waiting for another process's lock).
class SqlConnection {
  public:
    /// Opens (creating when absent) the database file at `path`; raises a
    /// RuntimeError with SQLite's reason when it cannot.
    explicit SqlConnection(const std::string &path) {
        int rc = detached([&] {
            return sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        });
        if (rc != SQLITE_OK) {
            std::string reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            raise(PyExc_RuntimeError, "%s", reason.c_str());
        }
        // Waits for another process's lock as long as Python's sqlite3 does by default.
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    }

    ~SqlConnection() {
        for (auto &entry : cache_) sqlite3_finalize(entry.second);
        sqlite3_close_v2(db_);
    }

    SqlConnection(const SqlConnection &) = delete;
    SqlConnection &operator=(const SqlConnection &) = delete;

    const char *filename() const noexcept { return sqlite3_db_filename(db_, "main"); }

    /// Runs one statement with `params` bound in order, reads all its rows and
    /// commits; answers the list of rows, each a tuple. A failed statement
    /// changes nothing: SQLite undoes a statement that fails, and a
    /// transaction that a failure leaves open is rolled back here.
    nb::object run(std::string_view sql, PyObject *params) {
        if (std::memchr(sql.data(), '\0', sql.size())) raise(PyExc_RuntimeError, "the query contains a null character");
        // Everything that may run Python code (a sequence's items, a buffer)
        // is read before the guard is taken.
        nb::object values = bindable(params);
        std::vector<Bindable> bound = bindables(values.ptr());
        nb::object rows = steal(PyList_New(0));
        std::lock_guard<Mutex> hold(guard_);

        sqlite3_stmt *stmt = statement(sql);
        const int wanted = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
        if (static_cast<size_t>(wanted) != bound.size())
            raise(PyExc_RuntimeError,
                  "Incorrect number of bindings supplied. The current statement uses %d, and there are %zu supplied.",
                  wanted, bound.size());
        if (!stmt) return rows;  // the text holds no statement (blanks or comments only)

        struct Reset {
            sqlite3_stmt *stmt;
            ~Reset() {
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
            }
        };
        std::string failure;
        bool python_failure = false;
        {
            Reset reset{stmt};
            failure = bind(stmt, bound);
            const int ncols = sqlite3_column_count(stmt);
            while (failure.empty()) {
                int rc = detached([&] { return sqlite3_step(stmt); });
                if (rc == SQLITE_DONE) break;
                if (rc != SQLITE_ROW) {
                    failure = sqlite3_errmsg(db_);
                    break;
                }
                PyObject *row = read_row(stmt, ncols);
                const bool kept = row && PyList_Append(rows.ptr(), row) == 0;
                Py_XDECREF(row);
                if (!kept) {
                    python_failure = true;
                    break;
                }
            }
        }
        if (python_failure || !failure.empty()) {
            nb::object raised = steal_raised(python_failure);
            rollback_open_transaction();
            if (raised.is_valid()) {
                PyErr_SetRaisedException(raised.release().ptr());
                throw_error();
            }
            raise(PyExc_RuntimeError, "%s", failure.c_str());
        }
        // Every statement is committed at once: normally SQLite did so when it
        // finished; a transaction that the statement opened is committed here.
        if (!sqlite3_get_autocommit(db_)) {
            int rc = detached([&] { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); });
            if (rc != SQLITE_OK) {
                failure = sqlite3_errmsg(db_);
                rollback_open_transaction();
                raise(PyExc_RuntimeError, "%s", failure.c_str());
            }
        }
        return rows;
    }

  private:
    static constexpr int kBusyTimeoutMs = 5000;
    static constexpr size_t kCacheSize = 128;

    /// One parameter value in the form SQLite takes it.
    struct Bindable {
        int kind;                   ///< SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT or SQLITE_BLOB
        sqlite3_int64 integer = 0;  ///< SQLITE_INTEGER
        double real = 0.0;          ///< SQLITE_FLOAT
        std::string_view text;      ///< SQLITE_TEXT: the UTF-8 of a str that the values tuple keeps alive
        std::string blob;           ///< SQLITE_BLOB: a copy of the buffer
    };

    /// The raised Python error (when `python_failure`), taken out of the
    /// error indicator so that the rollback runs without one set.
    static nb::object steal_raised(bool python_failure) {
        if (!python_failure) return {};
        return nb::steal(PyErr_GetRaisedException());
    }

    /// `params` as a tuple of values to bind.
    static nb::object bindable(PyObject *params) {
        if (PyList_CheckExact(params)) return snapshot(params);
        if (PyTuple_CheckExact(params)) return nb::borrow(params);
        if (!PyDict_Check(params) && PySequence_Check(params)) return steal(PySequence_Tuple(params));
        raise(PyExc_RuntimeError, "parameters are of unsupported type");
    }

    /// Reads every value of the tuple `values`: None, integers, floats, texts
    /// and buffers bind; anything else is refused.
    static std::vector<Bindable> bindables(PyObject *values) {
        std::vector<Bindable> bound(static_cast<size_t>(PyTuple_GET_SIZE(values)));
        for (size_t i = 0; i < bound.size(); ++i) {
            PyObject *value = PyTuple_GET_ITEM(values, static_cast<Py_ssize_t>(i));
            Bindable &out = bound[i];
            if (value == Py_None) {
                out.kind = SQLITE_NULL;
            } else if (PyLong_Check(value)) {
                int overflow = 0;
                out.kind = SQLITE_INTEGER;
                out.integer = PyLong_AsLongLongAndOverflow(value, &overflow);
                if (overflow) raise(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
                if (out.integer == -1 && PyErr_Occurred()) throw_error();
            } else if (PyFloat_Check(value)) {
                out.kind = SQLITE_FLOAT;
                out.real = PyFloat_AS_DOUBLE(value);
            } else if (PyUnicode_Check(value)) {
                out.kind = SQLITE_TEXT;
                out.text = utf8(value);
            } else if (PyObject_CheckBuffer(value)) {
                Py_buffer view;
                check(PyObject_GetBuffer(value, &view, PyBUF_SIMPLE));
                out.kind = SQLITE_BLOB;
                out.blob.assign(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
                PyBuffer_Release(&view);
            } else {
                raise(PyExc_RuntimeError, "Error binding parameter %zu: type '%s' is not supported", i + 1,
                      Py_TYPE(value)->tp_name);
            }
        }
        return bound;
    }

    /// The prepared statement of `sql`, from the cache or compiled now; null
    /// for a text without a statement. Called with the guard held.
    sqlite3_stmt *statement(std::string_view sql) {
        if (auto found = cache_.find(sql); found != cache_.end()) return found->second;
        sqlite3_stmt *stmt = nullptr;
        const char *tail = nullptr;
        int rc = detached([&] {
            return sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, &tail);
        });
        if (rc != SQLITE_OK) raise(PyExc_RuntimeError, "%s", sqlite3_errmsg(db_));
        const char *end = sql.data() + sql.size();
        if (!only_blanks_and_comments(tail ? tail : end, end)) {
            sqlite3_finalize(stmt);
            raise(PyExc_RuntimeError, "You can only execute one statement at a time.");
        }
        if (!stmt) return nullptr;
        if (cache_.size() >= kCacheSize) {
            for (auto &entry : cache_) sqlite3_finalize(entry.second);
            cache_.clear();
        }
        cache_.emplace(std::string(sql), stmt);
        return stmt;
    }

    /// Binds every value in order; the empty text, or SQLite's reason for a
    /// value that it refused. The values outlive the statement's reset.
    static std::string bind(sqlite3_stmt *stmt, const std::vector<Bindable> &bound) noexcept {
        for (size_t i = 0; i < bound.size(); ++i) {
            const Bindable &value = bound[i];
            const int at = static_cast<int>(i) + 1;
            int rc = SQLITE_OK;
            switch (value.kind) {
                case SQLITE_NULL: rc = sqlite3_bind_null(stmt, at); break;
                case SQLITE_INTEGER: rc = sqlite3_bind_int64(stmt, at, value.integer); break;
                case SQLITE_FLOAT: rc = sqlite3_bind_double(stmt, at, value.real); break;
                case SQLITE_TEXT:
                    rc = sqlite3_bind_text64(stmt, at, value.text.data(), value.text.size(), SQLITE_STATIC,
                                             SQLITE_UTF8);
                    break;
                default:
                    rc = sqlite3_bind_blob64(stmt, at, value.blob.data(), value.blob.size(), SQLITE_STATIC);
                    break;
            }
            if (rc != SQLITE_OK) return "Error binding parameter " + std::to_string(at) + ": " + sqlite3_errstr(rc);
        }
        return {};
    }

    /// The current row as a tuple; null with a Python error set on failure.
    static PyObject *read_row(sqlite3_stmt *stmt, int ncols) noexcept {
        PyObject *row = PyTuple_New(ncols);
        if (!row) return nullptr;
        for (int i = 0; i < ncols; ++i) {
            PyObject *value = nullptr;
            switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_INTEGER: value = PyLong_FromLongLong(sqlite3_column_int64(stmt, i)); break;
                case SQLITE_FLOAT: value = PyFloat_FromDouble(sqlite3_column_double(stmt, i)); break;
                case SQLITE_TEXT: {
                    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
                    value = PyUnicode_DecodeUTF8(text, sqlite3_column_bytes(stmt, i), nullptr);
                    break;
                }
                case SQLITE_BLOB: {
                    const void *blob = sqlite3_column_blob(stmt, i);
                    value = PyBytes_FromStringAndSize(static_cast<const char *>(blob), sqlite3_column_bytes(stmt, i));
                    break;
                }
                default: value = Py_NewRef(Py_None); break;
            }
            if (!value) {
                Py_DECREF(row);
                return nullptr;
            }
            PyTuple_SET_ITEM(row, i, value);
        }
        return row;
    }

    /// Rolls back a transaction that a failed statement or commit left open.
    void rollback_open_transaction() noexcept {
        if (sqlite3_get_autocommit(db_)) return;
        detached([&] { return sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); });
    }

    sqlite3 *db_ = nullptr;  ///< the open connection
    Mutex guard_;            ///< held while one statement runs on the connection
    /// Prepared statements by their text; reused, reset after every run.
    std::unordered_map<std::string, sqlite3_stmt *, TextHash, std::equal_to<>> cache_;
};

/// The Python face of a local connection: the value of `sqlsrv`.
struct ConnectionObject {
    PyObject_HEAD
    SqlConnection *conn;  ///< owned; closed when the object goes
};

void Connection_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    delete reinterpret_cast<ConnectionObject *>(self)->conn;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *Connection_repr(PyObject *self) {
    const char *file = reinterpret_cast<ConnectionObject *>(self)->conn->filename();
    return PyUnicode_FromFormat("<%s to '%s'>", Py_TYPE(self)->tp_name, file ? file : "");
}

PyType_Slot connection_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(Connection_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(Connection_repr)},
    {Py_tp_doc, const_cast<char *>("A connection to the local SQLite file of a DataBase.")},
    {0, nullptr},
};

PyType_Spec connection_spec = {
    "veltra.bases.accbank.Connection",
    sizeof(ConnectionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    connection_slots,
};

/// Opens the file "checkpoint.db" in the folder `home` (text or path).
nb::object open_connection(State &state, PyObject *home) {
    nb::object folder;
    std::string path = files::fs_path(home, folder);
    if (!path.empty() && path.back() != '/') path += '/';
    path += "checkpoint.db";

    auto conn = std::make_unique<SqlConnection>(path);
    PyObject *made = state.connection_type->tp_alloc(state.connection_type, 0);
    if (!made) throw_error();
    reinterpret_cast<ConnectionObject *>(made)->conn = conn.release();
    return nb::steal(made);
}

// ================================================================== DataBase

/// Calls `self.execute(sql, params)`, so that a subclass's execute serves
/// every statement; without `params` the default applies.
nb::object run(PyObject *self, const std::string &sql, nb::handle params = {}) {
    nb::object text = str(sql);
    if (params.is_valid()) return call_method(self, n_execute, text, params);
    return call_method(self, n_execute, text);
}

/// Logs `text` at the logger level `level` of `self.log` and answers what the
/// logger returned.
nb::object log_line(PyObject *self, PyObject *level, nb::handle text) {
    return call_method(get_attr(self, n_log), level, text);
}

nb::object DataBase_init(Call &c) {
    // c: self, home, database
    State &state = c.state<State>();
    PyObject *self = c[0];
    nb::object logger_type = get_attr(state.tavelink, n_OrvelLogger);
    set_attr(self, n_log, call(logger_type, str("DataBase")));
    set_attr(self, n_sqllock, steal(PyObject_CallNoArgs(state.make_lock)));

    // The remote service serves a non-loopback address; anything else, and an
    // address that `connect` refuses as a wrong value, means the local file.
    nb::object reason;
    PyObject *parsed = PyObject_CallOneArg(state.ip_address, c[2]);
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_error();
        nb::object failure = nb::steal(PyErr_GetRaisedException());
        reason = steal(PyObject_Str(failure.ptr()));
    } else {
        nb::object address = nb::steal(parsed);
        if (truth(get_attr(address, n_is_loopback))) {
            reason = str("loopback address");
        } else {
            nb::object host = steal(PyObject_Str(address.ptr()));
            nb::object connect = get_attr(state.tavelink, n_connect);
            nb::object service = str("OrvelServer");
            nb::object port = steal(PyLong_FromLong(2088));
            nb::object client;
            try {
                client = call_kw(connect.ptr(), {service.ptr()}, {{n_host, host.ptr()}, {n_port, port.ptr()}});
            } catch (const ErrorAlreadySet &) {
                // Handled below: a wrong value falls back to the local file.
            }
            if (client.is_valid()) {
                set_attr(self, n_sqlsrv, client);
                log_line(self, n_debug, steal(PyUnicode_FromFormat("connected to database @%U", host.ptr())));
                return {};
            }
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_error();
            nb::object failure = nb::steal(PyErr_GetRaisedException());
            reason = steal(PyObject_Str(failure.ptr()));
        }
    }
    log_line(self, n_debug, steal(PyUnicode_FromFormat("Local database will be used, %U", reason.ptr())));

    set_attr(self, n_sqlsrv, open_connection(state, c[1]));
    run(self, "PRAGMA FOREIGN_KEYS=ON;");
    nb::object existing = run(self, "SELECT name FROM sqlite_master WHERE type=\"table\";");
    for (const Table &table : kSchema) {
        nb::object name = str(table.name);
        nb::object wanted = nb::make_tuple(name);
        bool found = false;
        nb::object iterator = steal(PyObject_GetIter(existing.ptr()));
        while (PyObject *row = PyIter_Next(iterator.ptr())) {
            nb::object held = nb::steal(row);
            if (check(PyObject_RichCompareBool(row, wanted.ptr(), Py_EQ))) { found = true; break; }
        }
        if (PyErr_Occurred()) throw_error();
        if (found) continue;
        call_method(self, n_create, name, column_list(table));
        for (const auto &row : table.rows) {
            nb::object values = steal(PyList_New(0));
            for (const Value &value : row) check(PyList_Append(values.ptr(), value_object(value).ptr()));
            // A default row that cannot be written is skipped without a word.
            PyObject *done = PyObject_CallMethodObjArgs(self, n_insert.get(), values.ptr(), name.ptr(), nullptr);
            if (done) {
                Py_DECREF(done);
            } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
                PyErr_Clear();
            } else {
                throw_error();
            }
        }
    }
    return {};
}

nb::object DataBase_create(Call &c) {
    // c: self, table, columns
    const Table &table = table_of(c[1]);
    nb::object columns = snapshot(c[2]);
    std::string sql = "CREATE TABLE if not exists ";
    sql += table.name;
    sql += "(\n                    ID   INTEGER PRIMARY  KEY  AUTOINCREMENT,\n                    ";
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(columns.ptr()); ++i) {
        PyObject *triple = PyTuple_GET_ITEM(columns.ptr(), i);
        const Column *column = listed_triple(triple);
        if (!column) refuse_name(triple);
        if (i > 0) sql += ',';
        sql += column->name;
        sql += ' ';
        sql += column->type;
        sql += ' ';
        sql += column->constraint;
    }
    sql += ')';
    run(c[0], sql);
    log_line(c[0], n_info, steal(PyUnicode_FromFormat("Table %s created successfully!", table.name)));
    return {};
}

nb::object DataBase_alter(Call &c) {
    // c: self, column, types, operation, table
    std::string_view operation = utf8(c.arg(3));
    const bool drop = equal_ignoring_case(operation, "DROP");
    if (!drop && !equal_ignoring_case(operation, "ADD"))
        raise(PyExc_ValueError, "Unsupported operation %R: ADD or DROP expected", c[3]);
    const Table &table = table_of(c[4]);
    std::string_view column = checked_column(table, c[1], false);
    std::string_view type;
    if (!drop) {
        if (PyUnicode_Check(c[2])) type = utf8(c.arg(2));
        if (type != "TEXT" && type != "INTEGER" && type != "REAL")
            raise(PyExc_ValueError, "Unsupported type %R: TEXT, INTEGER or REAL expected", c[2]);
    }
    std::string sql = "ALTER TABLE ";
    sql += table.name;
    sql += drop ? " DROP COLUMN " : " ADD COLUMN ";
    sql += column;
    if (!drop) {
        sql += ' ';
        sql += type;
        sql += " NOT NULL DEFAULT 'sha'";
    }
    run(c[0], sql);
    return log_line(c[0], n_info,
               steal(PyUnicode_FromFormat("Column[%U] in Table[%s] %s successfully!", c[1], table.name,
                                          drop ? "dropped" : "added")));
}

nb::object DataBase_select(Call &c) {
    // c: self, target, pattern, column, table, limit, offset, reverse, fuzzy
    const Table &table = table_of(c[4]);
    nb::object target = snapshot(c[1]), pattern = snapshot(c[2]), column = snapshot(c[3]);
    const bool reverse = truth(c.arg(7)), fuzzy = truth(c.arg(8));

    std::string sql = "SELECT ";
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(target.ptr()); ++i) {
        if (i > 0) sql += ',';
        sql += checked_column(table, PyTuple_GET_ITEM(target.ptr(), i));
    }
    sql += " FROM ";
    sql += table.name;
    sql += " WHERE ";
    std::vector<std::string_view> tested;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(column.ptr()); ++i)
        tested.push_back(checked_column(table, PyTuple_GET_ITEM(column.ptr(), i)));

    // Columns and patterns pair up to the shorter list; no pair leaves the
    // statement without a condition, which SQLite refuses.
    const size_t pairs = std::min(tested.size(), static_cast<size_t>(PyTuple_GET_SIZE(pattern.ptr())));
    nb::object params = steal(PyList_New(0));
    for (size_t i = 0; i < pairs; ++i) {
        if (i > 0) sql += " AND ";
        sql += tested[i];
        sql += fuzzy ? " LIKE ?" : " = ?";
        nb::object text = text_form(PyTuple_GET_ITEM(pattern.ptr(), static_cast<Py_ssize_t>(i)));
        if (fuzzy) text = steal(PyUnicode_FromFormat("%%%U%%", text.ptr()));
        check(PyList_Append(params.ptr(), text.ptr()));
    }
    sql += reverse ? " ORDER BY ID DESC LIMIT ? OFFSET ?" : " ORDER BY ID ASC LIMIT ? OFFSET ?";
    check(PyList_Append(params.ptr(), c[5]));
    check(PyList_Append(params.ptr(), c[6]));
    return run(c[0], sql, params);
}

nb::object DataBase_insert(Call &c) {
    // c: self, values, table
    const Table &table = table_of(c[2]);
    nb::object values = snapshot(c[1]);
    const Py_ssize_t count = PyTuple_GET_SIZE(values.ptr());
    const Py_ssize_t columns = static_cast<Py_ssize_t>(table.columns.size());
    if (count != columns)
        raise(PyExc_AssertionError, "Length of values(%zd) and columns(%zd) must be equal!", count, columns);

    std::string sql = "INSERT INTO ";
    sql += table.name;
    sql += " (";
    for (size_t i = 0; i < table.columns.size(); ++i) {
        if (i > 0) sql += ',';
        sql += table.columns[i].name;
    }
    sql += ") VALUES (";
    for (size_t i = 0; i < table.columns.size(); ++i) sql += i > 0 ? ",?" : "?";
    sql += ')';
    nb::object params = steal(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        PyList_SET_ITEM(params.ptr(), i, text_form(PyTuple_GET_ITEM(values.ptr(), i)).release().ptr());
    run(c[0], sql, params);
    return {};
}

nb::object DataBase_replace(Call &c) {
    // c: self, index, columns, values, table
    const Table &table = table_of(c[4]);
    nb::object columns = snapshot(c[2]), values = snapshot(c[3]);
    std::vector<std::string_view> assigned;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(columns.ptr()); ++i)
        assigned.push_back(checked_column(table, PyTuple_GET_ITEM(columns.ptr(), i)));

    std::string sql = "UPDATE ";
    sql += table.name;
    sql += " SET ";
    const size_t pairs = std::min(assigned.size(), static_cast<size_t>(PyTuple_GET_SIZE(values.ptr())));
    nb::object params = steal(PyList_New(0));
    for (size_t i = 0; i < pairs; ++i) {
        if (i > 0) sql += ',';
        sql += assigned[i];
        sql += " = ?";
        check(PyList_Append(params.ptr(), text_form(PyTuple_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i))).ptr()));
    }
    sql += " WHERE ID = ?";
    check(PyList_Append(params.ptr(), c[1]));
    run(c[0], sql, params);
    return {};
}

nb::object DataBase_delete(Call &c) {
    // c: self, index, table
    const Table &table = table_of(c[2]);
    std::string sql = "DELETE FROM ";
    sql += table.name;
    sql += " WHERE ID = ?";
    nb::object params = steal(PyList_New(0));
    check(PyList_Append(params.ptr(), c[1]));
    run(c[0], sql, params);
    return log_line(c[0], n_info,
               steal(PyUnicode_FromFormat("Record[%S] from Table[%s] deleted successfully!", c[1], table.name)));
}

/// Runs the statement on `server` with `sqllock` held; null with the error
/// set on failure.
PyObject *execute_on(State &state, PyObject *self, PyObject *sql, PyObject *params) noexcept {
    return guard<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::object server = get_attr(self, n_sqlsrv);
        if (Py_TYPE(server.ptr()) == state.connection_type)
            return reinterpret_cast<ConnectionObject *>(server.ptr())->conn->run(utf8(sql), params).release().ptr();
        // The remote client is Python code: it runs with `sqllock` held (a
        // Python lock, never a native one) so that the service, too, gets one
        // statement at a time from this store.
        PyObject *argv[] = {server.ptr(), sql, params};
        return PyObject_VectorcallMethod(n_execute, argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    });
}

nb::object DataBase_execute(Call &c) {
    // c: self, sql, params
    State &state = c.state<State>();
    PyObject *self = c[0];
    nb::object lock = get_attr(self, n_sqllock);
    call_method(lock, n_acquire);
    PyObject *rows = execute_on(state, self, c[1], c[2]);
    nb::object failure = rows ? nb::object() : nb::steal(PyErr_GetRaisedException());
    call_method(lock, n_release);
    if (rows) return nb::steal(rows);

    // The lock is free again before the failure is logged and raised.
    if (!PyErr_GivenExceptionMatches(failure.ptr(), PyExc_Exception)) {
        PyErr_SetRaisedException(failure.release().ptr());
        throw_error();
    }
    nb::object text = steal(PyUnicode_FromFormat("SQL: %S", failure.ptr()));
    nb::object logged = log_line(self, n_error, text);
    nb::object error = steal(PyObject_CallOneArg(PyExc_RuntimeError, logged.ptr()));
    PyException_SetContext(error.ptr(), failure.release().ptr());
    PyErr_SetRaisedException(error.release().ptr());
    throw_error();
}

// Fresh list defaults, made for every call that omits the argument.
PyObject *default_columns() noexcept {
    return guard<PyObject *>(nullptr, [] { return column_list(kSchema.front()).release().ptr(); });
}
PyObject *one_text_list(const char *text) noexcept { return Py_BuildValue("[s]", text); }
PyObject *default_pattern() noexcept { return one_text_list(""); }
PyObject *default_column() noexcept { return one_text_list("TID"); }
PyObject *default_values() noexcept { return one_text_list("tid"); }

const FunctionDef DataBase_init_def{
    "__init__", DataBase_init, {Param("self"), Param("home"), Param("database", Check::exact_str).def("127.0.0.1")}};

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

const FunctionDef DataBase_execute_def{
    "execute",
    DataBase_execute,
    {Param("self"), Param("sql", Check::exact_str), Param("params").def(Default::new_list())}};

// =============================================================== OrvelAccount
//
// The account manager's three maps are dicts and its message queues deques of
// 100 records: every single read or write of them is atomic in the
// free-threaded interpreter, so the factory's threads use them without a lock.
// The steps that must be one step for other threads (login's writes and
// attach's walk and removals) also hold `accounts_lock`.

/// The values of the module's settings `default_password`, `default_email`
/// and `password_iterations`; each is read from the module at every use, so
/// a deployment may set another value.
constexpr const char *kDefaultPassword = "804317";
constexpr const char *kDefaultEmail = "nobody@localhost";
constexpr long kPasswordIterations = 600000;  ///< the rounds OWASP advises for PBKDF2-HMAC-SHA256

constexpr size_t kQueueSize = 100;       ///< records a message queue keeps
constexpr Py_ssize_t kSaltBytes = 16;    ///< random bytes of a password salt
constexpr Py_ssize_t kKeyBytes = 32;     ///< bytes of a PBKDF2-HMAC-SHA256 key
constexpr std::string_view kHashScheme = "pbkdf2_sha256";

const Name n_password{"password"}, n_system{"system"}, n_user{"user"}, n_id{"id"}, n_sysm{"sysm"},
    n_sha256{"sha256"}, n_alive{"alive"}, n_tarvo{"tarvo"}, n_in_use{"in use"};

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

/// The keyword setting `name` given to the call, or invalid.
nb::object keyword(Call &c, PyObject *name) { return entry(c.varkw, name); }

/// The password argument at `index`: the text given, or the setting
/// `default_password` when none was.
nb::object password_argument(Call &c, size_t index) {
    if (c[index] != Py_None) return nb::borrow(c[index]);
    nb::object password = get_attr(c.module, n_default_password);
    if (!PyUnicode_Check(password.ptr()))
        raise(PyExc_TypeError, "default_password must be a str, not %.200s", Py_TYPE(password.ptr())->tp_name);
    return password;
}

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

/// Runs `body`, which answers a text. When it fails with an error of the
/// kinds `kinds` (a class or a tuple of classes) the error is taken into
/// `failure` and the answer is invalid; any other error goes on.
template <typename Body>
nb::object answer_or_failure(PyObject *kinds, nb::object &failure, Body &&body) {
    PyObject *answer = guard<PyObject *>(nullptr, [&] { return body().release().ptr(); });
    if (answer) return nb::steal(answer);
    if (!PyErr_ExceptionMatches(kinds)) throw_error();
    failure = nb::steal(PyErr_GetRaisedException());
    return {};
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

// ------------------------------------------------------------------ passwords
//
// A new password is stored as "pbkdf2_sha256$<iterations>$<salt>$<key>": the
// PBKDF2-HMAC-SHA256 key of its UTF-8 bytes under 16 random salt bytes, salt
// and key in lower-case hexadecimal. The text says how it was made, so a
// later change of `password_iterations` leaves stored passwords valid.
// Passwords stored earlier as the 32-digit MD5 digest are still accepted.
// Both comparisons take the same time wherever the texts differ.

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

bool is_lower_hex(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

/// The bytes written in `text` as lower-case hexadecimal; false when it is not.
bool from_hex(std::string_view text, std::string &bytes) {
    if (text.size() % 2 != 0 || !is_lower_hex(text)) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        auto value = [](char ch) { return ch <= '9' ? ch - '0' : ch - 'a' + 10; };
        bytes += static_cast<char>(value(text[i]) << 4 | value(text[i + 1]));
    }
    return true;
}

std::string_view bytes_view(nb::handle bytes) {
    if (!PyBytes_Check(bytes.ptr())) raise(PyExc_TypeError, "expected bytes, got %.200s", Py_TYPE(bytes.ptr())->tp_name);
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

nb::object bytes_of(std::string_view bytes) {
    return steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

/// The PBKDF2-HMAC-SHA256 key of `password`'s UTF-8 bytes (hashlib does the
/// work with the thread detached).
nb::object derive_key(State &st, PyObject *password, nb::handle salt, nb::handle iterations, Py_ssize_t length) {
    nb::object secret = steal(PyUnicode_AsUTF8String(password));
    nb::object size = steal(PyLong_FromSsize_t(length));
    return call(nb::handle(st.pbkdf2_hmac), nb::handle(n_sha256.get()), secret, salt, iterations, size);
}

/// The text stored for a new password.
nb::object password_digest(State &st, PyObject *module, PyObject *password) {
    nb::object iterations = get_attr(module, n_password_iterations);
    if (!PyLong_CheckExact(iterations.ptr()))
        raise(PyExc_TypeError, "password_iterations must be an int, not %.200s", Py_TYPE(iterations.ptr())->tp_name);
    nb::object salt = call(nb::handle(st.urandom), steal(PyLong_FromSsize_t(kSaltBytes)));
    nb::object key = derive_key(st, password, salt, iterations, kKeyBytes);
    nb::object count = steal(PyObject_Str(iterations.ptr()));
    std::string text(kHashScheme);
    text += '$';
    text += utf8(count);
    text += '$';
    text += to_hex(bytes_view(salt));
    text += '$';
    text += to_hex(bytes_view(key));
    return str(text);
}

bool equal_in_constant_time(State &st, nb::handle a, nb::handle b) {
    return truth(call(nb::handle(st.compare_digest), a, b));
}

/// Whether `password` is the one that the stored text `stored` stands for.
/// A stored text of any other form matches no password.
bool password_matches(State &st, PyObject *stored, PyObject *password) {
    if (!PyUnicode_Check(stored)) return false;
    std::string_view text = utf8(stored);
    if (text.size() == 32 && is_lower_hex(text)) {
        return equal_in_constant_time(st, md5_text(utf8(password)), stored);
    }
    std::string_view parts[4];
    size_t count = 0, start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '$') continue;
        if (count == 4) return false;
        parts[count++] = text.substr(start, i - start);
        start = i + 1;
    }
    if (count != 4 || parts[0] != kHashScheme) return false;
    std::string_view rounds = parts[1];
    if (rounds.empty() || rounds.size() > 9 || rounds[0] == '0' ||
        !std::all_of(rounds.begin(), rounds.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return false;
    long iterations = 0;
    for (char ch : rounds) iterations = iterations * 10 + (ch - '0');
    std::string salt, key;
    if (!from_hex(parts[2], salt) || salt.empty() || !from_hex(parts[3], key) ||
        key.size() != static_cast<size_t>(kKeyBytes))
        return false;
    nb::object derived =
        derive_key(st, password, bytes_of(salt), steal(PyLong_FromLong(iterations)), kKeyBytes);
    return equal_in_constant_time(st, derived, bytes_of(key));
}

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

/// Refuses a system name that is not one file name of the folder "cfg".
void check_system_name(nb::handle system) {
    if (!PyUnicode_Check(system.ptr()))
        raise(PyExc_TypeError, "the system name must be a str, not %.200s", Py_TYPE(system.ptr())->tp_name);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(system.ptr());
    for (Py_UCS4 refused : {Py_UCS4('/'), Py_UCS4('\0')}) {
        Py_ssize_t at = PyUnicode_FindChar(system.ptr(), refused, 0, length, 1);
        if (at == -2) throw_error();
        if (at >= 0)
            raise(PyExc_ValueError,
                  "Refused system name %R: a system name is one file name, without \"/\" or a null character",
                  system.ptr());
    }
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

// ------------------------------------------------------------------ operations

nb::object OrvelAccount_init(Call &c) {
    // c: self, home, database
    State &st = c.state<State>();
    PyObject *self = c[0];
    set_attr(self, n_home, call(nb::handle(st.path_type), c.arg(1)));
    set_attr(self, n_db, c.arg(2));
    set_attr(self, n_connection, steal(PyDict_New()));
    set_attr(self, n_registries, steal(PyDict_New()));
    nb::object queues = steal(PyDict_New());
    check(PyDict_SetItem(queues.ptr(), n_admin, new_queue(st).ptr()));
    for (const Name *shared : {&n_runtime, &n_profile, &n_memory})
        check(PyDict_SetItem(queues.ptr(), *shared, steal(PyDict_New()).ptr()));
    set_attr(self, n_queues, queues);
    set_attr(self, n_log, call(get_attr(st.tavelink, n_OrvelLogger), str("OrvelAccount")));
    return {};
}

nb::object OrvelAccount_msgqueue(Call &c) { return map_entry(c[0], n_queues, c[1]); }

nb::object OrvelAccount_registry(Call &c) { return map_entry(c[0], n_registries, c[1]); }

nb::object OrvelAccount_verify(Call &c) {
    // c: self, user, password
    State &st = c.state<State>();
    PyObject *self = c[0], *user = c[1];
    nb::object password = password_argument(c, 2);
    nb::object target = list_of({n_password.get(), n_system.get()});
    nb::object rows = select_equal(get_attr(self, n_db), target, user, n_user, n_user, 1);
    nb::object row = first_row(rows);
    if (!row.is_valid())
        raise_text(PyExc_LookupError,
                   log_line(self, n_critical, format("User \"%U\" not found, signup first!", user)));
    nb::object stored = item(row, 0), system = item(row, 1);
    if (!password_matches(st, stored.ptr(), password.ptr()))
        raise_text(PyExc_PermissionError, log_line(self, n_critical, str("Wrong password!")));
    if (!truth(system))
        raise_text(PyExc_PermissionError,
                   log_line(self, n_critical, format("%U not attached to any system!", user)));
    return system;
}

nb::object OrvelAccount_login(Call &c) {
    // c: self, user, password, address
    State &st = c.state<State>();
    PyObject *self = c[0], *user = c[1], *address = c[3];
    // A user named like a shared map ("runtime", "profile", "memory") or "all"
    // would be handed that map as its message queue, and posting progress to
    // it would fail; sign-up refuses such names, and so does login for rows
    // that reached the database another way. "admin" shares the queue of
    // the administrator, which is a queue like every user's.
    if (reserved_name(user) && !same_text(user, n_admin))
        raise_text(PyExc_PermissionError, log_line(self, n_critical, format("%U is a reserved name!", user)));
    nb::object password = password_argument(c, 2);
    nb::object system = call_method(self, n_verify, user, password);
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
        nb::object queues = get_attr(self, n_queues);
        if (!check(PyMapping_HasKeyWithError(queues.ptr(), user)))
            check(PyObject_SetItem(queues.ptr(), user, new_queue(st).ptr()));
        nb::object registries = get_attr(self, n_registries);
        registry = entry(registries, system.ptr());
        if (!registry.is_valid()) {
            registry = build_registry(st, self, system.ptr());
            check(PyObject_SetItem(registries.ptr(), system.ptr(), registry.ptr()));
        }
    }
    nb::object report = call_method(registry, n_load, n_empty.get());
    return format("LOGINED[%U], %S", user, report.ptr());
}

nb::object OrvelAccount_authorize(Call &c) {
    // c: self, function, address; `function` is not looked at.
    PyObject *address = c[2];
    const Py_ssize_t items = PyTuple_GET_SIZE(address);
    if (items != 2) raise(PyExc_ValueError, "address must be a pair (host, port), not %zd items", items);
    nb::object connection = get_attr(c[0], n_connection);
    if (check(PyMapping_HasKeyWithError(connection.ptr(), address))) return {};
    PyErr_SetString(PyExc_PermissionError, "Please login first!");
    throw_error();
}

nb::object OrvelAccount_signup(Call &c) {
    // c: self, user, password, kwds
    State &st = c.state<State>();
    PyObject *self = c[0], *user = c[1];
    if (reserved_name(user))
        return log_line(self, n_error, format("Failed to signup %U: the name is reserved!", user));
    nb::object kinds = nb::make_tuple(nb::handle(PyExc_LookupError), nb::handle(PyExc_RuntimeError));
    nb::object failure;
    nb::object answer = answer_or_failure(kinds.ptr(), failure, [&] {
        nb::object db = get_attr(self, n_db);
        nb::object rows = select_equal(db, list_of({n_user.get()}), user, n_user, n_user, 10);
        nb::object named = nb::make_tuple(nb::handle(user));
        if (check(PySequence_Contains(rows.ptr(), named.ptr())))
            return log_line(self, n_warning, format("User %U found!", user));
        nb::object uid = digest_text(user);
        nb::object password = password_argument(c, 2);
        nb::object digest = password_digest(st, c.module, password.ptr());
        nb::object email = keyword(c, n_email);
        if (!email.is_valid()) email = get_attr(c.module, n_default_email);
        nb::object status = keyword(c, n_status);
        if (!status.is_valid()) status = nb::borrow(n_alive.get());
        nb::object created = str(time_text(0.0));
        nb::object values = list_of({uid, user, digest, n_empty.get(), email, status, created});
        call_method(db, n_insert, values, n_user.get());
        return log_line(self, n_info, format("%U created successfully!", user));
    });
    if (answer.is_valid()) return answer;
    return log_line(self, n_error, format("%S!", failure.ptr()));
}

nb::object OrvelAccount_mount(Call &c) {
    // c: self, system, kwds
    State &st = c.state<State>();
    PyObject *self = c[0], *system = c[1];
    nb::object failure;
    nb::object answer = answer_or_failure(PyExc_Exception, failure, [&] {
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
    });
    if (answer.is_valid()) return answer;
    return log_line(self, n_error, format("Failed to mount system[%U]: %S!", system, failure.ptr()));
}

nb::object OrvelAccount_attach(Call &c) {
    // c: self, user, system
    State &st = c.state<State>();
    PyObject *self = c[0], *user = c[1], *system = c[2];
    nb::object failure;
    nb::object answer = answer_or_failure(PyExc_Exception, failure, [&] {
        nb::object db = get_attr(self, n_db);
        nb::object target = list_of({n_id.get(), n_system.get()});
        nb::object row = first_row(select_equal(db, target, user, n_user, n_user, 1));
        if (!row.is_valid()) raise(PyExc_LookupError, "user %U not found", user);

        // The new system is written and the logins are walked under the
        // accounts lock, so a login running at the same time either comes
        // first (and its entry ends here) or finds the new system.
        // The first login entry of the user ends; the registry of the system
        // it had logged into is checkpointed and dropped, so the next login
        // to that system builds it again from the files just written. The
        // user's message queue stays: a task of the user may still be running
        // and posting progress records to it.
        bool ended = false;
        {
            AccountsHeld held(st);
            call_method(db, n_replace, item(row, 0), list_of({n_system.get()}), list_of({system}), n_user.get());
            nb::object connection = get_attr(self, n_connection);
            nb::object entries = steal(PyMapping_Items(connection.ptr()));
            for (Py_ssize_t i = 0, n = length(entries); i < n && !ended; ++i) {
                nb::object login = item(entries, i);
                nb::object address = item(login, 0), pair = item(login, 1);
                if (!check(PyObject_RichCompareBool(item(pair, 0).ptr(), user, Py_EQ))) continue;
                ended = true;
                check(PyObject_DelItem(connection.ptr(), address.ptr()));
                nb::object registries = get_attr(self, n_registries);
                nb::object name = item(pair, 1);
                nb::object registry = steal(PyObject_GetItem(registries.ptr(), name.ptr()));
                call_method(registry, n_checkpoint);
                check(PyObject_DelItem(registries.ptr(), name.ptr()));
            }
        }
        if (ended) return log_line(self, n_warning, str("Please login again to make it work!"));
        return log_line(self, n_warning, format("%U attached to %U successfully!", user, system));
    });
    if (answer.is_valid()) return answer;
    return log_line(self, n_error, format("Failed to attach %U to %U: %S!", user, system, failure.ptr()));
}

PyObject *empty_tuple() noexcept { return PyTuple_New(0); }

const char kAccountDoc[] =
    "Account manager: address((host,port)) <---> user <---> system\n"
    "\n"
    "    (host1, port1) ---+\n"
    "                      +---> user1 ---+\n"
    "    (host2, port2) ---+              |\n"
    "                                     +---> system\n"
    "    (host3, port3) -------> user2 ---+\n";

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

void exec(nb::handle module, State &state) {
    state.tavelink = state.keep(steal(PyImport_ImportModule("tavelink")));
    state.ip_address = state.keep(import_from("ipaddress", "ip_address"));
    state.make_lock = state.keep(import_from("threading", "Lock"));
    check(PyModule_AddObjectRef(module.ptr(), "DB", schema_map().ptr()));

    nb::object connection = steal(PyType_FromModuleAndSpec(module.ptr(), &connection_spec, nullptr));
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
    state.urandom = state.keep(import_from("os", "urandom"));
    state.pbkdf2_hmac = state.keep(import_from("hashlib", "pbkdf2_hmac"));
    state.compare_digest = state.keep(import_from("hmac", "compare_digest"));
    state.accounts_lock = state.keep(steal(PyObject_CallNoArgs(state.make_lock)));
    check(PyModule_AddObjectRef(module.ptr(), "default_password", str(kDefaultPassword).ptr()));
    check(PyModule_AddObjectRef(module.ptr(), "default_email", str(kDefaultEmail).ptr()));
    check(PyModule_AddObjectRef(module.ptr(), "password_iterations", steal(PyLong_FromLong(kPasswordIterations)).ptr()));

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

VELTRA_MODULE(accbank, veltra::accbank::State, veltra::accbank::exec)
