// cpp/core/procfs.cpp: process figures from /proc.
#include "veltra/procfs.hpp"
#include "veltra/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace veltra::procfs {

// ------------------------------------------------------------ figure files

FigureFile::FigureFile(const char *path) noexcept : fd_(open(path, O_RDONLY | O_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}

FigureFile::~FigureFile() {
    if (fd_ >= 0) close(fd_);
}

FigureFile::FigureFile(FigureFile &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, EBADF)) {}

FigureFile &FigureFile::operator=(FigureFile &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::exchange(other.error_, EBADF);
    }
    return *this;
}

int FigureFile::read(std::string &content) const noexcept {
    if (fd_ < 0) return error_;
    // The kernel makes these files in one piece: a read that does not fill
    // the buffer has the whole text.
    char buffer[8192];
    for (;;) {
        const ssize_t n = pread(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (static_cast<size_t>(n) == sizeof buffer) return EFBIG;
        content.assign(buffer, static_cast<size_t>(n));
        return 0;
    }
}

FigureFile statm_file(long pid) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/statm", pid);
    return FigureFile(path);
}

// ------------------------------------------------------------ processes

namespace {

/// The resident bytes from a statm text: total program size, then resident pages.
uint64_t resident_of(const std::string &statm) noexcept {
    char *end = nullptr;
    std::strtoull(statm.c_str(), &end, 10);
    const unsigned long long pages = std::strtoull(end, nullptr, 10);
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

int resident_bytes(long pid, uint64_t &bytes) noexcept { return resident_bytes(statm_file(pid), bytes); }

int resident_bytes(const FigureFile &statm, uint64_t &bytes) noexcept {
    std::string content;
    if (int err = statm.read(content)) return err == ENOENT ? ESRCH : err;
    bytes = resident_of(content);
    return 0;
}

std::vector<long> list_pids() noexcept {
    std::vector<long> pids;
    DIR *dir = opendir("/proc");
    if (!dir) return pids;
    while (dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(pid);
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

namespace {

/// Reads /proc/<pid>/stat into `content` and points `fields` at the first
/// field after the process's name, its state: 0, or the read's error (EIO
/// when nothing follows the name).
int read_stat(long pid, std::string &content, const char *&fields) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (int err = files::read_all(path, content)) return err;
    // The name in parentheses may itself hold blanks and parentheses: the
    // fields after it start behind the last ')'.
    const size_t close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) return EIO;
    fields = content.c_str() + close + 2;
    return 0;
}

/// The parent id from /proc/<pid>/stat, or -1 when it cannot be read.
long parent_of(long pid) noexcept {
    std::string content;
    const char *fields = nullptr;  // state, then ppid
    if (read_stat(pid, content, fields) || std::strlen(fields) < 3) return -1;
    const char *space = std::strchr(fields, ' ');
    if (!space) return -1;
    return std::strtol(space + 1, nullptr, 10);
}

/// Whether the kernel keeps the per-thread lists of children
/// (/proc/<pid>/task/<tid>/children); a kernel built without them has none.
bool kernel_lists_children() noexcept {
    static const bool listed = access("/proc/thread-self/children", R_OK) == 0;
    return listed;
}

/// The children of `pid`, from the lists of each of its threads, in
/// ascending order. A process or thread that ended meanwhile lists none.
std::vector<long> listed_children(long pid) {
    std::vector<long> kids;
    char folder[64];
    std::snprintf(folder, sizeof folder, "/proc/%ld/task", pid);
    DIR *dir = opendir(folder);
    if (!dir) return kids;
    std::string content;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string path = std::string(folder) + "/" + entry->d_name + "/children";
        if (files::read_all(path.c_str(), content)) continue;
        const char *at = content.c_str();
        for (char *end = nullptr;; at = end) {
            long kid = std::strtol(at, &end, 10);
            if (end == at) break;
            kids.push_back(kid);
        }
    }
    closedir(dir);
    std::sort(kids.begin(), kids.end());
    return kids;
}

/// The descendants of `pid` breadth first, given a way to list one
/// process's children in ascending order.
template <typename Children>
std::vector<long> breadth_first(long pid, Children &&children_of) {
    std::vector<long> found;
    std::vector<long> frontier{pid};
    while (!frontier.empty()) {
        std::vector<long> next;
        for (long parent : frontier) {
            for (long kid : children_of(parent)) {
                found.push_back(kid);
                next.push_back(kid);
            }
        }
        frontier.swap(next);
    }
    return found;
}

}  // namespace

namespace {

/// Adds up the resident bytes of `count` processes, read by `read(i, bytes)`:
/// the first must answer, a later one that has ended counts nothing.
template <typename Read>
int add_up(size_t count, Read &&read, uint64_t &bytes, size_t &failed) noexcept {
    bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        uint64_t each = 0;
        const int err = read(i, each);
        if (err == ESRCH && i > 0) continue;
        if (err) {
            failed = i;
            return err;
        }
        bytes += each;
    }
    return 0;
}

}  // namespace

int resident_total(long pid, const std::vector<long> &others, uint64_t &bytes, long &failed) noexcept {
    size_t at = 0;
    const int err = add_up(
        others.size() + 1,
        [&](size_t i, uint64_t &each) { return resident_bytes(i == 0 ? pid : others[i - 1], each); }, bytes, at);
    if (err) failed = at == 0 ? pid : others[at - 1];
    return err;
}

int resident_total(const std::vector<FigureFile> &statm, uint64_t &bytes) noexcept {
    size_t failed = 0;
    return add_up(
        statm.size(), [&](size_t i, uint64_t &each) { return resident_bytes(statm[i], each); }, bytes, failed);
}

double mebibytes(uint64_t bytes) noexcept {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(bytes) / 1048576.0);
    return std::strtod(text, nullptr);
}

std::vector<long> descendants(long pid) noexcept {
    // The kernel's lists cost a few reads per process of the tree; without
    // them every process of the machine is read for its parent.
    if (kernel_lists_children()) return breadth_first(pid, listed_children);
    std::unordered_multimap<long, long> children;
    for (long p : list_pids()) {
        long parent = parent_of(p);
        if (parent > 0) children.emplace(parent, p);
    }
    return breadth_first(pid, [&](long parent) {
        auto range = children.equal_range(parent);
        std::vector<long> kids;
        for (auto it = range.first; it != range.second; ++it) kids.push_back(it->second);
        std::sort(kids.begin(), kids.end());
        return kids;
    });
}

double boot_time() noexcept {
    timespec wall{}, since_boot{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_BOOTTIME, &since_boot);
    return static_cast<double>(wall.tv_sec - since_boot.tv_sec) +
           static_cast<double>(wall.tv_nsec - since_boot.tv_nsec) / 1e9;
}

int start_time(long pid, double &when) noexcept {
    std::string content;
    const char *at = nullptr;
    if (int err = read_stat(pid, content, at)) return err == ENOENT ? ESRCH : err;
    // The start is the 22nd field, the 20th after the name in parentheses,
    // in clock ticks since boot; `at` starts at the 3rd.
    for (int field = 3; field < 22; ++field) {
        at = std::strchr(at, ' ');
        if (!at) return EIO;
        ++at;
    }
    char *end = nullptr;
    const unsigned long long ticks = std::strtoull(at, &end, 10);
    if (end == at) return EIO;
    when = boot_time() + static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return 0;
}

bool alive(long pid) noexcept {
    if (pid <= 0) return false;
    std::string content;
    const char *fields = nullptr;
    if (read_stat(pid, content, fields) == 0) {
        const char state = fields[0];
        return state != 'Z' && state != 'X' && state != 'x';
    }
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool running_since(long pid, double when) noexcept {
    // A process of another user answers EPERM: it runs all the same.
    auto runs = [pid] { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); };
    if (!runs()) return false;
    double started = 0;
    if (start_time(pid, started) == 0) return started <= when + 1.0;
    // Its start could not be read: it ended meanwhile, or /proc hides it
    // from this user.
    return runs();
}

int process_name(long pid, std::string &name) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    if (int err = files::read_all(path, name)) return err == ENOENT ? ESRCH : err;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // The kernel cuts names at 15 characters; the executable's own name from
    // the command line is then the full one.
    if (name.size() >= 15) {
        std::snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
        std::string cmdline;
        if (files::read_all(path, cmdline) == 0 && !cmdline.empty()) {
            std::string first = cmdline.substr(0, cmdline.find('\0'));
            std::string base = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
            if (base.compare(0, name.size(), name) == 0) name = base;
        }
    }
    return 0;
}

namespace {

/// MemTotal and MemAvailable from a meminfo text.
int memory_of(const std::string &content, uint64_t &total, uint64_t &available) noexcept {
    // Lines "MemTotal:   16314460 kB"; the figures are in KiB.
    auto field = [&](const char *name, uint64_t &bytes) {
        const size_t at = content.find(name);
        if (at == std::string::npos) return false;
        bytes = std::strtoull(content.c_str() + at + std::strlen(name), nullptr, 10) * 1024;
        return true;
    };
    if (!field("MemTotal:", total) || !field("MemAvailable:", available)) return EIO;
    return 0;
}

}  // namespace

int memory_bytes(uint64_t &total, uint64_t &available) noexcept {
    return memory_bytes(FigureFile("/proc/meminfo"), total, available);
}

int memory_bytes(const FigureFile &meminfo, uint64_t &total, uint64_t &available) noexcept {
    std::string content;
    if (int err = meminfo.read(content)) return err;
    return memory_of(content, total, available);
}

int cpu_ticks(uint64_t &busy, uint64_t &total) noexcept {
    std::string content;
    if (int err = files::read_all("/proc/stat", content)) return err;
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice":
    // guest time is counted inside user time already.
    if (content.compare(0, 4, "cpu ") != 0) return EIO;
    const char *at = content.c_str() + 4;
    uint64_t ticks[8] = {};
    for (uint64_t &t : ticks) {
        char *end = nullptr;
        t = std::strtoull(at, &end, 10);
        at = end;
    }
    total = 0;
    for (uint64_t t : ticks) total += t;
    busy = total - ticks[3] - ticks[4];
    return 0;
}

int network_bytes(uint64_t &sent, uint64_t &received) noexcept {
    std::string content;
    if (int err = files::read_all("/proc/net/dev", content)) return err;
    // Two header lines, then "  name: rx_bytes rx_packets ... (8 fields)
    // tx_bytes ...": received bytes are the first figure, sent the ninth.
    sent = received = 0;
    size_t line = content.find('\n', content.find('\n') + 1);
    while (line != std::string::npos && line + 1 < content.size()) {
        const size_t colon = content.find(':', line);
        const size_t next = content.find('\n', line + 1);
        if (colon == std::string::npos || (next != std::string::npos && colon > next)) break;
        const char *at = content.c_str() + colon + 1;
        for (int i = 0; i < 9; ++i) {
            char *end = nullptr;
            const uint64_t figure = std::strtoull(at, &end, 10);
            if (i == 0) received += figure;
            if (i == 8) sent += figure;
            at = end;
        }
        line = next;
    }
    return 0;
}

}  // namespace veltra::procfs
