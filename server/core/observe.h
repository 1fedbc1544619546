// What the server tells about its own work: the request log (--log-requests), the log of slow
// statements (--slow-statement MS) and the statistics behind the "stats" command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/service.h"
#include "net/page_io.h"

namespace quirnd {

struct ObserveOptions {
    bool logRequests = false;
    int64_t slowStatementMs = -1;  // below 0: no log of slow statements
};

// What the service knows of itself when the statistics are asked for.
struct ServiceFacts {
    int sessions = 0;
    int recordSets = 0;
    uint64_t recordSetBytes = 0;
    uint64_t databaseBytes = 0;
    uint64_t commits = 0, syncs = 0;  // the requests' commits and the disk syncs they shared
};

class Observer {
  public:
    void configure(const ObserveOptions& options);
    void connectionOpened();
    void connectionClosed();
    // One request answered after `micros`.
    void request(const RequestMessage& req, const Reply& reply, uint64_t micros);
    // The text of the "stats" command.
    std::string statsText(const ServiceFacts& facts);

    // A request and its answer timed from the moment it was read.
    class Timer {
      public:
        Timer() : start_(std::chrono::steady_clock::now()) {}
        uint64_t micros() const {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - start_)
                                             .count());
        }

      private:
        std::chrono::steady_clock::time_point start_;
    };
};

// The one observer of the process.
Observer& observer();

// The text of a request's statement for the slow log, or empty when it has none (or must
// not be shown: logins and new accounts carry passwords).
std::string statementOf(const RequestMessage& req);

}  // namespace quirnd
