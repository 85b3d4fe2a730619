// cpp/modules/accbank/connection.cpp: one SQLite connection of veltra.bases.accbank.
//
// `SqlConnection` wraps SQLite's C API: it opens the store's file, keeps its
// prepared statements, runs one statement at a time with its values bound,
// reads the rows and commits, and detaches the thread from the interpreter
// wherever SQLite may block. `Connection` is the Python type that holds one
// (the value of a local store's `sqlsrv`).
#include "accbank.hpp"

#include "veltra/files.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltra::accbank {

namespace {

/// Gives the file open as `fd` the mode 0600 unless it has it: the database
/// holds the password digests, which no other account of the machine may
/// read, whatever the umask or the version of the server that made the file.
/// A file of another owner (EPERM) or on a read-only file system (EROFS) is
/// left as it is, as its owner made it. 0 or an errno.
int keep_private(int fd) noexcept {
    struct stat status;
    if (fstat(fd, &status) != 0) return errno;
    if (!S_ISREG(status.st_mode) || (status.st_mode & 07777) == 0600) return 0;
    if (fchmod(fd, 0600) == 0 || errno == EPERM || errno == EROFS) return 0;
    return errno;
}

/// Makes the database file `path` (created empty when missing) and the
/// journal, WAL and shared-memory files that an earlier run may have left
/// beside it readable and writable by their owner only. SQLite gives the
/// journals that it makes later the mode of the database file, so they are
/// the owner's only too. 0 or an errno.
int make_private(const std::string &path) noexcept {
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        const bool main = *suffix == '\0';
        int fd;
        do fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (main ? O_CREAT : 0), 0600);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (!main && errno == ENOENT) continue;
            return errno;
        }
        const int failed = keep_private(fd);
        close(fd);
        if (failed) return failed;
    }
    return 0;
}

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
    /// Opens (creating when absent) the database file at `path`, waiting up
    /// to `busy_ms` milliseconds for another program's lock at every
    /// statement; raises a RuntimeError with SQLite's reason when it cannot.
    SqlConnection(const std::string &path, int busy_ms) {
        // A file that cannot be made private is not opened; when SQLite
        // cannot open it either (no such folder, say), SQLite's reason is
        // the one reported.
        int unprivate = 0;
        int rc = detached([&] {
            unprivate = make_private(path);
            return sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        });
        if (rc != SQLITE_OK || unprivate) {
            std::string reason = rc != SQLITE_OK ? (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc))
                                                 : "cannot make " + path + " private: " + std::strerror(unprivate);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            raise(PyExc_RuntimeError, "%s", reason.c_str());
        }
        sqlite3_busy_timeout(db_, busy_ms);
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
    delete reinterpret_cast<ConnectionObject *>(self)->conn;
    free_native(self);
}

PyObject *Connection_repr(PyObject *self) {
    const char *file = reinterpret_cast<ConnectionObject *>(self)->conn->filename();
    return PyUnicode_FromFormat("<%s to '%s'>", Py_TYPE(self)->tp_name, file ? file : "");
}

}  // namespace

nb::object make_connection_type(nb::handle module) {
    return native_type(module, "Connection", sizeof(ConnectionObject), 0,
                       {{Py_tp_dealloc, reinterpret_cast<void *>(Connection_dealloc)},
                        {Py_tp_repr, reinterpret_cast<void *>(Connection_repr)},
                        {Py_tp_doc, const_cast<char *>("A connection to the local SQLite file of a DataBase.")}});
}

nb::object open_connection(State &state, PyObject *home, int busy_ms) {
    nb::object folder;
    std::string path = files::fs_path(home, folder);
    if (!path.empty() && path.back() != '/') path += '/';
    path += "checkpoint.db";

    auto conn = std::make_unique<SqlConnection>(path, busy_ms);
    PyObject *made = state.connection_type->tp_alloc(state.connection_type, 0);
    if (!made) throw_error();
    reinterpret_cast<ConnectionObject *>(made)->conn = conn.release();
    return nb::steal(made);
}

nb::object run_on_connection(PyObject *connection, std::string_view sql, PyObject *params) {
    return reinterpret_cast<ConnectionObject *>(connection)->conn->run(sql, params);
}

}  // namespace veltra::accbank
