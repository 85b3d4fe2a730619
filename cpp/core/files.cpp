// cpp/core/files.cpp: whole-file reads and writes, folders and path arguments.
#include "veltra/files.hpp"
#include "veltra/procfs.hpp"
#include "veltra/sync.hpp"
#include "veltra/timefmt.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace veltra::files {

// Accepts str, bytes or any os.PathLike via os.fspath. shown receives that result for error
// messages, while the returned string holds the file-system-encoded bytes.
std::string fs_path(PyObject *path, nb::object &shown) {
    shown = steal(PyOS_FSPath(path));
    // The converter refuses a path holding a null character (ValueError), as
    // the host's file functions do: the C library would cut it short there.
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(shown.ptr(), &encoded)) throw_error();
    // Owns the converter's bytes object, so it is released after the copy below.
    nb::object bytes = nb::steal(encoded);
    return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

// Loops until every byte is written, resuming after short writes and EINTR. Returns 0, or the
// errno of the write that failed. Empty data writes nothing and returns 0.
int write_all(int fd, std::string_view data) noexcept {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Opens with mode 0666 (less the umask), truncating unless append is set. A close failure is
// reported only when writing succeeded, so the first error wins.
int write_whole(const std::string &path, std::string_view content, bool append) noexcept {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return errno;
    int err = write_all(fd, content);
    if (close(fd) != 0 && err == 0) err = errno;
    return err;
}

// Reads to end of file in 64 KiB chunks, replacing content. After a read error, content keeps what
// was read so far and the errno is returned. Errors from close are ignored.
int read_all(const char *path, std::string &content) noexcept {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    content.clear();
    char buffer[65536];
    int err = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return err;
}

// Creates path and any missing parents. An existing folder counts as success; an existing
// non-folder gives EEXIST; an empty path gives ENOENT. The parent is cut at the last slash before
// any trailing slashes: "a/b/" recurses on "a", while "/a" does not recurse because its slash is
// at index 0.
int make_folders(const std::string &path) noexcept {
    if (path.empty()) return ENOENT;
    struct stat info{};
    if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : EEXIST;
    if (errno != ENOENT) return errno;
    size_t end = path.find_last_not_of('/');
    size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
        if (int err = make_folders(path.substr(0, slash))) return err;
    }
    // EEXIST is tolerated because the folder may appear between stat and mkdir. The second stat
    // then checks that what exists is a folder.
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    if (stat(path.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : EEXIST;
}

namespace {

/// The id of the process that wrote the temporary file `name` of
/// `replace_atomically` ("." + the file's name + "." + the writer's id + "-"
/// + a serial number + the suffix), or 0 when `name` is no such file's.
long temporary_writer(std::string_view name, std::string_view suffix) noexcept {
    // Example: ".data.json.4242-7.tmp" with suffix ".tmp" strips to ".data.json.4242-7". The last
    // dot comes before "4242" and the last dash before "7", so the result is 4242.
    if (name.size() <= suffix.size() + 1 || name.front() != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    name.remove_suffix(suffix.size());
    const size_t dot = name.rfind('.');
    const size_t dash = name.rfind('-');
    // The file's own name between the two dots is not empty.
    if (dot == std::string_view::npos || dot < 2 || dash == std::string_view::npos || dash < dot + 2 ||
        dash + 1 == name.size())
        return 0;
    // At most 18 digits, so the id always fits a long and strtol cannot overflow. Empty parts were
    // already ruled out above.
    auto digits = [](std::string_view part) {
        for (char ch : part)
            if (ch < '0' || ch > '9') return false;
        return part.size() <= 18;
    };
    const std::string_view pid = name.substr(dot + 1, dash - dot - 1), serial = name.substr(dash + 1);
    if (!digits(pid) || !digits(serial)) return 0;
    return std::strtol(std::string(pid).c_str(), nullptr, 10);
}

}  // namespace

// Writes content to a new temporary in the same folder, syncs it, then renames it over file, so
// the file holds either its old content or all of the new. The name carries the process id and a
// process-wide serial number. With O_EXCL, a clash with an existing file retries with the next
// serial, up to 100 times, then gives EEXIST. On any failure the temporary is unlinked.
int replace_atomically(const std::string &file, std::string_view content, const char *temporary_suffix) noexcept {
    static std::atomic<unsigned long> serial{0};
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder + "." + base + "." + std::to_string(getpid()) + "-" + std::to_string(++serial) +
                    temporary_suffix;
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int err = write_all(fd, content);
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temporary.c_str(), file.c_str()) != 0) err = errno;
    if (err != 0) unlink(temporary.c_str());
    return err;
}

// Unlinks each regular file in folder for which remove returns true. Symlinks are not followed, so
// a link is never removed. With below set, subfolders are visited only after the stream is closed,
// so one directory is open at a time. Entries that fail to stat are skipped. Unlink failures and
// errors in subfolders are ignored; only failing to open folder itself is returned.
int remove_files_where(const std::string &folder, bool below,
                       const std::function<bool(std::string_view, const struct stat &)> &remove) noexcept {
    DIR *dir = opendir(folder.c_str());
    if (!dir) return errno;
    const int fd = dirfd(dir);
    std::vector<std::string> inner;
    while (dirent *entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info{};
        if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            if (below) inner.push_back(folder + "/" + entry->d_name);
        } else if (S_ISREG(info.st_mode) && remove(name, info)) {
            unlinkat(fd, entry->d_name, 0);
        }
    }
    closedir(dir);
    for (const std::string &each : inner) remove_files_where(each, true, remove);
    return 0;
}

// Looks only in folder itself, not below it. A file whose name doesn't parse gives writer 0 and is
// kept. Otherwise it is removed when procfs::running_since, given the id and the file's
// modification time in seconds, returns false.
int remove_abandoned_temporaries(const std::string &folder, const char *temporary_suffix) noexcept {
    return remove_files_where(folder, false, [&](std::string_view name, const struct stat &info) {
        const long writer = temporary_writer(name, temporary_suffix);
        return writer != 0 && !procfs::running_since(writer, seconds_of(info.st_mtim));
    });
}

std::string read_file(PyObject *path) {
    nb::object shown;
    std::string file = fs_path(path, shown);
    std::string content;
    if (int err = detached([&] { return read_all(file.c_str(), content); })) {
        // The error code is put back in errno because raise_from_errno reads it from there.
        errno = err;
        raise_from_errno(shown.ptr());
    }
    return content;
}

void make_folders(PyObject *path) {
    nb::object shown;
    std::string folder = fs_path(path, shown);
    if (int err = detached([&] { return make_folders(folder); })) {
        errno = err;
        raise_from_errno(shown.ptr());
    }
}

void write_file(PyObject *path, std::string_view content, bool append) {
    nb::object shown;
    std::string file = fs_path(path, shown);
    if (int err = detached([&] { return write_whole(file, content, append); })) {
        errno = err;
        raise_from_errno(shown.ptr());
    }
}

}  // namespace veltra::files
