// cpp/core/sync.cpp: the re-entrant mutex and the holder of Python locks.
#include "veltra/sync.hpp"

#include "veltra/names.hpp"

#include "pythread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <ctime>

namespace veltra {

RecursiveMutex::RecursiveMutex() noexcept : lock_(PyThread_allocate_lock()) {}

RecursiveMutex::~RecursiveMutex() {
    if (lock_) PyThread_free_lock(lock_);
}

bool RecursiveMutex::lock() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return true;
    }
    if (!lock_) {
        PyErr_NoMemory();
        return false;
    }
    if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
        for (;;) {
            // Waits detached; a signal interrupts the wait so that its
            // handler can run in this thread, after which the wait goes on.
            PyLockStatus status = detached([&] { return PyThread_acquire_lock_timed(lock_, -1, 1); });
            if (status == PY_LOCK_ACQUIRED) break;
            if (PyErr_CheckSignals() < 0) return false;
        }
    }
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

void RecursiveMutex::unlock() noexcept {
    assert(owned() && depth_ > 0 && "unlock by a thread that does not hold the mutex");
    if (--depth_ == 0) {
        owner_.store(0, std::memory_order_relaxed);
        PyThread_release_lock(lock_);
    }
}

bool RecursiveMutex::owned() const noexcept {
    return owner_.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

namespace {

const Name n_acquire{"acquire"}, n_release{"release"};

long futex(std::atomic<uint32_t> &word, int op, uint32_t value, const timespec *timeout, bool shared) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), shared ? op : op | FUTEX_PRIVATE_FLAG, value,
                   timeout, nullptr, 0);
}

}  // namespace

bool wait_on(std::atomic<uint32_t> &word, uint32_t expected, double timeout, bool shared) noexcept {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const double whole = timeout > 0 ? timeout : 0.0;
    deadline.tv_sec += static_cast<time_t>(whole);
    deadline.tv_nsec += static_cast<long>((whole - static_cast<double>(static_cast<time_t>(whole))) * 1e9);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return detached([&] {
        while (word.load(std::memory_order_acquire) == expected) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
            if (left.tv_nsec < 0) {
                left.tv_sec -= 1;
                left.tv_nsec += 1000000000L;
            }
            if (left.tv_sec < 0) return false;
            // Returns at a wake-up, a change already made, a signal or the
            // end of the time; the loop tells which.
            futex(word, FUTEX_WAIT, expected, &left, shared);
        }
        return true;
    });
}

void wake_all(std::atomic<uint32_t> &word, bool shared) noexcept {
    futex(word, FUTEX_WAKE, INT32_MAX, nullptr, shared);
}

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
