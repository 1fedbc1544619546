// Failed logins slow down the next tries, per account name and per client address, so that
// passwords cannot be guessed at the speed of the hash.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quirnd {

class LoginGuard {
  public:
    struct Limits {
        int freeFailures = 5;  // failures of a name or an address before tries wait
        int64_t windowMs =
            60000;  // a name or address is forgotten this long after its last failure
        int64_t firstWaitMs = 250;   // the wait after the free failures, doubled by each more
        int64_t mostWaitMs = 2000;   // and never longer; a try that would wait longer is refused
        size_t mostEntries = 16384;  // names, and addresses, remembered at once
    };
    LoginGuard() = default;
    explicit LoginGuard(const Limits& limits) : limits_(limits) {}

    // What a try must do before its password is checked: wait waitMs (0: none), or be
    // refused at once. Tries of one name or address that wait are spaced by the wait, so tries
    // sent side by side queue up behind each other rather than run at once.
    struct Turn {
        bool refused = false;
        int64_t waitMs = 0;
    };
    Turn admit(const std::string& name, const std::string& address, int64_t nowMs);
    void failed(const std::string& name, const std::string& address, int64_t nowMs);
    // A right password: the name's failures are forgotten (the address's are not, or one
    // account of one's own would wipe the count of every guess from there).
    void succeeded(const std::string& name);

  private:
    struct Entry {
        int failures = 0;
        int64_t lastFailure = 0;
        int64_t notBefore = 0;  // when the next waiting try of it may go
    };
    using Table = std::unordered_map<std::string, Entry>;
    // The entry of a key that failed within the window; null otherwise (an old one is dropped).
    Entry* live(Table& t, const std::string& key, int64_t now);
    int64_t waitFor(const Entry& e) const;
    void count(Table& t, const std::string& key, int64_t now);

    Limits limits_;
    std::mutex mu_;  // held for a few lookups, never while a try waits
    Table names_, addresses_;
};

}  // namespace quirnd
