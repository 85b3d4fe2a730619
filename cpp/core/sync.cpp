// cpp/core/sync.cpp: the re-entrant mutex, futex waits, fork generations and the holder of Python locks.
#include "veltra/sync.hpp"

#include "veltra/core.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>

namespace veltra {

namespace {

/// The kernel's futex call on `word`; private to this process unless `shared`.
long futex(std::atomic<uint32_t> &word, int op, uint32_t value, const timespec *timeout, bool shared) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), shared ? op : op | FUTEX_PRIVATE_FLAG, value,
                   timeout, nullptr, 0);
}


/// Forks between the process that loaded this library and this one.
std::atomic<uint32_t> forks{0};

/// Runs in a child right after its fork, on its only thread.
void count_fork() noexcept {
    forks.store((forks.load(std::memory_order_relaxed) + 1) % ForkEpoch::kSettling, std::memory_order_relaxed);
}

[[maybe_unused]] const int counting_forks = pthread_atfork(nullptr, nullptr, count_fork);

/// A number for the calling thread that no other thread of this process, or
/// of a process forked from it later, gets: the count of numbers given out
/// goes along into a child, where only new numbers follow.
uint64_t thread_serial() noexcept {
    static constinit std::atomic<uint64_t> given{0};
    thread_local uint64_t serial = 0;
    if (serial == 0) serial = given.fetch_add(1, std::memory_order_relaxed) + 1;
    return serial;
}

}  // namespace

int64_t monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double monotonic_seconds() noexcept { return static_cast<double>(monotonic_ns()) * 1e-9; }

int64_t deadline_after(double seconds) noexcept {
    const double span = seconds * 1e9;
    if (!(span < 0x1p62)) return kNoEnd;  // the clock's uptime stays far below 2^62 ns
    return monotonic_ns() + static_cast<int64_t>(span);
}

uint32_t fork_generation() noexcept { return forks.load(std::memory_order_relaxed); }

void ForkEpoch::settle_slow(uint32_t now, uint32_t seen, void (*repair)(void *) noexcept, void *body) noexcept {
    while (seen != now) {
        if (seen == (now | kSettling)) {
            // Another thread of this process repairs: a few steps on a word.
            sched_yield();
            seen = seen_.load(std::memory_order_acquire);
            continue;
        }
        // An older generation, or a repair begun by a thread that the fork
        // left behind: this thread repairs.
        if (seen_.compare_exchange_weak(seen, now | kSettling, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
            repair(body);
            seen_.store(now, std::memory_order_release);
            return;
        }
    }
}

int futex_wait(std::atomic<uint32_t> &word, uint32_t expected, double seconds, bool shared) noexcept {
    timespec relative{};
    if (seconds >= 0) {
        relative.tv_sec = static_cast<time_t>(seconds);
        relative.tv_nsec = static_cast<long>((seconds - static_cast<double>(relative.tv_sec)) * 1e9);
    }
    return detached([&] {
        long done = futex(word, FUTEX_WAIT, expected, seconds >= 0 ? &relative : nullptr, shared);
        return done == 0 ? 0 : errno;
    });
}

int futex_wake(std::atomic<uint32_t> &word, int count, bool shared) noexcept {
    long woken = futex(word, FUTEX_WAKE, static_cast<uint32_t>(count), nullptr, shared);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

bool wait_on(std::atomic<uint32_t> &word, uint32_t expected, double timeout, bool shared) noexcept {
    const double began = monotonic_seconds();
    while (word.load(std::memory_order_acquire) == expected) {
        const double left = timeout - (monotonic_seconds() - began);
        if (left <= 0) return false;
        // Ends at a wake-up, a change made already, a signal or the end of
        // the time; the loop tells which.
        futex_wait(word, expected, left, shared);
    }
    return true;
}

int wait_readable(int fd, int other, double timeout) {
    const int64_t deadline = timeout >= 0 ? deadline_after(timeout) : kNoEnd;
    pollfd entries[2] = {{fd, POLLIN, 0}, {other, POLLIN, 0}};
    const nfds_t count = other >= 0 ? 2 : 1;
    for (;;) {
        int wait_ms = -1;
        if (deadline != kNoEnd) {
            // Whole milliseconds, rounded up: never back before the
            // deadline. A wait longer than poll takes goes on below.
            const int64_t left = std::max<int64_t>(0, deadline - monotonic_ns());
            wait_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, INT_MAX));
        }
        int error = 0;
        const int ready = detached([&] {
            const int found = ::poll(entries, count, wait_ms);
            if (found < 0) error = errno;
            return found;
        });
        if (ready > 0) return entries[0].revents ? 0 : 1;
        if (ready == 0) {
            if (monotonic_ns() >= deadline) return -1;
            continue;
        }
        if (error != EINTR) {
            errno = error;
            raise_from_errno();
        }
        if (PyErr_CheckSignals() < 0) throw_error();
    }
}

bool wait_readable(int fd, double timeout) { return wait_readable(fd, -1, timeout) == 0; }

double timeout_max() noexcept {
    // As the host works it out: the thread layer's bound in microseconds, at
    // most what its clock holds, in whole seconds.
    static const double bound = std::floor(
        std::min(static_cast<double>(PY_TIMEOUT_MAX) * 1e-6, PyTime_AsSecondsDouble(PyTime_MAX)));
    return bound;
}

namespace {

/// -1 second in nanoseconds: the host's mark of a wait without limit, which
/// it compares after the conversion (-0.9999999999999999 is one too).
constexpr int64_t kUnsetNs = -1'000'000'000;

/// A timeout argument in nanoseconds, converted as the host converts the
/// timeouts of its locks and sleeps (_PyTime_FromSecondsObject, rounding
/// away from zero): a float is multiplied out and rounded, then must lie in
/// the clock's range; an integer (or anything with __index__) is multiplied
/// exactly. NaN is refused with ValueError, anything beyond the clock with
/// OverflowError. Another real number (which the host refuses with
/// TypeError) is taken as its float; anything else is a TypeError.
int64_t timeout_ns(PyObject *timeout) {
    if (!PyFloat_Check(timeout) && PyIndex_Check(timeout)) {
        const long long whole = PyLong_AsLongLong(timeout);
        if (whole == -1 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError))
                raise(PyExc_OverflowError, "timestamp too large to convert to C PyTime_t");
            throw_error();
        }
        int64_t ns = 0;
        if (__builtin_mul_overflow(static_cast<int64_t>(whole), int64_t{1'000'000'000}, &ns))
            raise(PyExc_OverflowError, "timestamp too large to convert to C PyTime_t");
        return ns;
    }
    const double seconds = as_double(timeout);
    if (std::isnan(seconds)) raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    // volatile: each step rounds to a double, as the host's own steps do.
    volatile double ns = seconds;
    ns = ns * 1e9;
    ns = ns >= 0 ? std::ceil(ns) : std::floor(ns);
    if (!(-0x1p63 <= ns && ns < 0x1p63)) raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
    return static_cast<int64_t>(ns);
}

}  // namespace

double timeout_seconds(PyObject *timeout, bool forever, bool none_is_forever) {
    if (timeout == Py_None && none_is_forever) return -1;
    const int64_t ns = timeout_ns(timeout);
    if (forever && ns == kUnsetNs) return -1;
    if (ns < 0)
        raise(PyExc_ValueError, forever ? "timeout value must be a non-negative number"
                                        : "sleep length must be non-negative");
    // The thread layer's bound, in microseconds rounded up as the host rounds them.
    if (ns / 1000 + (ns % 1000 != 0) > PY_TIMEOUT_MAX) raise(PyExc_OverflowError, "timeout value is too large");
    return static_cast<double>(ns) / 1e9;
}

// ----------------------------------------------------------- BlockingMutex
//
// The word `state_` holds four marks and a count:
//
//   kLocked    a thread holds the mutex, or it is being handed over (kHandOver)
//   kParked    a thread may sleep on the word: a release must see that one wakes
//   kWaking    a thread is on its way to take the mutex (a spinner, or a sleeper
//              that a release woke): a release wakes nobody meanwhile
//   kHandOver  the holder has given the mutex to whichever sleeper it woke,
//              and it stays locked until that one takes it
//   starving   (the bits above) sleepers that have waited longer than kFairAfter
//
// A release wakes one sleeper when one may sleep and nobody is on the way;
// the sleeper it wakes then competes with the spinners. While a sleeper
// starves, releases hand the mutex over to the sleeper they wake instead, and
// newcomers sleep without spinning: the sleepers then take it in the order
// they went to sleep (the kernel wakes them first in, first out).
//
// Whoever clears kParked wakes a sleeper, and whoever clears kWaking has a
// sleeper wake, or takes the mutex and wakes one at its release: no sleeper
// is left asleep while the mutex is free. A thread that has slept sets
// kParked again when it takes the mutex, as others may still sleep.
//
// A sleeper that gives up (its time ran out, a signal handler raised) does
// the same on its way out: the release that woke it cleared kParked for it,
// so it sets kParked again, drops its kWaking and its place among the
// starving, and wakes a sleeper if the mutex is free by then. A hand-over
// that reaches it as its time runs out is taken after all; one that reaches
// it as a handler raised is passed on, the mutex freed. The marks never
// wait for a thread that has left.
//
// After a fork, the child holds the word as the parent left it, but none of
// the threads that the marks speak for: the first slow step in the child
// (settle_after_fork) clears the marks, keeps a hold and frees a hand-over
// whose heir stayed behind. Only the forking thread can be inside a wait
// then (a signal handler that forked while it waited): it forgets its marks
// as the repair clears them.

namespace {

constexpr uint32_t kLocked = 1, kParked = 2, kWaking = 4, kHandOver = 8, kStarvingOne = 16;
/// Rounds of spinning before a thread sleeps: about 2 microseconds. Short:
/// one spinner suffices to take the mutex at its release (a woken sleeper
/// spins again), and many threads spinning on one word slow its holder.
constexpr int kSpins = 100;
/// How long a sleeper waits before the mutex turns fair for it, in nanoseconds.
constexpr int64_t kFairAfter = 1'000'000;

uint32_t starving(uint32_t state) noexcept { return state / kStarvingOne; }

}  // namespace

BlockingMutex::Outcome BlockingMutex::lock(double timeout) noexcept {
    uint32_t free = 0;
    if (state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
        return taken;
    if (timeout == 0) return try_lock() ? taken : timed_out;
    return lock_contended(timeout);
}

bool BlockingMutex::try_lock() noexcept {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while (!(s & kLocked))
        if (state_.compare_exchange_weak(s, s | kLocked, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

bool BlockingMutex::locked() const noexcept { return state_.load(std::memory_order_relaxed) & kLocked; }

void BlockingMutex::settle_after_fork() noexcept {
    epoch_.settle([this] {
        uint32_t s = state_.load(std::memory_order_relaxed);
        for (;;) {
            const uint32_t kept = (s & kLocked) && !(s & kHandOver) ? kLocked : 0u;
            if (state_.compare_exchange_weak(s, kept, std::memory_order_relaxed)) return;
        }
    });
}

BlockingMutex::Outcome BlockingMutex::lock_contended(double timeout) noexcept {
    settle_after_fork();
    uint32_t generation = fork_generation();
    const int64_t deadline = timeout > 0 ? deadline_after(timeout) : 0;
    bool slept = false;    // has slept for the mutex: may take a hand-over, and sets kParked again on its way
    bool waking = false;   // holds the mark kWaking
    bool starved = false;  // counted among the starving sleepers
    int64_t since = 0;     // when it first went to sleep
    int spins = 0;
    // Stops waiting: gives back the marks that it holds, and passes on what
    // a release gave it (see above); `taken` when that was the mutex itself.
    auto give_up = [&](Outcome outcome) {
        uint32_t s = state_.load(std::memory_order_relaxed), rest;
        for (;;) {
            const uint32_t mine = (s & ~(waking ? kWaking : 0u)) - (starved ? kStarvingOne : 0u);
            rest = mine | (slept ? kParked : 0u);
            if (slept && (s & kHandOver)) {
                if (outcome == timed_out) {
                    if (state_.compare_exchange_weak(s, rest & ~kHandOver, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
                        return taken;
                    continue;
                }
                rest &= ~(kHandOver | kLocked);
            }
            if (state_.compare_exchange_weak(s, rest, std::memory_order_relaxed)) break;
        }
        wake_one(rest);
        return outcome;
    };
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        // The marks that taking the mutex clears and sets for this thread.
        const uint32_t keep = ~(waking ? kWaking : 0u), add = slept ? kParked : 0u;
        const uint32_t leave = starved ? kStarvingOne : 0u;
        if (!(s & kLocked)) {
            if (state_.compare_exchange_weak(s, ((s | kLocked | add) & keep) - leave, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return taken;
            continue;
        }
        if ((s & kHandOver) && slept) {
            if (state_.compare_exchange_weak(s, (((s & ~kHandOver) | add) & keep) - leave, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return taken;
            continue;
        }
        if (spins < kSpins && starving(s) == 0) {
            if (!waking && (s & kParked) && !(s & kWaking)) {
                if (state_.compare_exchange_weak(s, s | kWaking, std::memory_order_relaxed)) {
                    waking = true;
                    s |= kWaking;
                }
                continue;
            }
            spin_pause();
            ++spins;
            s = state_.load(std::memory_order_relaxed);
            continue;
        }
        const int64_t now = monotonic_ns();
        if (deadline && now >= deadline) return give_up(timed_out);
        const bool starves = slept && !starved && now - since > kFairAfter;
        const uint32_t asleep = ((s | kParked) & keep) + (starves ? kStarvingOne : 0u);
        if (!state_.compare_exchange_weak(s, asleep, std::memory_order_relaxed)) continue;
        waking = false;
        starved = starved || starves;
        if (!slept) since = now;
        slept = true;
        // A signal that arrived while the thread spun has its handler run
        // now, before the sleep; one that arrives during the sleep ends it.
        // Either handler may raise, which ends the wait. A handler that
        // forked before the sleep leaves the child's word as the parent
        // had it, which no thread of the child may ever change: the child
        // repairs the mutex first, and looks again instead of sleeping.
        bool raised = PyErr_CheckSignals() < 0;
        int err = EINTR;
        if (!raised && fork_generation() == generation) {
            // The time left is read after the handlers ran: their time counts
            // against the deadline fixed at the start, as the host's locks
            // count it, not on top of the timeout. A deadline that passed
            // meanwhile ends the sleep before it begins; the next round
            // looks at the mutex once more and then gives up.
            const bool timed = deadline && deadline != kNoEnd;
            const int64_t left = timed ? deadline - monotonic_ns() : 0;
            if (timed && left <= 0) {
                err = ETIMEDOUT;
            } else {
                err = futex_wait(state_, asleep, timed ? static_cast<double>(left) * 1e-9 : -1);
                raised = err == EINTR && (PyErr_Occurred() || PyErr_CheckSignals() < 0);
            }
        }
        if (fork_generation() != generation) {
            // A handler forked, before the sleep or during it, and this is
            // the child: the repair clears the marks of this wait with the rest.
            generation = fork_generation();
            settle_after_fork();
            waking = starved = false;
        }
        if (raised) return give_up(interrupted);
        // Woken by a release, which marked this thread as on its way.
        if (err == 0) waking = true;
        spins = 0;
        s = state_.load(std::memory_order_relaxed);
    }
}

bool BlockingMutex::unlock() noexcept {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        // Looked at in the same step as the release: of two releases of one
        // hold, the second finds the mutex free.
        if (!(s & kLocked)) return false;
        if (!(s & kHandOver) && starving(s) > 0 && (s & kParked)) {
            // Hands the mutex over to the sleeper that it wakes.
            if (!state_.compare_exchange_weak(s, (s | kHandOver) & ~kParked, std::memory_order_release,
                                              std::memory_order_relaxed))
                continue;
            if (futex_wake(state_, 1) > 0) return true;
            // Nobody slept after all: takes the hand-over back unless a
            // sleeper that was awake took it, and releases.
            s = state_.load(std::memory_order_relaxed);
            while (s & kHandOver) {
                if (state_.compare_exchange_weak(s, s & ~(kHandOver | kLocked), std::memory_order_release,
                                                 std::memory_order_relaxed)) {
                    wake_one(s & ~(kHandOver | kLocked));
                    return true;
                }
            }
            return true;
        }
        // A release while a hand-over is on its way (any thread may release
        // a Python lock, and the heir counts as its holder) frees the mutex
        // and ends the hand-over: the heir then takes it as any thread would.
        const uint32_t freed = s & ~(kLocked | kHandOver);
        if (state_.compare_exchange_weak(s, freed, std::memory_order_release, std::memory_order_relaxed)) {
            wake_one(freed);
            return true;
        }
    }
}

void BlockingMutex::wake_one(uint32_t s) noexcept {
    for (;;) {
        if ((s & (kLocked | kWaking)) || !(s & kParked)) return;
        if (!state_.compare_exchange_weak(s, (s & ~kParked) | kWaking, std::memory_order_relaxed)) continue;
        if (futex_wake(state_, 1) > 0) return;
        // Nobody slept: gives the mark back, and looks again for a sleeper
        // that came meanwhile and saw the mark.
        s = state_.fetch_and(~kWaking, std::memory_order_relaxed) & ~kWaking;
    }
}

// ---------------------------------------------------------- RecursiveMutex

bool RecursiveMutex::lock() noexcept {
    const uint64_t self = thread_serial();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return true;
    }
    if (mutex_.lock() != BlockingMutex::taken) return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

bool RecursiveMutex::try_lock() noexcept {
    const uint64_t self = thread_serial();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

void RecursiveMutex::unlock() noexcept {
    assert(owned() && depth_ > 0 && "unlock by a thread that does not hold the mutex");
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
}

bool RecursiveMutex::owned() const noexcept {
    return owner_.load(std::memory_order_relaxed) == thread_serial();
}

// -------------------------------------------------------------- Python Lock

namespace {

/// The native part of a Lock: its mutex. The class `Lock` derives from it.
struct LockCore {
    PyObject_HEAD
    BlockingMutex mutex;
};

void lock_core_dealloc(PyObject *self) {
    reinterpret_cast<LockCore *>(self)->mutex.~BlockingMutex();
    free_native(self);
}

/// The mutex of the lock `self`; a TypeError for any other object. A class
/// of the Lock's layout derives from a LockCore type (each module that makes
/// a Lock has its own), whose dealloc tells it.
BlockingMutex &mutex_of(PyObject *self) {
    for (PyTypeObject *type = Py_TYPE(self); type; type = type->tp_base)
        if (type->tp_dealloc == lock_core_dealloc) return reinterpret_cast<LockCore *>(self)->mutex;
    raise(PyExc_TypeError, "a Lock operation got '%.200s'", Py_TYPE(self)->tp_name);
}

nb::object Lock_new(Call &c) {
    auto [cls] = c.args<1>();
    if (!PyType_Check(cls)) raise(PyExc_TypeError, "Lock.__new__(%R): not a class", cls);
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    nb::object self = steal(type->tp_alloc(type, 0));
    mutex_of(self.ptr());  // a class of the Lock's layout
    new (&reinterpret_cast<LockCore *>(self.ptr())->mutex) BlockingMutex();
    return self;
}

/// `acquire(blocking=True, timeout=-1)`, checked and answered as the host's lock does.
nb::object Lock_acquire(Call &c) {
    auto [self, given_blocking, given_timeout] = c.args<3>();
    BlockingMutex &mutex = mutex_of(self);
    const bool blocking = truth(given_blocking);
    double timeout = 0;
    if (blocking) {
        timeout = timeout_seconds(given_timeout);
    } else if (timeout_ns(given_timeout) != kUnsetNs) {
        // As the host checks: a number that it cannot convert is refused as
        // such first; any timeout but -1 is refused for a call that does not wait.
        raise(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
    }
    switch (mutex.lock(timeout)) {
        case BlockingMutex::taken: return flag(true);
        case BlockingMutex::timed_out: return flag(false);
        case BlockingMutex::interrupted: break;
    }
    throw_error();
}

nb::object Lock_release(Call &c) {
    auto [self] = c.args<1>();
    if (!mutex_of(self).unlock()) raise(PyExc_RuntimeError, "release unlocked lock");
    return {};
}

nb::object Lock_enter(Call &c) {
    auto [self] = c.args<1>();
    if (mutex_of(self).lock() != BlockingMutex::taken) throw_error();
    return flag(true);
}

nb::object Lock_locked(Call &c) {
    auto [self] = c.args<1>();
    return flag(mutex_of(self).locked());
}

nb::object Lock_at_fork_reinit(Call &c) {
    auto [self] = c.args<1>();
    mutex_of(self).reset();
    return {};
}

nb::object Lock_repr(Call &c) {
    auto [self] = c.args<1>();
    return format("<%s %s object at %p>", mutex_of(self).locked() ? "locked" : "unlocked",
                  Py_TYPE(self)->tp_name, self);
}

const FunctionDef Lock_new_def{"__new__", Lock_new, {Param("cls")}};
const FunctionDef Lock_acquire_def{
    "acquire",
    Lock_acquire,
    {Param("self"), Param("blocking").def(true), Param("timeout", Check::number).def(-1)},
    "Takes the lock, waiting at most `timeout` seconds (-1: as long as it takes; not at all when `blocking` is "
    "false); whether it took it."};
const FunctionDef Lock_release_def{"release", Lock_release, {Param("self")},
                                   "Releases the lock, which any thread may release."};
const FunctionDef Lock_locked_def{"locked", Lock_locked, {Param("self")}, "Whether the lock is held."};
// A condition asks whether its lock is held before it notifies or waits; for
// a lock without owner, held by anyone, as the host's lock answers.
const FunctionDef Lock_is_owned_def{"_is_owned", Lock_locked, {Param("self")}};
const FunctionDef Lock_at_fork_reinit_def{"_at_fork_reinit", Lock_at_fork_reinit, {Param("self")}};
const FunctionDef Lock_enter_def{"__enter__", Lock_enter, {Param("self")}};
const FunctionDef Lock_exit_def{"__exit__", Lock_release, {Param("self"), var_args()}};
const FunctionDef Lock_repr_def{"__repr__", Lock_repr, {Param("self")}};

}  // namespace

nb::object new_python_lock_type(nb::handle module) {
    nb::object core = native_type(module, "LockCore", sizeof(LockCore), Py_TPFLAGS_BASETYPE,
                                  {{Py_tp_dealloc, reinterpret_cast<void *>(lock_core_dealloc)},
                                   {Py_tp_doc, const_cast<char *>("The native part of a Lock: its mutex.")}});
    // A class of the module, but not one of its names: a module that offers
    // it says so itself.
    ClassBuilder lock(module.ptr(), "Lock",
                      "A lock with the interface of threading.Lock that stays fast when many threads take it at once.");
    lock.attr("__slots__", tuple_of({str("__weakref__")}))
        .attr("__new__", steal(PyStaticMethod_New(make_function(module.ptr(), Lock_new_def, "Lock.__new__").ptr())))
        .def(Lock_acquire_def)
        .def(Lock_release_def)
        .def(Lock_locked_def)
        .def(Lock_is_owned_def)
        .def(Lock_at_fork_reinit_def)
        .def(Lock_enter_def)
        .def(Lock_exit_def)
        .def(Lock_repr_def);
    return lock.make({core});
}

namespace {

const Name n_acquire{"acquire"}, n_release{"release"};

}  // namespace

HoldingLock::HoldingLock(nb::handle lock) : lock_(nb::borrow(lock)) {
    PyObject *taken = PyObject_CallMethodNoArgs(lock_.ptr(), n_acquire);
    if (!taken) throw_error();
    Py_DECREF(taken);
}

HoldingLock::~HoldingLock() {
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *done = PyObject_CallMethodNoArgs(lock_.ptr(), n_release);
    if (done) Py_DECREF(done);
    else PyErr_WriteUnraisable(lock_.ptr());
    PyErr_SetRaisedException(pending);
}

}  // namespace veltra
