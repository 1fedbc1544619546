/*
 * Counts failed logins in two tables, by name and by address, and turns the counts into waits or
 * refusals. A try asks for its turn first and reports its outcome afterwards, which sets what
 * later tries meet. One mutex covers both tables, and callers pass in the clock.
 */
#include "base/login_guard.h"

#include <algorithm>

namespace quirnd {

LoginGuard::Entry* LoginGuard::live(Table& t, const std::string& key, int64_t now) {
    if (key.empty()) return nullptr;
    const auto it = t.find(key);
    if (it == t.end()) return nullptr;
    if (now - it->second.lastFailure > limits_.windowMs) {
        t.erase(it);
        return nullptr;
    }
    return &it->second;
}

int64_t LoginGuard::waitFor(const Entry& e) const {
    // With the default limits, 5 failures give 250 ms, 6 give 500, 7 give 1000, and from 8 on it
    // stays at 2000.
    const int beyond = e.failures - limits_.freeFailures;
    if (beyond < 0) return 0;
    // Doubling from the first wait; the shift stays far below the bits of the number.
    return std::min(limits_.mostWaitMs, limits_.firstWaitMs << std::min(beyond, 20));
}

LoginGuard::Turn LoginGuard::admit(const std::string& name, const std::string& address,
                                   int64_t nowMs) {
    std::lock_guard g(mu_);
    Entry* waiting[2] = {live(names_, name, nowMs), live(addresses_, address, nowMs)};
    Turn turn;
    for (Entry* e : waiting) {
        if (e == nullptr) continue;
        const int64_t wait = waitFor(*e);
        if (wait == 0) continue;
        // A try queues behind the last one let in: at 1000 with notBefore 1400 and a wait of 250
        // it waits 650. The longer of the two waits counts.
        turn.waitMs = std::max(turn.waitMs, std::max(nowMs, e->notBefore) + wait - nowMs);
    }
    if (turn.waitMs > limits_.mostWaitMs) {
        turn.refused = true;
        turn.waitMs = 0;
        return turn;
    }
    // Refused tries have returned by now, so they do not push the queue further back.
    if (turn.waitMs > 0)
        for (Entry* e : waiting)
            if (e != nullptr && waitFor(*e) > 0) e->notBefore = nowMs + turn.waitMs;
    return turn;
}

void LoginGuard::count(Table& t, const std::string& key, int64_t now) {
    if (key.empty()) return;
    // A key already in the table needs no room, so it evicts nothing.
    if (t.size() >= limits_.mostEntries && t.find(key) == t.end()) {
        // Full: the forgotten ones go first, then the one whose last failure is the oldest.
        std::erase_if(
            t, [&](const auto& kv) { return now - kv.second.lastFailure > limits_.windowMs; });
        if (t.size() >= limits_.mostEntries) {
            const auto oldest =
                std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) {
                    return a.second.lastFailure < b.second.lastFailure;
                });
            t.erase(oldest);
        }
    }
    // An expired entry is dropped here, so its count starts again from 1.
    Entry* e = live(t, key, now);
    if (e == nullptr) e = &t[key];
    ++e->failures;
    e->lastFailure = now;
}

void LoginGuard::failed(const std::string& name, const std::string& address, int64_t nowMs) {
    std::lock_guard g(mu_);
    count(names_, name, nowMs);
    count(addresses_, address, nowMs);
}

void LoginGuard::succeeded(const std::string& name) {
    std::lock_guard g(mu_);
    names_.erase(name);
}

}  // namespace quirnd
