// veltra/procfs.hpp: process figures read from Linux's /proc, without the interpreter.
//
// Every function here is plain C++ and may run with the thread detached.
// Failures come back as an errno value (0 for success) rather than as Python
// errors, so that callers decide which failures matter.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace veltra::procfs {

/// A figure file of /proc kept open for readings that come often: each
/// reading is one read from the file's start, for which the kernel makes the
/// figures afresh, instead of an open, reads and a close. Only for files
/// that the kernel makes in one piece (a process's statm, meminfo). A
/// process's file answers for that process alone, never for a later one that
/// gets its id: once the process has ended, a reading fails with ESRCH.
class FigureFile {
  public:
    FigureFile() noexcept = default;
    /// Opens `path`; a failure is kept and answered by every reading.
    explicit FigureFile(const char *path) noexcept;
    ~FigureFile();
    FigureFile(FigureFile &&other) noexcept;
    FigureFile &operator=(FigureFile &&other) noexcept;
    FigureFile(const FigureFile &) = delete;
    FigureFile &operator=(const FigureFile &) = delete;

    /// The file's text as the kernel makes it now; 0 or an errno.
    int read(std::string &content) const noexcept;

  private:
    int fd_ = -1;
    int error_ = EBADF;  ///< the failure of the open, when it failed
};

/// The statm file of `pid`, kept open (ESRCH for a process that does not exist).
FigureFile statm_file(long pid) noexcept;

/// Reads the resident set size of `pid` in bytes; returns 0 or an errno
/// (ENOENT/ESRCH when the process does not exist, EACCES when refused).
int resident_bytes(long pid, uint64_t &bytes) noexcept;

/// The same from the process's statm file kept open.
int resident_bytes(const FigureFile &statm, uint64_t &bytes) noexcept;

/// Reads the resident set sizes of `pid` and of the processes `others` and
/// adds them up in `bytes`; one of `others` that has ended meanwhile counts
/// nothing. 0 or an errno, with the process it concerns in `failed`.
int resident_total(long pid, const std::vector<long> &others, uint64_t &bytes, long &failed) noexcept;

/// The same from statm files kept open: the first one's process and the
/// others'.
int resident_total(const std::vector<FigureFile> &statm, uint64_t &bytes) noexcept;

/// Bytes as MiB rounded to three decimals, as the host's round(x, 3) rounds.
double mebibytes(uint64_t bytes) noexcept;

/// The ids of all running processes, in ascending order.
std::vector<long> list_pids() noexcept;

/// The descendants of `pid` (children, their children, ...), breadth first.
std::vector<long> descendants(long pid) noexcept;

/// When the machine started, on the wall clock: now less the time since
/// boot (time spent suspended included), in seconds since the epoch.
double boot_time() noexcept;

/// When `pid` started, on the wall clock, in seconds since the epoch (to the
/// kernel's clock tick); 0 or an errno (ESRCH when no such process runs).
int start_time(long pid, double &when) noexcept;

/// Whether a process `pid` runs now that was running at the wall-clock time
/// `when` already: false when none runs, and false for one that started
/// after `when` (a later process that got the id of one that ended). When
/// the start of a running process cannot be read, or lies within a second of
/// `when` (the figures are coarse), it counts as running then.
bool running_since(long pid, double when) noexcept;

/// Whether process `pid` has not ended: false when none runs, and false for
/// one that has ended and waits to be reaped (a zombie). Reads its state
/// from /proc; a process whose state cannot be read counts as running when a
/// signal could reach it.
bool alive(long pid) noexcept;

/// The name of `pid` as the kernel reports it (the full executable name when
/// the kernel's 15-character name is a cut-off prefix of it); 0 or an errno.
int process_name(long pid, std::string &name) noexcept;

/// The machine's memory: its total and what is still available for new
/// work (the kernel's MemAvailable), in bytes; 0 or an errno.
int memory_bytes(uint64_t &total, uint64_t &available) noexcept;

/// The same from /proc/meminfo kept open.
int memory_bytes(const FigureFile &meminfo, uint64_t &total, uint64_t &available) noexcept;

/// The machine's CPU time so far, in clock ticks: all of it, and the part
/// spent busy (neither idle nor waiting for I/O); 0 or an errno.
int cpu_ticks(uint64_t &busy, uint64_t &total) noexcept;

/// Bytes sent and received by all network interfaces so far; 0 or an errno.
int network_bytes(uint64_t &sent, uint64_t &received) noexcept;

}  // namespace veltra::procfs
