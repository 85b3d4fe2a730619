// cpp/modules/pipeline/run_lock.cpp: the run lock of the shared run state: a futex word with its holder's thread id, freed by the kernel when the holder dies.
//
// The lock is taken at every step of a stage worker that counts under it, by
// threads of several processes at once, so it must not collapse when they
// queue for it. A robust pthread mutex does: once a thread has slept for it,
// every release calls the kernel to wake a sleeper, which mostly finds the
// mutex taken again and sleeps anew. This lock keeps the scheme of the
// shared layer's BlockingMutex (veltra/sync.hpp) in shared memory:
//
//   - a thread that finds it taken spins a little before it sleeps;
//   - a release wakes a sleeper only when a thread may sleep and none is on
//     its way to take the lock already (a spinner, or a sleeper woken
//     before): the releaser does not pay a wake for every release, and the
//     lock never waits for a woken thread while another could take it;
//   - a sleeper that has waited longer than 5 ms becomes the heir: the next
//     release hands the lock over to it, instead of letting it go to
//     whoever comes first. (Its first sleep ends then: while threads keep
//     coming, the releases wake nobody.)
//
// The word. It holds the holder's thread id (FUTEX_TID_MASK), 0 when free,
// and two marks: kParked (FUTEX_WAITERS), a thread may sleep on the word,
// and kDied (FUTEX_OWNER_DIED), which only the kernel sets. While a thread
// holds the lock, the word is in the kernel's robust list of that thread: the
// list that the C library keeps of the robust mutexes a thread holds, whose
// entries are the mutexes' links and whose futex words lie at a fixed offset
// from them (here as in a pthread_mutex_t). When a thread ends, by any
// death of its process (SIGKILL included) or by leaving without a release,
// the kernel walks that list: a word that still holds the thread's id
// becomes kDied with kParked kept, and one sleeper is woken when kParked was
// set. To this lock that is a free word: the next thread takes it over, as
// the robust mutex it replaces was taken over. An id in the word is therefore
// never the id of a dead thread that some later thread could reuse, and the
// kernel does what no waiter's look at the holder could do in time (ids are
// reused; the waiters may be in other processes or asleep).
//
// The lock's own marks live beside the word, never in it: the kernel
// recognises a holder only by a word that holds exactly its id (and its two
// marks). `coming` says that a thread is on its way; `heir` names the
// sleeper to hand over to, with kClaimed added once a release has handed the
// lock to it; `handed` says when. A hand-over puts kHandedOver in place of an
// id (no thread has that id: they stay below 2^22): the lock is held by
// nobody, and only the heir takes it, or anyone once it has lain there for
// kHandOverLapse (its heir died or is late).
//
// These marks are hints that a dead thread may leave behind: a stale
// `coming` only makes releases skip a wake, a stale heir only makes one
// hand-over lapse. A sleeper never sleeps longer than kWaitSlice at once: it
// looks at the state (has it ended? a signal?) and repairs `coming`, so a
// hint left by a dead thread costs at most one slice of waiting, never the
// lock.
//
// Entering and leaving the robust list, and the step on the word that goes
// with each, are announced in the list's pending field, as the C library
// does for its mutexes: a thread that dies between the two still has its
// word freed (or, if it had already let go, a sleeper woken).
//
// Every step on the word is an atomic operation with acquire (taking) or
// release (letting go, handing over) order, so that what one holder wrote is
// seen by the next, thread checkers included. The futex calls are the
// shared layer's, in their process-shared form.
#include "run_lock.hpp"

#include "veltra/sync.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace veltra::pipeline::segment {

namespace {

constexpr uint32_t kTid = FUTEX_TID_MASK;      ///< the holder's thread id, 0 when free
constexpr uint32_t kDied = FUTEX_OWNER_DIED;   ///< the kernel's mark: the holder died (the id is gone)
constexpr uint32_t kParked = FUTEX_WAITERS;    ///< a thread may sleep on the word
constexpr uint32_t kHandedOver = kTid;         ///< in place of an id: handed over to the heir, not taken yet
constexpr uint32_t kClaimed = 0x8000'0000;     ///< beside the heir's id: a release handed the lock to it
static_assert((kTid & (kDied | kParked)) == 0 && (kTid & kClaimed) == 0);

/// Rounds of spinning before a thread sleeps: about 2 microseconds, longer
/// than a counter step under the lock, shorter than a sleep and a wake.
constexpr int kSpins = 100;
/// How long a thread waits before it becomes the heir, in nanoseconds: a
/// bound on waits that costs a hand-over (a wake, and a core for the heir)
/// at most every few milliseconds.
constexpr int64_t kFairAfter = 5'000'000;
/// Milliseconds after which a hand-over that its heir has not taken is
/// anyone's (it died, or the system did not run it).
constexpr uint32_t kHandOverLapse = 20;

/// Milliseconds of the monotonic clock, which every process shares, wrapping.
uint32_t monotonic_ms() noexcept { return static_cast<uint32_t>(monotonic_ns() / 1'000'000); }

// ---- the calling thread

/// Forks seen by this process's children: a thread id cached before a fork
/// is another thread's in the child.
std::atomic<uint32_t> forks{0};

void count_fork() noexcept { forks.fetch_add(1, std::memory_order_relaxed); }

/// The calling thread's id (gettid), cached per thread.
uint32_t self_id() noexcept {
    static const int watching = pthread_atfork(nullptr, nullptr, count_fork);
    (void) watching;
    thread_local uint32_t id = 0, seen = 0;
    const uint32_t now = forks.load(std::memory_order_relaxed) + 1;  // never 0, the unset `seen`
    if (seen != now) {
        id = static_cast<uint32_t>(gettid());
        seen = now;
    }
    return id;
}

/// The head of a thread's robust list, as the kernel knows it (struct
/// robust_list_head of linux/futex.h): the C library registers one per
/// thread, in the thread's own memory, and keeps the same after a fork.
struct RobustHead {
    void *list;              ///< the first entry, or the head itself when none
    long futex_offset;       ///< from an entry to its futex word
    void *list_op_pending;   ///< an entry being taken or let go
};

/// The calling thread's robust head; raises when the C library registered
/// none or one of another layout (then the lock could not be robust).
RobustHead *robust_head() {
    thread_local RobustHead *head = [] {
        RobustHead *found = nullptr;
        size_t length = 0;
        if (syscall(SYS_get_robust_list, 0, &found, &length) != 0 || length != sizeof(RobustHead)) found = nullptr;
        return found;
    }();
    return head;
}

}  // namespace

/// The entry of the run lock in a robust list, kept as the C library keeps
/// the entries of its robust mutexes (nptl's ENQUEUE_MUTEX and DEQUEUE_MUTEX):
/// the list links the addresses of the entries' `next` fields; each entry's
/// `prev` field lies one pointer before its `next` field, and the head's
/// `list` plays the `next` field of the head (the C library keeps a word
/// before the head for its `prev`). The calling thread alone changes its
/// list, and the kernel reads it only once the thread has ended.
struct RobustEntry {
    static_assert(offsetof(pthread_mutex_t, __data.__list.__prev) + sizeof(void *) ==
                  offsetof(pthread_mutex_t, __data.__list.__next));
    /// The offset that the kernel adds to an entry to find its futex word,
    /// as the C library registers it.
    static constexpr long kFutexOffset = static_cast<long>(offsetof(pthread_mutex_t, __data.__lock)) -
                                         static_cast<long>(offsetof(pthread_mutex_t, __data.__list.__next));
    static_assert(offsetof(RunLock, word_) == 0 && offsetof(RunLock, prev_) + sizeof(void *) == offsetof(RunLock, next_) &&
                  -kFutexOffset == static_cast<long>(offsetof(RunLock, next_)));

    /// The calling thread's robust head, checked once per thread: the lock
    /// cannot be taken without it.
    static RobustHead *head() {
        RobustHead *head = robust_head();
        if (!head || head->futex_offset != kFutexOffset)
            raise(PyExc_RuntimeError, "the shared run state's lock needs the C library's robust mutex list");
        return head;
    }

    static void **at(void *link) noexcept {
        return reinterpret_cast<void **>(reinterpret_cast<uintptr_t>(link) & ~uintptr_t{1});
    }
    static std::atomic_ref<void *> field(void *&link) noexcept { return std::atomic_ref<void *>(link); }

    /// Adds `lock` at the head of the calling thread's list.
    static void link(RunLock &lock, RobustHead *head) noexcept {
        void *first = head->list;
        at(first)[-1] = &lock.next_;  // the first entry's `prev` (or the word before the head)
        field(lock.next_).store(first, std::memory_order_relaxed);
        field(lock.prev_).store(&head->list, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // whole before the kernel can reach it
        head->list = &lock.next_;
    }

    /// Takes `lock` out of the calling thread's list.
    static void unlink(RunLock &lock) noexcept {
        void *next = field(lock.next_).load(std::memory_order_relaxed);
        void *prev = field(lock.prev_).load(std::memory_order_relaxed);
        at(next)[-1] = prev;
        *at(prev) = next;
        std::atomic_signal_fence(std::memory_order_seq_cst);  // out before its links go
        field(lock.next_).store(nullptr, std::memory_order_relaxed);
        field(lock.prev_).store(nullptr, std::memory_order_relaxed);
    }

    /// Announces a step on `lock`'s word and its list entry for a scope: a
    /// thread that dies within it has the kernel look at that word too.
    class Pending {
      public:
        Pending(RobustHead *head, RunLock &lock) noexcept : head_(head) {
            head->list_op_pending = &lock.next_;
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        ~Pending() {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            head_->list_op_pending = nullptr;
        }
        Pending(const Pending &) = delete;
        Pending &operator=(const Pending &) = delete;

      private:
        RobustHead *head_;
    };

    /// Takes `lock` for the thread `self` while its word shows `from` in
    /// place of an id (0: free; kHandedOver: handed over), adding `marks`;
    /// `s` is the word as last seen, and as seen last on failure.
    static bool take(RunLock &lock, uint32_t &s, uint32_t from, uint32_t marks, uint32_t self,
                     RobustHead *head) noexcept {
        Pending pending(head, lock);
        while ((s & kTid) == from) {
            // kDied goes: the lock is taken over.
            if (lock.word_.compare_exchange_weak(s, (s & kParked) | marks | self, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                link(lock, head);
                return true;
            }
        }
        return false;
    }
};

// ------------------------------------------------------------------ waiting

/// A thread's wait for the lock: what it holds of the marks and how long it
/// has waited.
class RunLock::Wait {
  public:
    Wait(RunLock &lock, const Segment &segment, RobustHead *head, uint32_t self, double timeout) noexcept
        : lock_(lock), segment_(segment), head_(head), self_(self),
          deadline_(timeout > 0 ? deadline_after(timeout) : 0) {}

    Acquired run();

  private:
    /// Taken: gives back the marks that it held for the wait.
    Acquired taken() noexcept;
    /// Stops waiting: gives back the marks that it holds, and passes on
    /// what it was given (a wake, a hand-over).
    void leave() noexcept;
    /// Sleeps on the word or, as the heir, on `heir`; the futex wait's answer
    /// (or EINTR for a signal that arrived before), or -1 to look again at once.
    int sleep(uint32_t s, int64_t now);

    RunLock &lock_;
    const Segment &segment_;
    RobustHead *head_;
    const uint32_t self_;
    const int64_t deadline_;  ///< monotonic ns; 0: none
    bool slept_ = false;      ///< has slept for the lock: others may sleep too
    bool coming_ = false;     ///< holds `coming`
    bool heir_ = false;       ///< is the heir (its id in `heir`)
    int64_t since_ = 0;       ///< when it first went to sleep; 0: not yet
    int64_t claimed_ = 0;     ///< when it saw its hand-over claimed, not yet made
    int spins_ = 0;
};

Acquired RunLock::Wait::run() {
    for (;;) {
        uint32_t s = lock_.word_.load(std::memory_order_seq_cst);
        const uint32_t id = s & kTid;
        if (id == 0) {
            // A thread that has slept keeps kParked set: others may still sleep.
            if (RobustEntry::take(lock_, s, 0, slept_ ? kParked : 0, self_, head_)) return taken();
            continue;
        }
        if (id == kHandedOver) {
            uint32_t heir = lock_.heir_.load(std::memory_order_seq_cst);
            const bool mine = heir_ && heir == (self_ | kClaimed);
            const bool lapsed = monotonic_ms() - lock_.handed_.load(std::memory_order_relaxed) > kHandOverLapse;
            if (mine || lapsed) {
                if (RobustEntry::take(lock_, s, kHandedOver, 0, self_, head_)) {
                    // A lapsed hand-over's claim goes with it.
                    if (!mine && (heir & kClaimed)) lock_.heir_.compare_exchange_strong(heir, 0);
                    return taken();
                }
                continue;
            }
        }
        // Taken (or handed over to another): spin a little while a holder
        // may let go soon.
        if (!heir_ && id != kHandedOver && spins_ < kSpins) {
            if (!coming_ && (s & kParked) && lock_.coming_.load(std::memory_order_relaxed) == 0) {
                uint32_t none = 0;
                coming_ = lock_.coming_.compare_exchange_strong(none, 1);
            }
            spin_pause();
            ++spins_;
            continue;
        }
        const int64_t now = monotonic_ns();
        if (deadline_ && now >= deadline_) {
            leave();
            return Acquired::timed_out;
        }
        const int err = sleep(s, now);
        if (err < 0) continue;
        slept_ = true;
        spins_ = 0;
        if (err == EINTR && (PyErr_Occurred() || PyErr_CheckSignals() < 0)) {
            leave();
            throw_error();
        }
        // Woken by a release, which marked this thread as on its way (or by
        // the kernel, for a holder that died).
        if (err == 0 && !heir_) coming_ = true;
        // A slice went by: a mark that a dead waiter left must not keep the
        // releases from waking the sleepers (a live spinner's is only a wake
        // the releases skip no longer).
        if (err == ETIMEDOUT) lock_.coming_.store(0);
        if (!segment_.alive()) {
            leave();
            segment_.check_alive();
        }
    }
}

int RunLock::Wait::sleep(uint32_t s, int64_t now) {
    if (coming_) {
        lock_.coming_.store(0);
        coming_ = false;
    }
    if (!since_) since_ = now;
    double slice = kWaitSlice;
    if (deadline_) slice = std::min(slice, static_cast<double>(deadline_ - now) * 1e-9);
    // The first sleep ends when the thread has waited long enough to become
    // the heir: while threads keep coming, the releases wake nobody.
    if (now - since_ <= kFairAfter) slice = std::min(slice, static_cast<double>(since_ + kFairAfter - now) * 1e-9 + 1e-5);
    if (!heir_ && now - since_ > kFairAfter && (s & kTid) != kHandedOver) {
        uint32_t none = 0;
        // The word is looked at again before the sleep on `heir`: a release
        // that freed it before saw no heir, one that comes after sees this
        // one (both look with sequential consistency). While another is the
        // heir, this one sleeps on the word.
        if (lock_.heir_.compare_exchange_strong(none, self_)) {
            heir_ = true;
            return -1;
        }
    }
    if (heir_) {
        const uint32_t heir = lock_.heir_.load(std::memory_order_seq_cst);
        if (heir == self_) {
            claimed_ = 0;
            return PyErr_CheckSignals() < 0 ? EINTR : futex_wait(lock_.heir_, self_, slice, /*shared=*/true);
        }
        if (heir == (self_ | kClaimed)) {
            // Handed over by a release that has yet to put kHandedOver into
            // the word (or that died before: the kernel freed the word).
            if (!claimed_) claimed_ = now;
            if (now - claimed_ > int64_t{kHandOverLapse} * 1'000'000) {
                uint32_t claimed = heir;
                lock_.heir_.compare_exchange_strong(claimed, 0);
                heir_ = false;
            }
            spin_pause();
            return -1;
        }
        // A release that found the lock free woke it (or a lapse took the
        // hand-over): no heir any more.
        heir_ = false;
        return -1;
    }
    if (!(s & kParked)) {
        if (!lock_.word_.compare_exchange_weak(s, s | kParked, std::memory_order_seq_cst, std::memory_order_relaxed))
            return -1;
        s |= kParked;
    }
    // A signal that arrived while the thread spun has its handler run now,
    // before the sleep; one that arrives during the sleep ends it. Either
    // handler may raise, which ends the wait.
    if (PyErr_CheckSignals() < 0) return EINTR;
    return futex_wait(lock_.word_, s, slice, /*shared=*/true);
}

Acquired RunLock::Wait::taken() noexcept {
    if (coming_) lock_.coming_.store(0);
    if (heir_) {
        uint32_t heir = lock_.heir_.load(std::memory_order_relaxed);
        if ((heir & ~kClaimed) == self_) lock_.heir_.compare_exchange_strong(heir, 0);
    }
    return Acquired::yes;
}

void RunLock::Wait::leave() noexcept {
    if (heir_) {
        uint32_t heir = self_;
        if (!lock_.heir_.compare_exchange_strong(heir, 0) && heir == (self_ | kClaimed)) {
            // Handed over already: taken and let go again, for the next one.
            const int64_t given = monotonic_ns();
            for (;;) {
                uint32_t s = lock_.word_.load(std::memory_order_seq_cst);
                if ((s & kTid) == kHandedOver) {
                    if (RobustEntry::take(lock_, s, kHandedOver, 0, self_, head_)) {
                        lock_.heir_.compare_exchange_strong(heir, 0);
                        lock_.release();
                    }
                    break;
                }
                if ((s & kTid) == 0 || monotonic_ns() - given > int64_t{kHandOverLapse} * 1'000'000) {
                    lock_.heir_.compare_exchange_strong(heir, 0);
                    break;
                }
                spin_pause();
            }
        }
    }
    if (coming_) {
        // Woken by a release (which cleared kParked) or on its way: another
        // sleeper may need the wake that this thread leaves.
        lock_.coming_.store(0);
        lock_.word_.fetch_or(kParked);
        lock_.wake_one();
    }
}

// --------------------------------------------------------------- the lock

Acquired RunLock::acquire(double timeout, const Segment &segment) {
    segment.check_alive();
    RobustHead *head = RobustEntry::head();
    const uint32_t self = self_id();
    uint32_t s = word_.load(std::memory_order_relaxed);
    if ((s & kTid) == self) return Acquired::busy;
    if (RobustEntry::take(*this, s, 0, 0, self, head)) return Acquired::yes;
    if (timeout == 0) return Acquired::timed_out;
    return Wait(*this, segment, head, self, timeout).run();
}

bool RunLock::release() noexcept {
    const uint32_t self = self_id();
    uint32_t s = word_.load(std::memory_order_relaxed);
    if ((s & kTid) != self) return false;
    // The holder took the lock through its robust head, so it has one.
    RobustHead *head = robust_head();
    {
        RobustEntry::Pending pending(head, *this);
        RobustEntry::unlink(*this);
        uint32_t heir = heir_.load(std::memory_order_seq_cst);
        if (heir != 0 && !(heir & kClaimed) && heir_.compare_exchange_strong(heir, heir | kClaimed)) {
            handed_.store(monotonic_ms(), std::memory_order_relaxed);
            while (!word_.compare_exchange_weak(s, (s & kParked) | kHandedOver, std::memory_order_seq_cst,
                                                std::memory_order_relaxed)) {
            }
            futex_wake(heir_, 1, /*shared=*/true);
            return true;
        }
        while (!word_.compare_exchange_weak(s, s & kParked, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
    }
    after_free();
    return true;
}

void RunLock::after_free() noexcept {
    // A sleeper that became the heir after the release looked for one may
    // sleep on `heir` while the lock is free: it is woken, no heir any more.
    uint32_t heir = heir_.load(std::memory_order_seq_cst);
    if (heir != 0 && !(heir & kClaimed) && heir_.compare_exchange_strong(heir, 0)) {
        futex_wake(heir_, 1, /*shared=*/true);
        return;
    }
    wake_one();
}

void RunLock::wake_one() noexcept {
    uint32_t s = word_.load(std::memory_order_seq_cst);
    for (;;) {
        // Taken: its holder wakes at its release. Nobody parked: nobody sleeps.
        if ((s & kTid) != 0 || !(s & kParked)) return;
        uint32_t none = 0;
        if (!coming_.compare_exchange_strong(none, 1)) return;  // one is on its way
        // The sleeper woken sets kParked again when it sleeps again or takes
        // the lock, as others may still sleep.
        if (!word_.compare_exchange_strong(s, s & ~kParked)) {
            coming_.store(0);
            continue;
        }
        if (futex_wake(word_, 1, /*shared=*/true) > 0) return;
        // Nobody slept: the mark goes back, and a sleeper that came meanwhile
        // has set kParked again.
        coming_.store(0);
        s = word_.load(std::memory_order_seq_cst);
    }
}

long RunLock::holder() const noexcept {
    const uint32_t id = word_.load(std::memory_order_relaxed) & kTid;
    return id == kHandedOver ? 0 : static_cast<long>(id);
}

}  // namespace veltra::pipeline::segment
