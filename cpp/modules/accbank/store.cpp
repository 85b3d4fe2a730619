// cpp/modules/accbank/store.cpp: the SQL store of veltra.bases.accbank.
//
// The fixed schema `DB` and `DataBase`, which keeps one connection (the SQLite
// file "checkpoint.db" of the home folder, or a remote database service) and
// composes every statement from names of the schema and bound values: a table
// or column name outside the schema is refused, and every value is bound.
#include "accbank.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::accbank {

const Name n_log{"log"}, n_debug{"debug"}, n_info{"info"}, n_warning{"warning"}, n_error{"error"},
    n_critical{"critical"}, n_insert{"insert"};

namespace {

const Name n_busy_timeout{"busy_timeout"}, n_sqllock{"sqllock"}, n_sqlsrv{"sqlsrv"}, n_execute{"execute"}, n_create{"create"},
    n_acquire{"acquire"}, n_release{"release"}, n_is_loopback{"is_loopback"}, n_OrvelLogger{"OrvelLogger"},
    n_connect{"connect"}, n_host{"host"}, n_port{"port"}, n_column{"column"}, n_default{"default"};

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

/// The text form in which a value is bound: a text unchanged, anything else
/// as str() writes it (an integer in decimal).
nb::object text_form(PyObject *value) {
    if (PyUnicode_CheckExact(value)) return nb::borrow(value);
    return steal(PyObject_Str(value));
}

/// Calls `self.execute(sql, params)`, so that a subclass's execute serves
/// every statement; without `params` the default applies.
nb::object run(PyObject *self, const std::string &sql, nb::handle params = {}) {
    nb::object text = str(sql);
    if (params.is_valid()) return call_method(self, n_execute, text, params);
    return call_method(self, n_execute, text);
}

/// Runs the statement on the store's connection `sqlsrv`; the caller holds `sqllock`.
nb::object execute_on(State &state, PyObject *self, PyObject *sql, PyObject *params) {
    nb::object server = get_attr(self, n_sqlsrv);
    if (Py_TYPE(server.ptr()) == state.connection_type) return run_on_connection(server.ptr(), utf8(sql), params);
    // The remote client is Python code: it runs with `sqllock` held (a
    // Python lock, never a native one) so that the service, too, gets one
    // statement at a time from this store.
    return call_method(server, n_execute, sql, params);
}

}  // namespace

[[noreturn]] void refuse_name(PyObject *name) {
    nb::object error = steal(PyObject_CallOneArg(PyExc_KeyError, name));
    PyErr_SetObject(PyExc_KeyError, error.ptr());
    throw_error();
}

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

nb::object task_columns() { return column_list(kSchema.front()); }

nb::object reason(nb::handle error) {
    nb::object text = error_text(error);
    if (!text.is_valid()) throw_error();
    return text;
}

nb::object log_line(PyObject *self, PyObject *level, nb::handle text) {
    // Every message of the module is one line, and most quote a client's
    // text (a user or system name, a failed statement's reason): the whole
    // line is escaped, so that no such text can end it and add lines.
    return log_one_line(get_attr(self, n_log), level, text);
}

nb::object make_logger(State &state, const char *name) {
    return call(get_attr(state.tavelink, n_OrvelLogger), str(name));
}

// ================================================================== DataBase

namespace {

/// The module's setting `busy_timeout` in milliseconds: how long a statement
/// on the local file waits for another program's lock (a shell's or a
/// backup's transaction) before it fails as "database is locked".
int busy_milliseconds(PyObject *module) {
    nb::object setting = get_attr(module, n_busy_timeout);
    if (PyBool_Check(setting.ptr()) || !(PyLong_Check(setting.ptr()) || PyFloat_Check(setting.ptr())))
        raise(PyExc_TypeError, "busy_timeout must be a number of seconds, not %.200s", Py_TYPE(setting.ptr())->tp_name);
    const double seconds = as_double(setting.ptr());
    constexpr double kLongest = 86400.0;  // a day: far beyond any wait that a server should make
    if (!(seconds >= 0.0 && seconds <= kLongest))
        raise(PyExc_ValueError, "busy_timeout must be between 0 and %d seconds", static_cast<int>(kLongest));
    return static_cast<int>(seconds * 1000.0 + 0.5);
}

}  // namespace

nb::object DataBase_init(Call &c) {
    auto [self, home, database] = c.args<3>();
    State &state = c.state<State>();
    set_attr(self, n_log, make_logger(state, "DataBase"));
    set_attr(self, n_sqllock, steal(PyObject_CallNoArgs(state.make_lock)));

    // The remote service serves a non-loopback address; anything else, and an
    // address that `connect` refuses as a wrong value, means the local file.
    nb::object why, address;
    nb::object refused = failure_of(PyExc_ValueError, [&] { address = call(nb::handle(state.ip_address), database); });
    if (refused.is_valid()) {
        why = reason(refused);
    } else if (truth(get_attr(address, n_is_loopback))) {
        why = str("loopback address");
    } else {
        nb::object host = steal(PyObject_Str(address.ptr()));
        nb::object connect = get_attr(state.tavelink, n_connect);
        nb::object service = str("OrvelServer");
        nb::object port = steal(PyLong_FromLong(2088));
        nb::object client;
        nb::object wrong = failure_of(PyExc_ValueError, [&] {
            client = call_kw(connect.ptr(), {service.ptr()}, {{n_host, host.ptr()}, {n_port, port.ptr()}});
        });
        if (!wrong.is_valid()) {
            set_attr(self, n_sqlsrv, client);
            log_line(self, n_debug, steal(PyUnicode_FromFormat("connected to database @%U", host.ptr())));
            return {};
        }
        why = reason(wrong);
    }
    log_line(self, n_debug, steal(PyUnicode_FromFormat("Local database will be used, %U", why.ptr())));

    set_attr(self, n_sqlsrv, open_connection(state, home, busy_milliseconds(c.module)));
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
            failure_of(PyExc_Exception, [&] { call_method(self, n_insert, values, name); });
        }
    }
    return {};
}

nb::object DataBase_create(Call &c) {
    auto [self, table, columns] = c.args<3>();
    const Table &schema = table_of(table);
    nb::object triples = snapshot(columns);
    std::string sql = "CREATE TABLE if not exists ";
    sql += schema.name;
    sql += "(\n                    ID   INTEGER PRIMARY  KEY  AUTOINCREMENT,\n                    ";
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(triples.ptr()); ++i) {
        PyObject *triple = PyTuple_GET_ITEM(triples.ptr(), i);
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
    run(self, sql);
    log_line(self, n_info, steal(PyUnicode_FromFormat("Table %s created successfully!", schema.name)));
    return {};
}

nb::object DataBase_alter(Call &c) {
    auto [self, column, types, operation, table] = c.args<5>();
    std::string_view asked = utf8(operation);
    const bool drop = equal_ignoring_case(asked, "DROP");
    if (!drop && !equal_ignoring_case(asked, "ADD"))
        raise(PyExc_ValueError, "Unsupported operation %R: ADD or DROP expected", operation);
    const Table &schema = table_of(table);
    std::string_view name = checked_column(schema, column, false);
    std::string_view type;
    if (!drop) {
        if (PyUnicode_Check(types)) type = utf8(types);
        if (type != "TEXT" && type != "INTEGER" && type != "REAL")
            raise(PyExc_ValueError, "Unsupported type %R: TEXT, INTEGER or REAL expected", types);
    }
    std::string sql = "ALTER TABLE ";
    sql += schema.name;
    sql += drop ? " DROP COLUMN " : " ADD COLUMN ";
    sql += name;
    if (!drop) {
        sql += ' ';
        sql += type;
        sql += " NOT NULL DEFAULT 'sha'";
    }
    run(self, sql);
    return log_line(self, n_info,
                    steal(PyUnicode_FromFormat("Column[%U] in Table[%s] %s successfully!", column, schema.name,
                                               drop ? "dropped" : "added")));
}

nb::object DataBase_select(Call &c) {
    auto [self, target, pattern, column, table, limit, offset, reverse, fuzzy] = c.args<9>();
    const Table &schema = table_of(table);
    nb::object targets = snapshot(target), patterns = snapshot(pattern), columns = snapshot(column);
    const bool descending = truth(reverse), like = truth(fuzzy);

    std::string sql = "SELECT ";
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(targets.ptr()); ++i) {
        if (i > 0) sql += ',';
        sql += checked_column(schema, PyTuple_GET_ITEM(targets.ptr(), i));
    }
    sql += " FROM ";
    sql += schema.name;
    sql += " WHERE ";
    std::vector<std::string_view> tested;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(columns.ptr()); ++i)
        tested.push_back(checked_column(schema, PyTuple_GET_ITEM(columns.ptr(), i)));

    // Columns and patterns pair up to the shorter list; no pair leaves the
    // statement without a condition, which SQLite refuses.
    const size_t pairs = std::min(tested.size(), static_cast<size_t>(PyTuple_GET_SIZE(patterns.ptr())));
    nb::object params = steal(PyList_New(0));
    for (size_t i = 0; i < pairs; ++i) {
        if (i > 0) sql += " AND ";
        sql += tested[i];
        sql += like ? " LIKE ?" : " = ?";
        nb::object text = text_form(PyTuple_GET_ITEM(patterns.ptr(), static_cast<Py_ssize_t>(i)));
        if (like) text = steal(PyUnicode_FromFormat("%%%U%%", text.ptr()));
        check(PyList_Append(params.ptr(), text.ptr()));
    }
    sql += descending ? " ORDER BY ID DESC LIMIT ? OFFSET ?" : " ORDER BY ID ASC LIMIT ? OFFSET ?";
    check(PyList_Append(params.ptr(), limit));
    check(PyList_Append(params.ptr(), offset));
    return run(self, sql, params);
}

nb::object DataBase_insert(Call &c) {
    auto [self, values, table] = c.args<3>();
    const Table &schema = table_of(table);
    nb::object row = snapshot(values);
    const Py_ssize_t count = PyTuple_GET_SIZE(row.ptr());
    const Py_ssize_t columns = static_cast<Py_ssize_t>(schema.columns.size());
    if (count != columns)
        raise(PyExc_AssertionError, "Length of values(%zd) and columns(%zd) must be equal!", count, columns);

    std::string sql = "INSERT INTO ";
    sql += schema.name;
    sql += " (";
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        if (i > 0) sql += ',';
        sql += schema.columns[i].name;
    }
    sql += ") VALUES (";
    for (size_t i = 0; i < schema.columns.size(); ++i) sql += i > 0 ? ",?" : "?";
    sql += ')';
    nb::object params = steal(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        PyList_SET_ITEM(params.ptr(), i, text_form(PyTuple_GET_ITEM(row.ptr(), i)).release().ptr());
    run(self, sql, params);
    return {};
}

nb::object DataBase_replace(Call &c) {
    auto [self, index, columns, values, table] = c.args<5>();
    const Table &schema = table_of(table);
    nb::object names = snapshot(columns), texts = snapshot(values);
    std::vector<std::string_view> assigned;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i)
        assigned.push_back(checked_column(schema, PyTuple_GET_ITEM(names.ptr(), i)));

    std::string sql = "UPDATE ";
    sql += schema.name;
    sql += " SET ";
    const size_t pairs = std::min(assigned.size(), static_cast<size_t>(PyTuple_GET_SIZE(texts.ptr())));
    nb::object params = steal(PyList_New(0));
    for (size_t i = 0; i < pairs; ++i) {
        if (i > 0) sql += ',';
        sql += assigned[i];
        sql += " = ?";
        check(PyList_Append(params.ptr(), text_form(PyTuple_GET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i))).ptr()));
    }
    sql += " WHERE ID = ?";
    check(PyList_Append(params.ptr(), index));
    run(self, sql, params);
    return {};
}

nb::object DataBase_delete(Call &c) {
    auto [self, index, table] = c.args<3>();
    const Table &schema = table_of(table);
    std::string sql = "DELETE FROM ";
    sql += schema.name;
    sql += " WHERE ID = ?";
    nb::object params = steal(PyList_New(0));
    check(PyList_Append(params.ptr(), index));
    run(self, sql, params);
    return log_line(self, n_info,
                    steal(PyUnicode_FromFormat("Record[%S] from Table[%s] deleted successfully!", index, schema.name)));
}

nb::object DataBase_execute(Call &c) {
    auto [self, sql, params] = c.args<3>();
    State &state = c.state<State>();
    nb::object lock = get_attr(self, n_sqllock);
    call_method(lock, n_acquire);
    // Every failure is taken here, so that the lock is free again before the
    // failure is logged and raised.
    nb::object rows;
    nb::object failure = failure_of(PyExc_BaseException, [&] { rows = execute_on(state, self, sql, params); });
    call_method(lock, n_release);
    if (!failure.is_valid()) return rows;

    if (!PyErr_GivenExceptionMatches(failure.ptr(), PyExc_Exception)) {
        PyErr_SetRaisedException(failure.release().ptr());
        throw_error();
    }
    nb::object logged = log_line(self, n_error, format("SQL: %U", reason(failure).ptr()));
    nb::object error = steal(PyObject_CallOneArg(PyExc_RuntimeError, logged.ptr()));
    PyException_SetContext(error.ptr(), failure.release().ptr());
    PyErr_SetRaisedException(error.release().ptr());
    throw_error();
}

}  // namespace veltra::accbank
