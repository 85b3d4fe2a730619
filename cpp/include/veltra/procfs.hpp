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

/// The ids of all running processes, in ascending order.
std::vector<long> list_pids() noexcept;

/// The descendants of `pid` (children, their children, ...), breadth first.
std::vector<long> descendants(long pid) noexcept;

/// The name of `pid` as the kernel reports it (the full executable name when
/// the kernel's 15-character name is a cut-off prefix of it); 0 or an errno.
int process_name(long pid, std::string &name) noexcept;


}  // namespace veltra::procfs
