// cpp/modules/regbank/reader_gate.cpp: waiting at the gate of a registry's reads.
#include "reader_gate.hpp"


namespace veltra::regbank {

namespace {

/// Rounds of spinning at a shut gate before a reader gives up and queues
/// for the mutex, and of the holder waiting for readers to leave before it
/// sleeps: about 10 microseconds, as long as two writes that run no Python
/// code hold the registry one after the other.
constexpr int kSpins = 600;

}  // namespace

bool ReaderGate::enter_shut() noexcept {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (int spins = 0; spins < kSpins;) {
        if (writers(s) == 0) {
            if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
            continue;
        }
        spin_pause();
        ++spins;
        s = state_.load(std::memory_order_relaxed);
    }
    return false;
}

void ReaderGate::wake_writer() noexcept {
    // Only the last reader out gets here, while an operation that runs alone
    // is announced, so no reader enters after it.
    state_.fetch_and(~kWriterParked, std::memory_order_relaxed);
    left_.fetch_add(1, std::memory_order_release);
    futex_wake(left_, 1);
}

void ReaderGate::drain() noexcept {
    uint32_t s = state_.load(std::memory_order_acquire);
    int spins = 0;
    while (readers(s) > 0) {
        if (spins < kSpins) {
            spin_pause();
            ++spins;
            s = state_.load(std::memory_order_acquire);
            continue;
        }
        // The count of departures comes first: a last reader that leaves
        // after this look bumps it, and the wait below does not sleep.
        const uint32_t departures = left_.load(std::memory_order_acquire);
        if (!(s & kWriterParked)) {
            if (!state_.compare_exchange_weak(s, s | kWriterParked, std::memory_order_acquire,
                                              std::memory_order_acquire))
                continue;
            s |= kWriterParked;
        }
        futex_wait(left_, departures);  // a signal only ends the sleep early; it is handled later
        s = state_.load(std::memory_order_acquire);
    }
}

bool ReaderGate::take_over() noexcept {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while (readers(s) == 1)
        if (state_.compare_exchange_weak(s, s - kReader + kWriter, std::memory_order_acq_rel,
                                         std::memory_order_relaxed))
            return true;
    return false;
}

}  // namespace veltra::regbank
