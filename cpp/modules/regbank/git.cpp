// cpp/modules/regbank/git.cpp: the git repository of a registry's checkpoint folder.
//
// Every checkpoint folder has one repository handle, shared by every registry
// of a home that saves into it: the handle is made when the first registry
// binds to the folder (opening the folder's repository, or initialising a new
// one there) and kept in a table by the folder's real path for as long as a
// registry holds it. A registry commits its folder for a finished task; the
// factory reads a file as a given commit holds it. libgit2 runs without the
// interpreter, one operation per handle at a time.
//
// A writer killed in the middle of a commit leaves git's lock files behind,
// which would fail every later commit of the folder; opening the folder and
// every commit first remove those that a writer of ours left when it died,
// and those old enough to be nobody's (see "lock files of killed writers"
// below). Opening also removes the temporary checkpoint files of writers
// that no longer run.
#include "regbank.hpp"

#include "veltra/files.hpp"
#include "veltra/procfs.hpp"
#include "veltra/timefmt.hpp"

#include <git2.h>
#include <git2/sys/repository.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace veltra::regbank {

namespace {

// -------------------------------------------------------------- the handle
//
// The class `Repository` (made in regbank.cpp) derives from the native type
// below, whose instance is the handle itself: the table of handles holds
// weak references to it, and commits and reads reach the open repository
// straight from it.

void repository_dealloc(PyObject *self) {
    auto *handle = reinterpret_cast<Repository *>(self);
    if (handle->weakrefs) PyObject_ClearWeakRefs(self);
    if (handle->repo) git_repository_free(handle->repo);
    handle->saves.~SaveTurns();
    handle->mutex.~Mutex();
    free_native(self);
}

PyMemberDef repository_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Repository, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

/// The handle `self`, which an operation of Repository received; TypeError
/// for any other object.
Repository &handle_of(State &st, PyObject *self) {
    if (!PyObject_TypeCheck(self, st.repository_type))
        raise(PyExc_TypeError, "'%.200s' object is not a Repository", Py_TYPE(self)->tp_name);
    return *reinterpret_cast<Repository *>(self);
}

/// Raises `message`, the text of a libgit2 failure, as a RuntimeError.
[[noreturn]] void raise_git(const std::string &message) { raise(PyExc_RuntimeError, "%s", message.c_str()); }

/// The text of this thread's last libgit2 failure.
std::string git_failure_text() {
    const git_error *error = git_error_last();
    return error && error->message ? error->message : "unknown git error";
}

/// The live handle kept for `key`, or invalid. Call with the table's lock held.
nb::object cached_repository(State &st, PyObject *key) {
    PyObject *ref = nullptr;
    check(PyDict_GetItemRef(st.repositories, key, &ref));
    if (!ref) return {};
    nb::object weak = nb::steal(ref);
    PyObject *handle = nullptr;
    check(PyWeakref_GetRef(weak.ptr(), &handle));
    return nb::steal(handle);
}

}  // namespace

// ---------------------------------------------- lock files of killed writers
//
// libgit2, as git does, writes a file of the repository (the index, a
// branch's ref, HEAD, the configuration) into "<file>.lock", made only if no
// such file exists, and renames it over the file when done: the lock file is
// what keeps two writers apart. A writer killed in between leaves it, and
// every later write of that file fails, in every process, until somebody
// removes it. A lock file names no owner, so commits keep a record of their
// own: each runs holding a shared advisory lock (flock, which the kernel
// drops when its holder dies) on the file "veltra-commit" of the git folder,
// which holds the committing process's id while libgit2 writes and, below
// it, a line for each step of the commit that makes a lock file:
//   - "making <seconds> <nanoseconds> <name>", appended just before a
//     libgit2 call that makes the lock file <name> where the writer cannot
//     note it by identity: the index's write, which takes and lets go of
//     "index.lock" within the one call, and the transaction's lock of the
//     branch, until it returns. The time is that of the coarse real-time
//     clock, which the kernel stamps files with;
//   - "<device> <inode> <seconds> <nanoseconds> <name>", appended as soon as
//     the transaction returns holding the branch's lock file: that very file
//     by its identity and change time;
//   - "moving <device> <inode> <seconds> <nanoseconds> <commit id> <name>",
//     appended just before the transaction's commit, which writes the new
//     commit id into the branch's lock file (a change of the file) and then
//     links or renames it into place: the held file by its identity and
//     change time as before the write, and what the write puts in it;
//   - "released <name>", appended when the index's write or the
//     transaction's commit returns: libgit2 renamed or removed its lock
//     file, which is no longer the writer's.
// The invariant: the last whole line about a lock file says what the record
// vouches for; while a call of the writer may hold the file, that line
// vouches for it. A line that the writer did not finish notes nothing, nor
// does any line that is no note (the process's id among them).
//
// A sweep takes that advisory lock alone, without waiting: holding it, it
// knows that no commit of any process is under way, so that a record it
// finds is one that a writer left when it died (a sweep that cannot take the
// lock leaves everything alone). It removes
//   - each lock file noted by identity that is still that very file,
//     unchanged since, or (noted as moving) holding exactly the line that
//     the transaction writes, the new commit id: the dead writer made it,
//     and no git program takes over or writes a lock file that another made.
//     A writer killed before the lock file was renamed into place has not
//     moved the branch, which stays at the commit before; the new commit
//     object stays unreachable, and the branch's log, which libgit2 (as git)
//     appends to before the rename, names a move that never took place. The
//     next commit takes the folder (its index then differs from the branch's
//     commit). Killed after libgit2 linked the lock file into place (which
//     it does where the branch had no file of its own yet, then removes the
//     lock file's name), the branch has moved, and only the lock file's name
//     goes;
//   - each lock file noted as in the making whose change and modification
//     times both lie within kWriterSpan from the note: the call that followed
//     made it, and the writer died before the call returned. One made
//     before the note is another program's that the call found in its way;
//     one made later than the span is another program's made after the
//     writer died (a person's git at work in the folder, whose editor holds
//     the index's lock). The record vouches for nothing else, however young;
//   - from the top of the git folder and from "refs" and "logs" below it, a
//     lock file older than the machine's boot (whoever made it is gone) or
//     older than kForeignLockAge: a lock file that no record vouches for may
//     be held by another program's git, whose operations hold their locks
//     for moments, or while a person edits a message; a younger one stays,
//     the commit then fails with git's text, and a later one tries again.
// The record then ends. Only the age rule gets over the lock file of a
// writer killed while another process committed as well (both start the one
// record afresh and end it when done), or of a call noted in the making whose
// lock file's times fall outside the span: a call that took longer, or a file
// system that stamps files coarsely or by another clock (a server's). A lock
// file that another program makes in the place of the writer's within the
// span of a note in the making is taken for the writer's. Opening a folder
// sweeps it, and so does every commit that finds the advisory lock free, so
// that a server that runs on also gets over a writer killed in another
// process.

namespace {

/// The file of the git folder whose advisory lock every commit holds
/// shared and a sweep alone.
constexpr const char *kCommitGate = "veltra-commit";

/// The age in seconds from which a lock file counts as abandoned although
/// no record vouches for it.
constexpr double kForeignLockAge = 60;

/// The longest time in seconds that one libgit2 call noted as making a lock
/// file takes from its note to the last change of that file. The index's
/// write hashes the files changed since they were added and writes the index
/// in one go, the branch's lock makes an empty file: both take milliseconds,
/// and ten seconds leave room for a loaded machine or a slow disk, while a
/// person's git, which first finds the writer's lock file in its way, is
/// rarely back so soon. A slower call's lock file is left to the age rule.
constexpr time_t kWriterSpan = 10;

/// The lock file of the index, which libgit2 keeps in the git folder.
constexpr const char *kIndexLock = "index.lock";

/// The text of the errno `err`.
std::string errno_text(int err) {
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}

/// Whether `a` lies before `b`.
bool earlier(const timespec &a, const timespec &b) noexcept {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

/// A line of a commit's record about one lock file of the git folder (see
/// "lock files of killed writers").
struct LockNote {
    enum class Kind {
        held,      ///< the file by identity, as it was right after libgit2 made it
        moving,    ///< held, and the libgit2 call after the note writes `content` into it and moves it into place
        making,    ///< a file that the libgit2 call after the note makes
        released,  ///< none: the call returned, and libgit2 renamed or removed its file
    };
    Kind kind = Kind::released;
    std::string name;     ///< the lock file's path in the git folder
    dev_t device = 0;     ///< held, moving: the device that holds it
    ino_t inode = 0;      ///< held, moving: its inode there
    timespec when{};      ///< held, moving: its change time, which any write or rename moves on;
                          ///< making: the note's time
    std::string content;  ///< moving: the commit id that the call writes into it, as hexadecimal digits

    /// Notes the lock file `lock` of the git folder `git_dir` by identity as
    /// it is now; whether it is there.
    bool find(const std::string &git_dir, std::string lock) noexcept {
        struct stat info{};
        if (lstat((git_dir + lock).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
        kind = Kind::held;
        name = std::move(lock);
        device = info.st_dev;
        inode = info.st_ino;
        when = info.st_ctim;
        return true;
    }

    /// Notes the held lock file `lock` of the git folder `git_dir` by
    /// identity as it is now, and the commit `id` that the libgit2 call that
    /// follows writes into it before it moves it into place; whether it is there.
    bool find_moving(const std::string &git_dir, std::string lock, const git_oid &id) noexcept {
        if (!find(git_dir, std::move(lock))) return false;
        char hex[GIT_OID_HEXSZ + 1];
        git_oid_tostr(hex, sizeof hex, &id);
        kind = Kind::moving;
        content = hex;
        return true;
    }

    /// Notes that the libgit2 call that follows makes the lock file `lock`.
    /// The time is read from the coarse real-time clock, which the kernel
    /// stamps files with: the fine one may run a tick ahead of it, and the
    /// file made next would then seem older than the note.
    void start(std::string lock) noexcept {
        kind = Kind::making;
        name = std::move(lock);
        clock_gettime(CLOCK_REALTIME_COARSE, &when);
    }

    /// Its line in the record, newline included (a ref's name holds no blank
    /// and no newline).
    std::string line() const {
        char numbers[96];
        if (kind == Kind::held || kind == Kind::moving)
            std::snprintf(numbers, sizeof numbers, "%s%llu %llu %lld %ld ", kind == Kind::moving ? "moving " : "",
                          static_cast<unsigned long long>(device), static_cast<unsigned long long>(inode),
                          static_cast<long long>(when.tv_sec), static_cast<long>(when.tv_nsec));
        else if (kind == Kind::making)
            std::snprintf(numbers, sizeof numbers, "making %lld %ld ", static_cast<long long>(when.tv_sec),
                          static_cast<long>(when.tv_nsec));
        else
            std::snprintf(numbers, sizeof numbers, "released ");
        return numbers + (kind == Kind::moving ? content + " " : std::string()) + name + "\n";
    }

    /// Reads a line of the record, without its newline; whether it is a
    /// whole note of a lock file inside the git folder.
    bool parse(const std::string &text) noexcept {
        unsigned long long dev = 0, ino = 0;
        long long sec = 0;
        long nsec = 0;
        int at = 0;
        if (constexpr std::string_view released = "released "; text.starts_with(released)) {
            kind = Kind::released;
            at = static_cast<int>(released.size());
        } else if (text.starts_with("making ")) {
            kind = Kind::making;
            if (std::sscanf(text.c_str(), "making %lld %ld %n", &sec, &nsec, &at) != 2) return false;
        } else if (text.starts_with("moving ")) {
            kind = Kind::moving;
            if (std::sscanf(text.c_str(), "moving %llu %llu %lld %ld %n", &dev, &ino, &sec, &nsec, &at) != 4)
                return false;
            // The commit id, then a blank, before the name.
            const size_t id_end = static_cast<size_t>(at) + GIT_OID_HEXSZ;
            if (at == 0 || text.size() <= id_end || text[id_end] != ' ') return false;
            content = text.substr(static_cast<size_t>(at), GIT_OID_HEXSZ);
            if (!std::all_of(content.begin(), content.end(),
                             [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }))
                return false;
            at = static_cast<int>(id_end + 1);
        } else {
            kind = Kind::held;
            if (std::sscanf(text.c_str(), "%llu %llu %lld %ld %n", &dev, &ino, &sec, &nsec, &at) != 4) return false;
        }
        if (at == 0 || text[static_cast<size_t>(at) - 1] != ' ' || nsec < 0 || nsec >= 1'000'000'000 ||
            sec > std::numeric_limits<time_t>::max() - kWriterSpan)
            return false;
        name = text.substr(static_cast<size_t>(at));
        device = static_cast<dev_t>(dev);
        inode = static_cast<ino_t>(ino);
        when = {static_cast<time_t>(sec), nsec};
        return name.size() > 5 && name.ends_with(".lock") && name.front() != '/' &&
               name.find("..") == std::string::npos && name.find(' ') == std::string::npos;
    }

    /// Whether the file now in its place in the git folder `git_dir` is one
    /// that the note vouches for: held, the very file noted, unchanged since;
    /// moving, the very file noted, unchanged since or holding exactly the
    /// line of the commit id noted (all that libgit2 writes into it, in one
    /// write); making, a file changed last, and made, within kWriterSpan from
    /// the note.
    bool vouches(const std::string &git_dir) const noexcept {
        struct stat info{};
        if (kind == Kind::released || lstat((git_dir + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return false;
        if (kind == Kind::held || kind == Kind::moving) {
            if (info.st_dev != device || info.st_ino != inode) return false;
            if (info.st_ctim.tv_sec == when.tv_sec && info.st_ctim.tv_nsec == when.tv_nsec) return true;
            return kind == Kind::moving && holds_content(git_dir);
        }
        const timespec until{when.tv_sec + kWriterSpan, when.tv_nsec};
        auto within = [&](const timespec &t) { return !earlier(t, when) && !earlier(until, t); };
        return within(info.st_ctim) && within(info.st_mtim);
    }

  private:
    /// Whether the noted file (that very file, not one put in its place
    /// meanwhile) holds the line of the noted commit id and nothing else.
    bool holds_content(const std::string &git_dir) const noexcept {
        const int fd = open((git_dir + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat info{};
        char buffer[GIT_OID_HEXSZ + 2];  // one byte more than the line, to see that nothing follows it
        size_t got = 0;
        bool same = fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
        while (same && got < sizeof buffer) {
            const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(fd);
        return same && got == content.size() + 1 && std::string_view(buffer, content.size()) == content &&
               buffer[content.size()] == '\n';
    }
};

/// The commit gate of one git folder, open for a scope: its advisory lock
/// and the record of a commit under way.
class CommitGate {
  public:
    /// Opens (or creates) the gate of the git folder `git_dir`, a path that
    /// ends in '/'. Every write goes to the record's end.
    explicit CommitGate(const std::string &git_dir) noexcept
        : git_dir_(git_dir), path_(git_dir + kCommitGate),
          fd_(open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666)), error_(fd_ < 0 ? errno : 0) {}
    ~CommitGate() {
        if (fd_ >= 0) close(fd_);  // lets go of the advisory lock
    }
    CommitGate(const CommitGate &) = delete;
    CommitGate &operator=(const CommitGate &) = delete;

    /// Why the gate could not be opened, as a failure text; empty when it is open.
    std::string failure() const {
        return error_ ? "could not open '" + path_ + "': " + errno_text(error_) : std::string();
    }

    /// Takes the advisory lock alone when nobody holds it; whether it did.
    bool try_alone() noexcept { return take(LOCK_EX | LOCK_NB) == 0; }

    /// Holds the advisory lock shared, instead of alone when it was: waits
    /// only while a sweep holds it. 0 or an errno.
    int share() noexcept { return take(LOCK_SH); }

    /// Starts the record of the calling process as a writer under way; 0 or an errno.
    int mark() noexcept {
        if (ftruncate(fd_, 0) != 0) return errno;
        return files::write_all(fd_, std::to_string(getpid()) + "\n");
    }

    /// Notes in the record that the libgit2 call that follows makes the lock
    /// file `name` of the git folder for this writer. A note that cannot be
    /// written vouches for nothing: the lock file counts as another program's.
    void making(std::string name) noexcept {
        LockNote note;
        note.start(std::move(name));
        append(note);
    }

    /// Notes in the record that the lock file `name` of the git folder, which
    /// libgit2 has just made for this writer, is held: by its identity.
    void note(std::string name) noexcept {
        LockNote made;
        if (made.find(git_dir_, std::move(name))) append(made);
    }

    /// Notes in the record that the held lock file `name` of the git folder
    /// is about to get the commit id `id` and to be moved into place by the
    /// libgit2 call that follows: by its identity, and what it will hold.
    void moving(std::string name, const git_oid &id) noexcept {
        LockNote held;
        if (held.find_moving(git_dir_, std::move(name), id)) append(held);
    }

    /// Notes in the record that the call noted as making, or moving, the
    /// lock file `name` returned, which renamed or removed that file.
    void released(std::string name) noexcept {
        LockNote gone;
        gone.name = std::move(name);
        append(gone);
    }

    /// Ends the record of a writer under way.
    void unmark() noexcept { (void)ftruncate(fd_, 0); }

    /// The record, when the gate holds one (which, with the lock held alone,
    /// is that of a writer that died before it ended); whether it does.
    bool recorded(std::string &record) const noexcept {
        record.clear();
        char buffer[4096];
        for (;;) {
            const ssize_t n = pread(fd_, buffer, sizeof buffer, static_cast<off_t>(record.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            record.append(buffer, static_cast<size_t>(n));
        }
        return !record.empty();
    }

  private:
    int take(int operation) noexcept {
        while (flock(fd_, operation) != 0)
            if (errno != EINTR) return errno;
        return 0;
    }

    void append(const LockNote &note) noexcept { (void)files::write_all(fd_, note.line()); }

    std::string git_dir_;
    std::string path_;
    int fd_;
    int error_;  ///< the failure of the open, when it failed
};

/// Removes from `git_dir` the lock files that the record `record` of a dead
/// writer vouches for: the last whole note about each says which (a line
/// that the writer did not finish notes nothing).
void remove_noted_locks(const std::string &git_dir, const std::string &record) noexcept {
    std::vector<LockNote> last;  // the last note about each lock file, in the order of their first
    size_t at = 0;
    for (size_t end; (end = record.find('\n', at)) != std::string::npos; at = end + 1) {
        LockNote note;
        if (!note.parse(record.substr(at, end - at))) continue;
        auto same = std::find_if(last.begin(), last.end(), [&](const LockNote &n) { return n.name == note.name; });
        if (same != last.end())
            *same = std::move(note);
        else
            last.push_back(std::move(note));
    }
    for (const LockNote &note : last)
        if (note.vouches(git_dir)) unlink((git_dir + note.name).c_str());
}

/// The sweep of the git folder `git_dir` (see above), with its gate held alone.
void sweep_lock_files(CommitGate &gate, const std::string &git_dir) noexcept {
    std::string record;
    const bool unfinished = gate.recorded(record);
    if (unfinished) remove_noted_locks(git_dir, record);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const double boot = procfs::boot_time();
    auto stale = [&](std::string_view name, const struct stat &info) {
        if (name.size() <= 5 || !name.ends_with(".lock")) return false;
        const double changed = seconds_of(info.st_mtim);
        return changed < boot || seconds_of(now) - changed > kForeignLockAge;
    };
    files::remove_files_where(git_dir, false, stale);
    files::remove_files_where(git_dir + "refs", true, stale);
    files::remove_files_where(git_dir + "logs", true, stale);
    // The dead writer's lock files are gone: its record is done.
    if (unfinished) gate.unmark();
}

/// Sweeps the git folder `git_dir` when no commit of any process is under way.
void sweep_when_idle(const std::string &git_dir) noexcept {
    CommitGate gate(git_dir);
    if (gate.failure().empty() && gate.try_alone()) sweep_lock_files(gate, git_dir);
}

}  // namespace

void init_git() {
    if (git_libgit2_init() < 0) raise_git(git_failure_text());
}

nb::object new_repository_core(nb::handle module) {
    // Repository derives from it; its instances are made by `open_repository` alone.
    return native_type(module, "RepositoryCore", sizeof(Repository), Py_TPFLAGS_BASETYPE,
                       {{Py_tp_dealloc, reinterpret_cast<void *>(repository_dealloc)},
                        {Py_tp_members, repository_members},
                        {Py_tp_doc, const_cast<char *>("The native part of a Repository: the open git repository.")}});
}

nb::object repository_text(State &st, PyObject *self) {
    const char *path = git_repository_path(handle_of(st, self).repo);
    std::string folder = path ? path : "";
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return format("<Repository \"%s\">", folder.c_str());
}

nb::object open_repository(State &st, PyObject *folder) {
    nb::object shown;
    std::string dir = files::fs_path(folder, shown);
    struct Opened {
        int err = 0;
        std::string real;
        std::string failure;
    } opened;
    opened = detached([&] {
        Opened o;
        char *real = realpath(dir.c_str(), nullptr);
        if (!real) {
            o.err = errno;
            return o;
        }
        o.real = real;
        std::free(real);
        return o;
    });
    if (opened.err) {
        errno = opened.err;
        raise_from_errno(shown.ptr());
    }
    nb::object key = steal(PyUnicode_DecodeFSDefaultAndSize(opened.real.data(),
                                                            static_cast<Py_ssize_t>(opened.real.size())));
    git_repository *repo = nullptr;
    {
        // Looking the folder up, and opening or initialising it, run one at a
        // time: two registries of one new home never initialise the same
        // folder at once, and a folder that has a handle gets no second one.
        std::lock_guard<Mutex> hold(st.repositories_lock);
        if (nb::object handle = cached_repository(st, key.ptr()); handle.is_valid()) return handle;
        int rc = detached([&] {
            struct stat info{};
            const bool has_git = lstat((opened.real + "/.git").c_str(), &info) == 0;
            int status = has_git ? git_repository_open_ext(&repo, opened.real.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                                           nullptr)
                                 : git_repository_init(&repo, opened.real.c_str(), 0);
            if (status < 0) {
                opened.failure = git_failure_text();
                return status;
            }
            // What writers killed before left behind: git's lock files, and
            // the temporary files of a checkpoint's replacement.
            sweep_when_idle(git_repository_path(repo));
            files::remove_abandoned_temporaries(opened.real, kTemporarySuffix);
            return status;
        });
        if (rc < 0) raise_git(opened.failure);
    }
    auto *made = reinterpret_cast<Repository *>(st.repository_type->tp_alloc(st.repository_type, 0));
    if (!made) {
        git_repository_free(repo);
        throw_error();
    }
    made->repo = repo;
    made->weakrefs = nullptr;
    new (&made->mutex) Mutex();
    new (&made->saves) SaveTurns();
    nb::object handle = nb::steal(reinterpret_cast<PyObject *>(made));
    nb::object weak = steal(PyWeakref_NewRef(handle.ptr(), nullptr));
    nb::object kept;
    {
        std::lock_guard<Mutex> hold(st.repositories_lock);
        // Another thread may have opened the folder meanwhile: the first
        // handle stays the one of the folder.
        kept = cached_repository(st, key.ptr());
        if (!kept.is_valid()) check(PyDict_SetItem(st.repositories, key.ptr(), weak.ptr()));
    }
    return kept.is_valid() ? kept : handle;
}

// ----------------------------------------------------------------- commits

namespace {

/// Who signs a commit when git has no identity configured (no user name or
/// e-mail in any configuration file): the system itself.
constexpr const char *kCommitterName = "veltra";
constexpr const char *kCommitterEmail = "veltra@localhost";

/// The patterns whose files a commit takes from the checkpoint folder.
const char *kCommitPatterns[] = {"*.py", "*.json", ".gitignore"};

/// How many symbolic references a commit follows from HEAD to its branch,
/// as git does at most.
constexpr int kSymbolicHops = 5;

/// Frees a libgit2 object when it goes out of scope.
template <typename T, void (*Free)(T *)>
struct GitOwned {
    T *ptr = nullptr;
    GitOwned() = default;
    GitOwned(const GitOwned &) = delete;
    GitOwned &operator=(const GitOwned &) = delete;
    ~GitOwned() { reset(); }
    /// Frees the object now.
    void reset() noexcept {
        if (ptr) Free(ptr);
        ptr = nullptr;
    }
};

/// What one commit of a checkpoint folder came to, found without the interpreter.
struct CommitOutcome {
    std::string id;               ///< the commit id: of the new commit, or of the head when nothing changed
    std::string failure;          ///< why no id could be given (git's text), empty on success
    std::string collect_failure;  ///< why releasing the cached resources failed, empty when it did not
};

/// With a failed libgit2 call's status: git's text for it.
std::string git_failed(int status) {
    std::string text = git_failure_text();
    if (text == "unknown git error") text += " (" + std::to_string(status) + ")";
    git_error_clear();
    return text;
}

/// Whether the checkpoint folder holds anything that a commit should take:
/// a file that is neither tracked nor ignored, a tracked file that differs
/// from the index or is missing, and also an index that differs from the
/// head commit. The last is what a commit that failed after the index was
/// written leaves behind: the working tree then matches the index, and
/// without it the folder would count as unchanged for good.
int folder_changed(git_repository *repo, bool &changed) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    GitOwned<git_status_list, git_status_list_free> list;
    int status = git_status_list_new(&list.ptr, repo, &options);
    if (status < 0) return status;
    changed = git_status_list_entrycount(list.ptr) > 0;
    return 0;
}

/// The name of the reference that a commit of the current branch moves in
/// `name`: the branch that HEAD names (through further symbolic references,
/// and which need not exist yet), or HEAD itself when it is detached.
int commit_target(git_repository *repo, std::string &name) {
    name = "HEAD";
    for (int hop = 0; hop < kSymbolicHops; ++hop) {
        GitOwned<git_reference, git_reference_free> ref;
        const int status = git_reference_lookup(&ref.ptr, repo, name.c_str());
        if (status == GIT_ENOTFOUND) {
            git_error_clear();  // an unborn branch: the commit makes it
            return 0;
        }
        if (status < 0) return status;
        if (git_reference_type(ref.ptr) != GIT_REFERENCE_SYMBOLIC) return 0;
        name = git_reference_symbolic_target(ref.ptr);
    }
    git_error_set_str(GIT_ERROR_REFERENCE, ("too many symbolic references from HEAD to '" + name + "'").c_str());
    return GIT_ERROR;
}

/// Commits the tree `tree` on the current branch with `message`, with the
/// branch's commit as parent when there is one, and moves the branch on.
/// The branch's lock file is taken first, through a transaction that
/// returns holding it, and noted in the record of `gate` (see "lock files
/// of killed writers"); holding it, the parent read is the one replaced.
/// The transaction's commit writes the new commit id into the lock file and
/// moves it into place: noted before with that id, and as released after.
int commit_tree(git_repository *repo, CommitGate &gate, const std::string &message, git_tree *tree,
                git_oid &made) {
    std::string target;
    int status = commit_target(repo, target);
    if (status < 0) return status;
    GitOwned<git_transaction, git_transaction_free> move;  // freed unfinished, it removes its lock file
    if ((status = git_transaction_new(&move.ptr, repo)) < 0) return status;
    // Noted as in the making until the transaction returns holding it, then
    // by identity, which vouches for that file alone.
    gate.making(target + ".lock");
    if ((status = git_transaction_lock_ref(move.ptr, target.c_str())) < 0) return status;
    gate.note(target + ".lock");

    GitOwned<git_commit, git_commit_free> parent;
    git_oid head;
    status = git_reference_name_to_id(&head, repo, target.c_str());
    if (status == GIT_ENOTFOUND) {
        git_error_clear();  // the branch's first commit
    } else if (status < 0) {
        return status;
    } else if ((status = git_commit_lookup(&parent.ptr, repo, &head)) < 0) {
        return status;
    }

    GitOwned<git_signature, git_signature_free> signature;
    if (git_signature_default(&signature.ptr, repo) < 0) {
        git_error_clear();
        if ((status = git_signature_now(&signature.ptr, kCommitterName, kCommitterEmail)) < 0) return status;
    }
    const git_commit *parents[] = {parent.ptr};
    if ((status = git_commit_create(&made, repo, nullptr, signature.ptr, signature.ptr, nullptr, message.c_str(),
                                    tree, parent.ptr ? 1 : 0, parents)) < 0)
        return status;
    // The branch's log says what git's own commit says there.
    GitOwned<git_commit, git_commit_free> commit;
    if ((status = git_commit_lookup(&commit.ptr, repo, &made)) < 0) return status;
    const char *summary = git_commit_summary(commit.ptr);
    const std::string logged = (parent.ptr ? "commit: " : "commit (initial): ") + std::string(summary ? summary : "");
    if ((status = git_transaction_set_target(move.ptr, target.c_str(), &made, signature.ptr, logged.c_str())) < 0)
        return status;
    gate.moving(target + ".lock", made);
    status = git_transaction_commit(move.ptr);
    // Moved into place, or removed when the commit failed (at the latest
    // when the transaction is freed): the lock file is no longer the writer's.
    move.reset();
    gate.released(target + ".lock");
    return status;
}

/// Adds the files of the patterns to the index (a tracked file of them that
/// is gone from the folder leaves it) and commits the index on the current
/// branch (`commit_tree`).
int commit_index(git_repository *repo, CommitGate &gate, const std::string &message, git_oid &made) {
    GitOwned<git_index, git_index_free> index;
    int status = git_repository_index(&index.ptr, repo);
    if (status < 0) return status;
    // The index on disk is the truth: another program may have changed it.
    if ((status = git_index_read(index.ptr, 0)) < 0) return status;
    git_strarray patterns{const_cast<char **>(kCommitPatterns), std::size(kCommitPatterns)};
    if ((status = git_index_add_all(index.ptr, &patterns, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr)) < 0) return status;
    // The write takes the index's lock file and lets go of it within the
    // call: noted as in the making for as long as the call runs.
    gate.making(kIndexLock);
    status = git_index_write(index.ptr);
    gate.released(kIndexLock);
    if (status < 0) return status;
    git_oid tree_id;
    if ((status = git_index_write_tree(&tree_id, index.ptr)) < 0) return status;
    GitOwned<git_tree, git_tree_free> tree;
    if ((status = git_tree_lookup(&tree.ptr, repo, &tree_id)) < 0) return status;
    return commit_tree(repo, gate, message, tree.ptr, made);
}

/// `commit_index` behind the folder's commit gate, after a sweep of lock
/// files when no other commit is under way (see "lock files of killed
/// writers"). When the gate fails, its text is put in `failure` and the
/// answer is -1.
int gated_commit(git_repository *repo, const std::string &message, git_oid &made, std::string &failure) {
    const std::string git_dir = git_repository_path(repo);
    CommitGate gate(git_dir);
    if (failure = gate.failure(); !failure.empty()) return -1;
    if (gate.try_alone()) sweep_lock_files(gate, git_dir);
    int err = gate.share();
    if (err == 0) err = gate.mark();
    if (err) {
        failure = "could not hold '" + git_dir + kCommitGate + "': " + errno_text(err);
        return -1;
    }
    const int status = commit_index(repo, gate, message, made);
    gate.unmark();
    return status;
}

/// The commit of a checkpoint folder: a new commit with `message` when the
/// folder changed, else the head commit's id; then the repository's cached
/// resources are released. Runs without the interpreter, under the
/// repository's mutex.
CommitOutcome commit_folder(git_repository *repo, const std::string &message) {
    CommitOutcome outcome;
    bool changed = false;
    git_oid id;
    int status = folder_changed(repo, changed);
    if (status >= 0)
        status = changed ? gated_commit(repo, message, id, outcome.failure) : git_reference_name_to_id(&id, repo, "HEAD");
    if (status < 0) {
        if (outcome.failure.empty()) outcome.failure = git_failed(status);
    } else {
        char hex[GIT_OID_HEXSZ + 1];
        git_oid_tostr(hex, sizeof hex, &id);
        outcome.id = hex;
    }
    // The mapped packs, the object cache, the index and the configuration
    // are loaded again when the handle is next used.
    if (int status = git_repository__cleanup(repo); status < 0) outcome.collect_failure = git_failed(status);
    return outcome;
}

}  // namespace

PyObject *repository_of(State &st, PyObject *self) {
    PyObject *handle = nullptr;
    check(PyObject_GetOptionalAttr(self, n_cpgit, &handle));
    if (handle && !PyObject_TypeCheck(handle, st.repository_type)) {
        nb::object kept = nb::steal(handle);
        raise(PyExc_TypeError, "cpgit is not a git repository handle but '%.200s'", Py_TYPE(handle)->tp_name);
    }
    return handle;
}

nb::object commit_for_task(State &st, PyObject *self, PyObject *tid, nb::handle handle, const Report &log) {
    auto commit_task = [&] {
        nb::object zero = steal(PyLong_FromLong(0));
        if (check(PyObject_RichCompareBool(tid, zero.ptr(), Py_GT)) == 0) return str("");
        nb::object held = handle.is_valid() ? nb::borrow(handle) : nb::steal(repository_of(st, self));
        if (!held.is_valid() || held.is_none()) return str("");
        std::string message(utf8(format("Task[%S]", tid)));
        auto *repository = reinterpret_cast<Repository *>(held.ptr());
        CommitOutcome outcome;
        {
            std::lock_guard<Mutex> hold(repository->mutex);
            outcome = detached([&] { return commit_folder(repository->repo, message); });
        }
        // A failed commit answers the text it logs, where a commit id would
        // be: the caller records it for the task.
        nb::object answer = str(outcome.id);
        if (!outcome.failure.empty()) {
            answer = format("Failed to commit checkpoint: %s", outcome.failure.c_str());
            log(n_error, answer);
        }
        if (!outcome.collect_failure.empty())
            log(n_warning, format("Failed to collect git: %s", outcome.collect_failure.c_str()));
        return answer;
    };
    return recover(PyExc_Exception, commit_task, [&](nb::handle error) {
        nb::object text = format("Failed to commit checkpoint: %U", error_text(error).ptr());
        log(n_error, text);
        return text;
    });
}

nb::object commit(Registry &r, PyObject *tid) {
    return commit_for_task(r.st, r.self, tid, nb::handle(),
                           [&](PyObject *level, nb::handle text) { return report(r, level, text); });
}

// ------------------------------------------------ reads of committed files

namespace {

/// Whether `text` is a commit id: 40 hexadecimal digits.
bool is_commit_id(std::string_view text) noexcept {
    if (text.size() != GIT_OID_HEXSZ) return false;
    for (char ch : text)
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
    return true;
}

}  // namespace

nb::object read_committed(State &st, PyObject *self, PyObject *commit_id, PyObject *name) {
    Repository &repository = handle_of(st, self);
    std::string id(utf8(commit_id)), file(utf8(name));
    if (!is_commit_id(id)) raise(PyExc_ValueError, "not a commit id: %R", commit_id);
    struct Read {
        int status = 0;
        bool not_a_file = false;
        std::string content, failure;
    };
    Read done;
    {
        std::lock_guard<Mutex> hold(repository.mutex);
        done = detached([&] {
            Read out;
            git_oid oid;
            GitOwned<git_commit, git_commit_free> found;
            GitOwned<git_tree, git_tree_free> tree;
            GitOwned<git_tree_entry, git_tree_entry_free> entry;
            GitOwned<git_blob, git_blob_free> blob;
            if ((out.status = git_oid_fromstrn(&oid, id.data(), id.size())) < 0 ||
                (out.status = git_commit_lookup(&found.ptr, repository.repo, &oid)) < 0 ||
                (out.status = git_commit_tree(&tree.ptr, found.ptr)) < 0 ||
                (out.status = git_tree_entry_bypath(&entry.ptr, tree.ptr, file.c_str())) < 0) {
                out.failure = git_failed(out.status);
                return out;
            }
            if (git_tree_entry_type(entry.ptr) != GIT_OBJECT_BLOB) {
                out.not_a_file = true;
                return out;
            }
            if ((out.status = git_blob_lookup(&blob.ptr, repository.repo, git_tree_entry_id(entry.ptr))) < 0) {
                out.failure = git_failed(out.status);
                return out;
            }
            out.content.assign(static_cast<const char *>(git_blob_rawcontent(blob.ptr)),
                               static_cast<size_t>(git_blob_rawsize(blob.ptr)));
            return out;
        });
    }
    if (done.not_a_file) raise(PyExc_LookupError, "%R is not a file in commit %s", name, id.c_str());
    if (done.status < 0)
        raise(done.status == GIT_ENOTFOUND ? PyExc_LookupError : PyExc_RuntimeError, "%s", done.failure.c_str());
    return steal(PyBytes_FromStringAndSize(done.content.data(), static_cast<Py_ssize_t>(done.content.size())));
}

}  // namespace veltra::regbank
