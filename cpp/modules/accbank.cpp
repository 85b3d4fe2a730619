// cpp/modules/accbank.cpp: the module veltra.bases.accbank.
//
// The server's SQL store: the fixed schema `DB` and `DataBase`, which keeps one
// connection (the SQLite file "checkpoint.db" of the home folder, or a remote
// database service) and composes every statement from names of the schema and
// bound values.
#include "veltra/core.hpp"

#include <sqlite3.h>

#include <algorithm>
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
};

const Name n_log{"log"}, n_sqllock{"sqllock"}, n_sqlsrv{"sqlsrv"}, n_execute{"execute"}, n_create{"create"},
    n_insert{"insert"}, n_acquire{"acquire"}, n_release{"release"}, n_debug{"debug"}, n_info{"info"},
    n_error{"error"}, n_is_loopback{"is_loopback"}, n_OrvelLogger{"OrvelLogger"}, n_connect{"connect"},
    n_host{"host"}, n_port{"port"}, n_column{"column"}, n_default{"default"};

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

/// Whether `triple` is a sequence of three texts equal to a triple of the schema.
bool listed_triple(PyObject *triple) {
    if (!PyTuple_Check(triple) && !PyList_Check(triple)) return false;
    nb::object items = steal(PySequence_Tuple(triple));
    if (PyTuple_GET_SIZE(items.ptr()) != 3) return false;
    std::string_view texts[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject *item = PyTuple_GET_ITEM(items.ptr(), i);
        if (!PyUnicode_Check(item)) return false;
        texts[i] = utf8(item);
    }
    for (const Table &table : kSchema)
        for (const Column &column : table.columns)
            if (texts[0] == column.name && texts[1] == column.type && texts[2] == column.constraint) return true;
    return false;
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
    nb::object folder = steal(PyOS_FSPath(home));
    nb::object encoded = PyBytes_Check(folder.ptr()) ? folder : steal(PyUnicode_EncodeFSDefault(folder.ptr()));
    std::string path(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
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
            PyObject *argv[] = {service.ptr(), host.ptr(), port.ptr()};
            nb::object names = nb::make_tuple(nb::handle(n_host.get()), nb::handle(n_port.get()));
            PyObject *client = PyObject_Vectorcall(connect.ptr(), argv, 1, names.ptr());
            if (client) {
                set_attr(self, n_sqlsrv, nb::steal(client));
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
        if (!listed_triple(triple)) refuse_name(triple);
        nb::object items = steal(PySequence_Tuple(triple));
        if (i > 0) sql += ',';
        sql += utf8(PyTuple_GET_ITEM(items.ptr(), 0));
        sql += ' ';
        sql += utf8(PyTuple_GET_ITEM(items.ptr(), 1));
        sql += ' ';
        sql += utf8(PyTuple_GET_ITEM(items.ptr(), 2));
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
}

}  // namespace

}  // namespace veltra::accbank

VELTRA_MODULE(accbank, veltra::accbank::State, veltra::accbank::exec)
