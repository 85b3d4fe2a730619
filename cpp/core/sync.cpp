// cpp/core/sync.cpp: the re-entrant mutex, futex waits and the holder of Python locks.
#include "veltra/sync.hpp"

#include "veltra/names.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <ctime>

namespace veltra {

int futex_wait(std::atomic<uint32_t> &word, uint32_t expected) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return detached([&] {
        long done = syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
                            nullptr, 0);
        return done == 0 ? 0 : errno;
    });
}

int futex_wake(std::atomic<uint32_t> &word, int count) noexcept {
    long woken = syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

// ---------------------------------------------------------- RecursiveMutex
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

namespace {

constexpr uint32_t kLocked = 1, kParked = 2, kWaking = 4, kHandOver = 8, kStarvingOne = 16;
/// Rounds of spinning before a thread sleeps: about 5 microseconds, a
/// little longer than a short operation holds the mutex.
constexpr int kSpins = 300;
/// How long a sleeper waits before the mutex turns fair for it, in nanoseconds.
constexpr int64_t kFairAfter = 1'000'000;

uint32_t starving(uint32_t state) noexcept { return state / kStarvingOne; }

int64_t monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

bool RecursiveMutex::lock() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return true;
    }
    uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire, std::memory_order_relaxed) &&
        !lock_contended())
        return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

bool RecursiveMutex::try_lock() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return true;
    }
    uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

bool RecursiveMutex::lock_contended() noexcept {
    bool slept = false;    // has slept for the mutex: may take a hand-over
    bool waking = false;   // holds the mark kWaking
    bool starved = false;  // counted among the starving sleepers
    int64_t since = 0;     // when it first went to sleep
    int spins = 0;
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        // The marks that taking the mutex clears and sets for this thread.
        const uint32_t keep = ~(waking ? kWaking : 0u), add = slept ? kParked : 0u;
        const uint32_t leave = starved ? kStarvingOne : 0u;
        if (!(s & kLocked)) {
            if (state_.compare_exchange_weak(s, ((s | kLocked | add) & keep) - leave, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
            continue;
        }
        if ((s & kHandOver) && slept) {
            if (state_.compare_exchange_weak(s, (((s & ~kHandOver) | add) & keep) - leave, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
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
        const bool starves = slept && !starved && now - since > kFairAfter;
        const uint32_t asleep = ((s | kParked) & keep) + (starves ? kStarvingOne : 0u);
        if (!state_.compare_exchange_weak(s, asleep, std::memory_order_relaxed)) continue;
        waking = false;
        starved = starved || starves;
        if (!slept) since = now;
        slept = true;
        // A signal that arrived while the thread spun has its handler run
        // now, before the sleep; one that arrives during the sleep ends it.
        // Either handler may raise, which ends the wait.
        int err = PyErr_CheckSignals() < 0 ? EINTR : futex_wait(state_, asleep);
        if (err == EINTR && (PyErr_Occurred() || PyErr_CheckSignals() < 0)) {
            // Gives up waiting. It holds no kWaking (a release that woke a
            // sleeper woke another); as a starving sleeper it stops counting.
            if (starved) wake_one(state_.fetch_sub(kStarvingOne, std::memory_order_relaxed) - kStarvingOne);
            return false;
        }
        // Woken by a release, which marked this thread as on its way.
        if (err == 0) waking = true;
        spins = 0;
        s = state_.load(std::memory_order_relaxed);
    }
}

void RecursiveMutex::unlock() noexcept {
    assert(owned() && depth_ > 0 && "unlock by a thread that does not hold the mutex");
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (starving(s) > 0 && (s & kParked)) {
            // Hands the mutex over to the sleeper that it wakes.
            if (!state_.compare_exchange_weak(s, (s | kHandOver) & ~kParked, std::memory_order_release,
                                              std::memory_order_relaxed))
                continue;
            if (futex_wake(state_, 1) > 0) return;
            // Nobody slept after all: takes the hand-over back unless a
            // sleeper that was awake took it, and releases.
            s = state_.load(std::memory_order_relaxed);
            while (s & kHandOver) {
                if (state_.compare_exchange_weak(s, s & ~(kHandOver | kLocked), std::memory_order_release,
                                                 std::memory_order_relaxed)) {
                    wake_one(s & ~(kHandOver | kLocked));
                    return;
                }
            }
            return;
        }
        if (state_.compare_exchange_weak(s, s & ~kLocked, std::memory_order_release, std::memory_order_relaxed)) {
            wake_one(s & ~kLocked);
            return;
        }
    }
}

void RecursiveMutex::wake_one(uint32_t s) noexcept {
    for (;;) {
        if ((s & (kLocked | kWaking)) || !(s & kParked)) return;
        if (!state_.compare_exchange_weak(s, (s & ~kParked) | kWaking, std::memory_order_relaxed)) continue;
        if (futex_wake(state_, 1) > 0) return;
        // Nobody slept: gives the mark back, and looks again for a sleeper
        // that came meanwhile and saw the mark.
        s = state_.fetch_and(~kWaking, std::memory_order_relaxed) & ~kWaking;
    }
}

bool RecursiveMutex::owned() const noexcept {
    return owner_.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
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
