// veltra/procfs.hpp: process figures read from Linux's /proc, without the interpreter.
//
// Every function here is plain C++ and may run with the thread detached.
// Failures come back as an errno value (0 for success) rather than as Python
// errors, so that callers decide which failures matter.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace veltra::procfs {

/// Reads the resident set size of `pid` in bytes; returns 0 or an errno
/// (ENOENT/ESRCH when the process does not exist, EACCES when refused).
int resident_bytes(long pid, uint64_t &bytes) noexcept;

/// Reads the resident set sizes of `pid` and of the processes `others` and
/// adds them up in `bytes`; one of `others` that has ended meanwhile counts
/// nothing. 0 or an errno, with the process it concerns in `failed`.
int resident_total(long pid, const std::vector<long> &others, uint64_t &bytes, long &failed) noexcept;

/// Bytes as MiB rounded to three decimals, as the host's round(x, 3) rounds.
double mebibytes(uint64_t bytes) noexcept;

/// The ids of all running processes, in ascending order.
std::vector<long> list_pids() noexcept;

/// The descendants of `pid` (children, their children, ...), breadth first.
std::vector<long> descendants(long pid) noexcept;

/// The name of `pid` as the kernel reports it (the full executable name when
/// the kernel's 15-character name is a cut-off prefix of it); 0 or an errno.
int process_name(long pid, std::string &name) noexcept;

/// The machine's memory: its total and what is still available for new
/// work (the kernel's MemAvailable), in bytes; 0 or an errno.
int memory_bytes(uint64_t &total, uint64_t &available) noexcept;

/// The machine's CPU time so far, in clock ticks: all of it, and the part
/// spent busy (neither idle nor waiting for I/O); 0 or an errno.
int cpu_ticks(uint64_t &busy, uint64_t &total) noexcept;

/// Bytes sent and received by all network interfaces so far; 0 or an errno.
int network_bytes(uint64_t &sent, uint64_t &received) noexcept;

}  // namespace veltra::procfs
