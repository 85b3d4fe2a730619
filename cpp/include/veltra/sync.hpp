// veltra/sync.hpp: locks and waits that respect the free-threaded interpreter.
//
// A thread never blocks on a native lock while attached to the interpreter:
// `Mutex` is CPython's PyMutex, which detaches the waiting thread, for short
// regions that run no Python code; `BlockingMutex` and `RecursiveMutex` wait
// detached and stay interruptible, for state kept locked across calls into
// Python code, and do not collapse when many threads want them; the Python
// type `Lock` is a BlockingMutex for Python code. `detached` runs a blocking
// call with the thread detached; `futex_wait` and `futex_wake` are the
// sleeping and waking under the locks made here.
#pragma once

#include "veltra/compat.hpp"
#include "veltra/errors.hpp"

#include "pythread.h"

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace veltra {

/// Holds the critical section (the per-object lock) of one object for a
/// scope; a C++ exception leaves it as cleanly as a return does. Nothing
/// inside may wait or call into Python code: either would suspend the
/// section. Nor may it call an API that opens the same object's section
/// again (PyList_Append, PyList_SetSlice): on 3.13 that suspends the outer
/// one as well.
class CriticalSection {
  public:
    explicit CriticalSection(PyObject *obj) noexcept { PyCriticalSection_Begin(&section_, obj); }
    ~CriticalSection() { PyCriticalSection_End(&section_); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

  private:
    PyCriticalSection section_;
};

/// How many forks lie between the process that loaded this library (each
/// extension module holds its own copy of the shared layer) and the calling
/// process: bumped in a child right after its fork, while the forking
/// thread is its only thread. Always below `ForkEpoch::kSettling`.
uint32_t fork_generation() noexcept;

/// The fork generation to which the marks of a lock (who sleeps, who is on
/// its way) belong. A child process holds a copy of its parent's memory but
/// only the forking thread: marks that the other threads of the parent left
/// in a lock stay there, with nobody to clear them. A lock settles them
/// lazily, on its first slow step in the child: the first thread that gets
/// there runs the repair, the others wait for it, and everything after sees
/// the repaired state. A lock made in a child runs one repair that finds
/// nothing to do: no mark of the child's own threads comes before the
/// first settle.
class ForkEpoch {
  public:
    /// Beside a generation: a thread repairs the lock for that generation.
    static constexpr uint32_t kSettling = 0x8000'0000;

    /// Runs `repair` once per fork generation: when a fork happened since the
    /// last call, the calling thread repairs, or waits for the thread that
    /// repairs. `repair` must not throw.
    template <typename Repair>
    void settle(Repair &&repair) noexcept {
        const uint32_t now = fork_generation();
        uint32_t seen = seen_.load(std::memory_order_acquire);
        if (seen == now) [[likely]]
            return;
        using Body = std::remove_reference_t<Repair>;
        settle_slow(now, seen, +[](void *body) noexcept { (*static_cast<Body *>(body))(); },
                    const_cast<void *>(static_cast<const void *>(&repair)));
    }

    /// Marks the lock as repaired for the current generation: for a repair
    /// made while the calling thread is the process's only one.
    void mark_settled() noexcept { seen_.store(fork_generation(), std::memory_order_release); }

  private:
    void settle_slow(uint32_t now, uint32_t seen, void (*repair)(void *) noexcept, void *body) noexcept;

    std::atomic<uint32_t> seen_{0};  ///< the generation last repaired for, kSettling beside it while a repair runs
};

/// A plain mutex; waiting detaches the thread from the interpreter.
class Mutex {
  public:
    void lock() noexcept { PyMutex_Lock(&m_); }
    void unlock() noexcept { PyMutex_Unlock(&m_); }

  private:
    PyMutex m_{};
};

/// A mutex for regions that may run Python code and that many threads may
/// want at once. It has no owner: like a Python lock, any thread may release
/// it. Waiting threads are detached from the interpreter and stay
/// interruptible: a signal handler that raises (Ctrl-C in the main thread)
/// ends the wait with its error.
///
/// It stays fast under contention. A thread that finds it taken spins a
/// little before it sleeps, and a release wakes a sleeper only when no other
/// thread is already on its way to take the mutex (a spinner, or a sleeper
/// woken before): the releaser does not pay a wake for every release, and
/// the mutex never waits for a woken thread to be scheduled while another
/// could take it at once. A sleeper that has waited longer than a
/// millisecond turns the mutex fair: from then on, until it has taken it,
/// each release hands the mutex over to the sleeper it wakes, and the
/// sleepers take it in the order they went to sleep.
///
/// In the child of a fork, a mutex that was free works; one that a thread of
/// the parent held stays held, as the host's locks do.
class BlockingMutex {
  public:
    /// How a wait for the mutex ended.
    enum Outcome { taken, timed_out, interrupted };

    BlockingMutex() noexcept = default;
    BlockingMutex(const BlockingMutex &) = delete;
    BlockingMutex &operator=(const BlockingMutex &) = delete;

    /// Takes the mutex, waiting at most `timeout` seconds (as long as it
    /// takes when negative); `interrupted`, with the error set, when a
    /// signal handler raised while the thread waited.
    [[nodiscard]] Outcome lock(double timeout = -1) noexcept;
    /// Takes the mutex when it is free; whether it did.
    [[nodiscard]] bool try_lock() noexcept;
    /// Releases the mutex; false, changing nothing, when nobody held it.
    bool unlock() noexcept;
    /// Whether some thread holds the mutex.
    bool locked() const noexcept;
    /// Makes the mutex free again, whoever held it: for a child process
    /// right after a fork, where the other threads are gone.
    void reset() noexcept { state_.store(0, std::memory_order_relaxed); }
    /// In the child of a fork: clears, once, the marks that threads of the
    /// parent left (sleepers, threads on their way, a hand-over to one of
    /// them); a hold stays. Cheap when no fork happened since the last call.
    void settle_after_fork() noexcept;

  private:
    Outcome lock_contended(double timeout) noexcept;
    /// Wakes one sleeper when the mutex is free, a sleeper may wait and no
    /// thread is on its way to take it; `state` is the word as last seen.
    void wake_one(uint32_t state) noexcept;

    std::atomic<uint32_t> state_{0};  ///< the marks and the count of starving sleepers (sync.cpp); the futex word
    ForkEpoch epoch_;                 ///< the fork generation of the marks in `state_`
};

/// A mutex that the owning thread may take again, for state that is kept
/// locked across calls into Python code: a BlockingMutex with an owner.
/// The owner is known by a serial number that no other thread of the
/// process or of its forked children ever gets (a thread id may be reused,
/// by a new thread of a child for one of its parent's), so a mutex that a
/// thread of the parent held stays held in the child.
class RecursiveMutex {
  public:
    RecursiveMutex() noexcept = default;
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;

    /// Takes the mutex; false, with the error set, when a signal handler
    /// raised while the thread waited.
    [[nodiscard]] bool lock() noexcept;
    /// Takes the mutex when that needs no wait: the calling thread holds it
    /// already or nobody does; whether it did.
    [[nodiscard]] bool try_lock() noexcept;
    void unlock() noexcept;
    /// Whether the calling thread holds the mutex.
    bool owned() const noexcept;
    /// Whether some thread holds the mutex.
    bool locked() const noexcept { return mutex_.locked(); }
    /// How many times the calling thread, which holds the mutex, has taken it.
    size_t depth() const noexcept { return depth_; }
    /// See BlockingMutex::settle_after_fork.
    void settle_after_fork() noexcept { mutex_.settle_after_fork(); }

  private:
    BlockingMutex mutex_;
    std::atomic<uint64_t> owner_{0};  ///< Serial number of the holder (thread_serial in sync.cpp), 0 when free.
    size_t depth_ = 0;                ///< Times the holder has taken it.
};

/// Makes the Python lock type `Lock` of `module` (not added to its names):
/// the interface of the host's `threading.Lock` (acquire with `blocking` and
/// `timeout`, release, locked, the `with` statement, `_at_fork_reinit`,
/// conditions built on it) over a BlockingMutex, for the Python locks of
/// the modules that many threads take at once.
nb::object new_python_lock_type(nb::handle module);

/// The monotonic clock, which every process of the machine shares, in
/// nanoseconds (`monotonic_ns`) and in seconds (`monotonic_seconds`).
int64_t monotonic_ns() noexcept;
double monotonic_seconds() noexcept;

/// No end to a wait, in place of a deadline: the clock's last instant.
constexpr int64_t kNoEnd = INT64_MAX;

/// The monotonic time, in nanoseconds, at which a wait of `seconds` (0 or
/// more) ends, or kNoEnd for a wait of more than a century (up to
/// threading.TIMEOUT_MAX, about 292 years): its end would lie beyond the
/// clock's range. Never a time-out that did not happen.
int64_t deadline_after(double seconds) noexcept;

/// The seconds of a timeout argument under the host's rules for the timed
/// waits of `threading.Lock`, to its rounding: the host turns seconds into
/// nanoseconds, rounding away from zero, and judges the result. -1 second
/// after that stands for no limit (answered as -1; so does None where
/// `none_is_forever`); NaN and any other negative number are refused with
/// ValueError; a number beyond the host's clock (infinities included), or
/// beyond its longest wait, with OverflowError; anything that is no number
/// with TypeError. With `forever` false only a wait of 0 seconds or more is
/// accepted (`time.sleep`'s rule), -1 included among the refused.
double timeout_seconds(PyObject *timeout, bool forever = true, bool none_is_forever = false);

/// `threading.TIMEOUT_MAX`: the longest timed wait, in seconds.
double timeout_max() noexcept;

/// Sleeps, detached from the interpreter, while `word` holds `expected`, or
/// until `futex_wake` wakes it, or (when `seconds` is not negative) until
/// that long has passed: 0 when woken, else the reason (EINTR: a signal
/// arrived; EAGAIN: the word held another value; ETIMEDOUT). `shared`: the
/// word lies in memory that processes share. The calling thread must be
/// attached.
int futex_wait(std::atomic<uint32_t> &word, uint32_t expected, double seconds = -1, bool shared = false) noexcept;

/// Wakes up to `count` threads that sleep on `word`; how many it woke.
int futex_wake(std::atomic<uint32_t> &word, int count, bool shared = false) noexcept;

/// Waits, as `futex_wait` does, while `word` holds `expected`, for at most
/// `timeout` seconds in all (wake-ups that leave the word as it was and
/// signals do not end it); whether the word changed.
bool wait_on(std::atomic<uint32_t> &word, uint32_t expected, double timeout, bool shared) noexcept;

/// Waits until `fd` has data (or every writer has closed it) for at most
/// `timeout` seconds (no limit when negative), detached from the interpreter.
/// A signal interrupts the wait as it interrupts the host's own blocking
/// calls: its handler runs, and what the handler raises is thrown. Returns
/// false when the time ran out.
bool wait_readable(int fd, double timeout);

/// Waits, as `wait_readable(fd, timeout)` does, until `fd` or `other` has
/// data (or every writer has closed it): 0 for `fd` (it wins when both
/// have), 1 for `other`, -1 when the time ran out. `other` -1 waits on
/// `fd` alone.
int wait_readable(int fd, int other, double timeout);

/// One round of a busy wait: lets the core know that the thread spins.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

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
