// cpp/modules/regbank/reader_gate.cpp: waiting at the gate of a registry's reads.
#include "reader_gate.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace veltra::regbank {

namespace {

/// Rounds of spinning at a shut gate before a reader sleeps, and of the
/// holder waiting for the readers to leave before it sleeps: about 100
/// microseconds, long enough for a queue of writes that run no Python code
/// to pass. Readers have nothing else to do meanwhile, and a sleep costs
/// each of them a wake and the last writer a wake-up of them all.
constexpr int kSpins = 6000;

/// For tests: microseconds that the holder lets pass between its two looks
/// before a sleep, from VELTRA_TEST_GATE_PAUSE_US (none when unset). A
/// reader that leaves between the looks must be seen by one or the other;
/// the pause makes that moment long enough for a stress to reach it.
void pause_between_looks() noexcept {
    static const long pause = [] {
        const char *text = std::getenv("VELTRA_TEST_GATE_PAUSE_US");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    // A busy wait: a stream of signals keeps a sleep from ever ending.
    for (const int64_t end = monotonic_ns() + pause * 1000; pause > 0 && monotonic_ns() < end;) spin_pause();
}

}  // namespace

bool ReaderGate::enter_shut() noexcept {
    int spins = 0;
    uint64_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (writers(s) == 0) {
            if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
            continue;
        }
        if (spins < kSpins) {
            spin_pause();
            ++spins;
            s = state_.load(std::memory_order_relaxed);
            continue;
        }
        // The count of openings comes first: an opening after this look
        // bumps it, and the wait below does not sleep.
        const uint32_t openings = opened_.load(std::memory_order_acquire);
        s = state_.load(std::memory_order_relaxed);
        if (writers(s) == 0) continue;
        if (!(s & kReadersParked)) {
            if (!state_.compare_exchange_weak(s, s | kReadersParked, std::memory_order_relaxed)) continue;
            s |= kReadersParked;
        }
        // As the mutex does: a signal that arrived while the thread spun has
        // its handler run before the sleep, one that arrives ends it.
        if (PyErr_CheckSignals() < 0) return false;
        if (futex_wait(opened_, openings) == EINTR && PyErr_CheckSignals() < 0) return false;
        spins = 0;
        s = state_.load(std::memory_order_relaxed);
    }
}

void ReaderGate::wake_readers() noexcept {
    // A reader that parks from now on sets the mark again itself.
    if (state_.fetch_and(~kReadersParked, std::memory_order_relaxed) & kReadersParked) {
        opened_.fetch_add(1, std::memory_order_release);
        futex_wake(opened_, INT_MAX);
    }
}

void ReaderGate::wake_writer() noexcept {
    // Only the last reader out gets here, while an operation that runs alone
    // is announced, so no reader enters after it.
    state_.fetch_and(~kWriterParked, std::memory_order_relaxed);
    left_.fetch_add(1, std::memory_order_release);
    futex_wake(left_, 1);
}

void ReaderGate::drain() noexcept {
    int spins = 0;
    while (readers(state_.load(std::memory_order_acquire)) > 0) {
        if (spins < kSpins) {
            spin_pause();
            ++spins;
            continue;
        }
        // Every pass that may sleep looks at the count of departures first
        // and at the state after it: a last reader that leaves after the
        // first look bumps the count, and the wait below does not sleep; one
        // that left before it shows in the second. A state seen before the
        // count (before a sleep that a signal or a late wake cut short, say)
        // may hold kWriterParked that a last reader has cleared since, its
        // bump counted already: the holder would sleep for ever.
        const uint32_t departures = left_.load(std::memory_order_acquire);
        pause_between_looks();
        uint64_t s = state_.load(std::memory_order_acquire);
        if (readers(s) == 0) return;
        if (!(s & kWriterParked) && !state_.compare_exchange_weak(s, s | kWriterParked, std::memory_order_acquire,
                                                                   std::memory_order_acquire))
            continue;
        futex_wait(left_, departures);  // a signal only ends the sleep early; it is handled later
    }
}

bool ReaderGate::take_over() noexcept {
    uint64_t s = state_.load(std::memory_order_relaxed);
    while (readers(s) == 1)
        if (state_.compare_exchange_weak(s, s - kReader + kWriter, std::memory_order_acq_rel,
                                         std::memory_order_relaxed))
            return true;
    return false;
}

}  // namespace veltra::regbank
