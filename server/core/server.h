// The network side: the listening socket, one thread per connection, and the order of a
// clean stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/service.h"
#include "net/page_io.h"

namespace quirnd {

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 4409;
    int maxConnections = 256;
    int loginTimeoutMs = 10000;  // a connection that carried no login by then is closed (0: never)
    PageLimits page;
};

class Server {
  public:
    Server(const ServerOptions& options, Service& service) : options_(options), service_(service) {}
    ~Server();

    // Binds and listens on the address, or on every address of a host name (all on one port);
    // false with a message. The port actually bound is port(), the addresses addresses().
    bool listen(std::string& error);
    uint16_t port() const { return port_; }
    // The addresses listened on, as the listening line writes them ("127.0.0.1", "[::1]").
    const std::vector<std::string>& addresses() const { return addresses_; }

    // Serves until stop() is called; then waits for every connection to finish.
    void run();
    // Safe to call from any thread (not from a signal handler).
    void stop();

  private:
    void closeListeners();
    // Takes a new connection: its own thread, or closed when too many are served.
    void accepted(int fd);
    void serve(int fd);
    // How the connection ended: kTimedOut when it was idle too long.
    ReadStatus serveConnection(int fd);

    ServerOptions options_;
    Service& service_;
    std::vector<int> listenFds_;
    std::vector<std::string> addresses_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::set<int> open_;  // descriptors of the connections being served
    int threads_ = 0;     // connection threads still running
    std::condition_variable idle_;
};

}  // namespace quirnd
