// veltra/sync.hpp: locks and waits that respect the free-threaded interpreter.
//
// A thread never blocks on a native lock while attached to the interpreter:
// `Mutex` is CPython's PyMutex, which detaches the waiting thread, for short
// regions that run no Python code; `RecursiveMutex` waits detached and stays
// interruptible, for state kept locked across calls into Python code.
// `detached` runs a blocking call with the thread detached.
#pragma once

#include "veltra/compat.hpp"
#include "veltra/errors.hpp"

#include "pythread.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace veltra {

/// A plain mutex; waiting detaches the thread from the interpreter.
class Mutex {
  public:
    void lock() noexcept { PyMutex_Lock(&m_); }
    void unlock() noexcept { PyMutex_Unlock(&m_); }

  private:
    PyMutex m_{};
};

/// A mutex that the owning thread may take again, for state that is kept
/// locked across calls into Python code. Other threads wait detached from
/// the interpreter and stay interruptible: a signal handler that raises
/// (Ctrl-C in the main thread) ends the wait with its error.
class RecursiveMutex {
  public:
    RecursiveMutex() noexcept;
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;

    /// Takes the mutex; false, with the error set, when a signal handler
    /// raised while the thread waited (or the lock could not be made).
    [[nodiscard]] bool lock() noexcept;
    void unlock() noexcept;
    /// Whether the calling thread holds the mutex.
    bool owned() const noexcept;

  private:
    PyThread_type_lock lock_;              ///< the native lock; null when it could not be made
    std::atomic<unsigned long> owner_{0};  ///< Thread id of the holder, 0 when free.
    size_t depth_ = 0;                     ///< Times the holder has taken it.
};

/// Waits, detached from the interpreter, while `word` holds `expected`, for
/// at most `timeout` seconds: a `wake_all` of the word ends the wait early
/// (the kernel's futex). `shared`: the word lies in memory that processes
/// share. Whether the word changed; false when the time ran out.
bool wait_on(std::atomic<uint32_t> &word, uint32_t expected, double timeout, bool shared) noexcept;

/// Ends every wait on `word` (see `wait_on`).
void wake_all(std::atomic<uint32_t> &word, bool shared) noexcept;

/// Runs `body` with the calling thread detached from the interpreter; `body`
/// must not touch Python objects.
template <typename Body>
auto detached(Body &&body) {
    struct Reattach {
        PyThreadState *state;
        ~Reattach() { PyEval_RestoreThread(state); }
    } reattach{PyEval_SaveThread()};
    return std::forward<Body>(body)();
}

/// Holds a Python lock (anything with `acquire` and `release`: a threading
/// or an inter-process lock) for a scope, as a `with` block does. Taking it
/// blocks the way the lock's own `acquire` does (detached from the
/// interpreter, interruptible); throws when that fails. A failure on its way
/// out of the scope is kept across the release; a failed release is reported
/// as unraisable.
class HoldingLock {
  public:
    /// Marks a lock that the calling thread has taken already: the holder
    /// only releases it at the end of its scope.
    struct Adopt {};

    explicit HoldingLock(nb::handle lock);
    HoldingLock(nb::handle lock, Adopt) : lock_(nb::borrow(lock)) {}
    HoldingLock(const HoldingLock &) = delete;
    HoldingLock &operator=(const HoldingLock &) = delete;
    ~HoldingLock();

  private:
    nb::object lock_;
};

}  // namespace veltra
