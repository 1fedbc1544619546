// Tables whose records another quirnd holds. A remote table is a table of the catalog (its
// definition is the far side's, under a name of this server) and a virtual table of SQLite whose
// rows are read from the far side through the client library, with the account it was connected
// with: what that account may read on the far side bounds what is read here. The far side's
// password is kept enciphered with a key of the data directory, never in the database itself.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/field_value.h"
#include "base/memory_budget.h"
#include "sql/db.h"

namespace quirnd {

// Where a remote table's records are and how the server logs in there.
struct RemoteDefinition {
    int64_t id = 0;    // the table's handle (its row of the catalog)
    std::string name;  // the table's name here (UTF-8)
    std::string host;  // a loopback IPv4 address or "localhost"
    uint16_t port = 0;
    std::string farTable;
    std::string account;
    std::string password;  // in memory only; the database holds it enciphered
    int timeoutSeconds = 30;
    std::vector<std::string> columns;  // the far table's fields, in their order
    std::vector<int> types;            // and their type numbers
};

// The logged-in connection to a far side that reads of one remote table share.
struct RemoteLink {
    uint32_t handle = 0;
    RemoteLink() = default;
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;
    ~RemoteLink();
};

// What the far side said when a read failed: its code and the text to show.
struct RemoteFailure {
    int32_t code = 0;
    std::string text;
};

class RemoteTables;

// What the table module of one connection knows: the tables, and the connection (for the time
// its request has left).
struct RemoteAttached {
    RemoteTables* tables;
    Database* db;
};

// The remote tables of a server, shared by the connections of its pool.
class RemoteTables {
  public:
    // keyPath: the file of the key of the stored passwords; maxReply: the most bytes one read
    // of a far side may bring; budget counts what the reads hold.
    RemoteTables(std::string keyPath, size_t maxReply, MemoryBudget* budget)
        : keyPath_(std::move(keyPath)), maxReply_(maxReply), budget_(budget) {}
    ~RemoteTables();
    RemoteTables(const RemoteTables&) = delete;
    RemoteTables& operator=(const RemoteTables&) = delete;

    // Reads the key (making it on the first start) and the definitions; false with a message.
    bool load(Database& db, std::string& error);
    // Makes the table module known to a connection of the pool.
    bool attach(Database& db);

    std::shared_ptr<const RemoteDefinition> find(int64_t id) const;
    bool isRemote(const std::string& name) const;
    void put(std::shared_ptr<const RemoteDefinition> def);
    void forget(int64_t id);
    void renamed(int64_t id, const std::string& name);
    // Logs out of every far side.
    void closeLinks();

    // The password in its stored form and back; false when the key does not open it.
    bool seal(const std::string& password, std::vector<uint8_t>& out) const;
    bool open(const std::vector<uint8_t>& sealed, std::string& password) const;

    // Reads every record of the table from its far side within the seconds given; what rows
    // holds is counted in held (kServerBusy when the budget has no room for the reply or the
    // records).
    bool read(const RemoteDefinition& def, int seconds, std::vector<std::vector<Value>>& rows,
              HeldBytes& held, RemoteFailure& why);

  private:
    std::shared_ptr<RemoteLink> link(int64_t id);
    void dropLink(int64_t id, const std::shared_ptr<RemoteLink>& link);

    std::string keyPath_;
    size_t maxReply_;
    MemoryBudget* budget_;
    std::vector<uint8_t> key_;
    mutable std::mutex mu_;
    std::map<int64_t, std::shared_ptr<const RemoteDefinition>> defs_;
    std::map<int64_t, std::shared_ptr<RemoteLink>> links_;
    std::vector<std::unique_ptr<RemoteAttached>> attached_;
};

}  // namespace quirnd
