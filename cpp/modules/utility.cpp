// cpp/modules/utility.cpp: the module veltra.bases.utility.
//
// Stateless helpers every layer uses: the time text, MD5 digest texts, error
// reports appended to day files, and memory figures of processes.
#include "veltra/core.hpp"
#include "veltra/md5.hpp"
#include "veltra/procfs.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltra::utility {

namespace {

struct State : ModuleState {};

const Name n_format_exception{"format_exception"}, n_empty{""};

// ---------------------------------------------------------------- timestamp

nb::object timestamp(Call &c) { return str(time_text(as_double(c[0]))); }

// ---------------------------------------------------------------- hexdigest

nb::object hexdigest(Call &c) {
    std::string_view bytes = utf8(c.arg(0));
    PyObject *text = PyUnicode_New(32, 127);
    if (!text) throw_error();
    md5_hex(bytes, reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text)));
    return nb::steal(text);
}

// -------------------------------------------------------------------- trace

/// Creates `path` and its missing parents; 0 or an errno.
int make_folders(const std::string &path) {
    if (path.empty()) return ENOENT;
    struct stat info{};
    if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : EEXIST;
    if (errno != ENOENT) return errno;
    size_t end = path.find_last_not_of('/');
    size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
        if (int err = make_folders(path.substr(0, slash))) return err;
    }
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    if (stat(path.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : EEXIST;
}

/// The host's description of the failure being handled, as the traceback
/// module formats it ("NoneType: None" when no failure is being handled).
std::string handled_failure_text() {
    nb::object failure = nb::steal(PyErr_GetHandledException());  // null when none is handled
    if (!failure.is_valid() || failure.is_none()) return "NoneType: None\n";
    nb::object traceback = steal(PyImport_ImportModule("traceback"));
    nb::object lines = call_method(traceback, n_format_exception, failure);
    nb::object joined = steal(PyUnicode_Join(n_empty, lines.ptr()));
    return std::string(utf8(joined));
}

nb::object trace(Call &c) {
    nb::object folder = steal(PyOS_FSPath(c[0]));
    nb::object encoded = PyBytes_Check(folder.ptr()) ? folder : steal(PyUnicode_EncodeFSDefault(folder.ptr()));
    std::string dir(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));

    // The record is put together first and appended in one write, so that
    // reports of threads failing at the same moment never interleave.
    std::string record = "\r\n";
    record += local_time("%Y-%m-%d %H:%M:%S", time(nullptr));
    record += ' ';
    record += utf8(c.arg(1));
    record += handled_failure_text();
    std::string file = dir + "/" + local_time("%d", time(nullptr)) + ".bug";

    int err = detached([&] {
        if (int e = make_folders(dir)) return e;
        int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return errno;
        int e = 0;
        size_t done = 0;
        while (done < record.size()) {
            ssize_t n = write(fd, record.data() + done, record.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                e = errno;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (close(fd) != 0 && e == 0) e = errno;
        return e;
    });
    if (err) {
        errno = err;
        raise_from_errno(folder.ptr());
    }
    return {};
}

// ------------------------------------------------------------ memory figures

[[noreturn]] void raise_process_error(int err, long pid) {
    PyObject *type = err == EACCES || err == EPERM ? PyExc_PermissionError : PyExc_ProcessLookupError;
    const char *what = type == PyExc_PermissionError ? "access denied" : "process PID not found";
    if (type == PyExc_ProcessLookupError) err = ESRCH;
    nb::object message = steal(PyUnicode_FromFormat("%s (pid=%ld)", what, pid));
    nb::object error = steal(PyObject_CallFunction(type, "iO", err, message.ptr()));
    PyErr_SetObject(type, error.ptr());
    throw_error();
}

/// Bytes as MiB rounded to three decimals, as round(x, 3) rounds.
double mebibytes(uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(bytes) / 1048576.0);
    return std::strtod(text, nullptr);
}

nb::object get_memory_by_pid(Call &c) {
    int overflow = 0;
    long pid = PyLong_AsLongAndOverflow(c[0], &overflow);
    if (pid == -1 && PyErr_Occurred()) throw_error();
    const bool children = truth(c.arg(1));
    if (overflow || pid <= 0) raise_process_error(ESRCH, overflow ? -1 : pid);

    struct Outcome {
        int err = 0;
        long failed = 0;
        uint64_t total = 0;
    };
    Outcome out = detached([&] {
        Outcome o;
        if ((o.err = procfs::resident_bytes(pid, o.total))) {
            o.failed = pid;
            return o;
        }
        if (!children) return o;
        for (long child : procfs::descendants(pid)) {
            uint64_t bytes = 0;
            int err = procfs::resident_bytes(child, bytes);
            // A descendant that ended since the listing no longer counts.
            if (err == ESRCH) continue;
            if (err) {
                o.err = err;
                o.failed = child;
                return o;
            }
            o.total += bytes;
        }
        return o;
    });
    if (out.err) raise_process_error(out.err, out.failed);
    return steal(PyFloat_FromDouble(mebibytes(out.total)));
}

nb::object get_memory_by_name(Call &c) {
    PyObject *wanted = c[0];
    std::string name;
    const bool is_text = PyUnicode_Check(wanted);
    if (is_text) name = std::string(utf8(wanted));

    struct Outcome {
        int err = 0;
        long failed = 0;
        bool found = false;
        uint64_t total = 0;
    };
    Outcome out;
    if (is_text) {
        out = detached([&] {
            Outcome o;
            for (long pid : procfs::list_pids()) {
                std::string current;
                int err = procfs::process_name(pid, current);
                if (err == ESRCH) continue;  // ended while the list was walked
                if (err) { o.err = err; o.failed = pid; return o; }
                if (current != name) continue;
                uint64_t bytes = 0;
                err = procfs::resident_bytes(pid, bytes);
                if (err == ESRCH) continue;
                if (err) { o.err = err; o.failed = pid; return o; }
                // Several processes of one name count together.
                o.found = true;
                o.total += bytes;
            }
            return o;
        });
    }
    if (out.err) raise_process_error(out.err, out.failed);
    nb::object figure = out.found ? steal(PyFloat_FromDouble(mebibytes(out.total))) : steal(PyLong_FromLong(0));
    char line[64];
    std::snprintf(line, sizeof line, "%.2f MB", out.found ? mebibytes(out.total) : 0.0);
    call(import_from("builtins", "print"), str(line));
    return figure;
}

const FunctionDef timestamp_def{"timestamp", timestamp, {Param("moment", Check::number).def(0.0)}};
const FunctionDef hexdigest_def{"hexdigest", hexdigest, {Param("target", Check::exact_str)}};
const FunctionDef trace_def{"trace", trace, {Param("path"), Param("error", Check::exact_str).def("")}};
const FunctionDef get_memory_by_pid_def{
    "get_memory_by_pid", get_memory_by_pid, {Param("pid", Check::exact_int), Param("children").def(false)}};
const FunctionDef get_memory_by_name_def{"get_memory_by_name", get_memory_by_name, {Param("name")}};

void exec(nb::handle module, State &) {
    for (const FunctionDef *def :
         {&timestamp_def, &hexdigest_def, &trace_def, &get_memory_by_pid_def, &get_memory_by_name_def})
        add_function(module, *def);
}

}  // namespace

}  // namespace veltra::utility

VELTRA_MODULE(utility, veltra::utility::State, veltra::utility::exec)
