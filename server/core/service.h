// What the server does with a request: sessions, accounts, tables, SQL and record sets.
// Requests of different sessions run at the same time, each on a database connection of the
// pool; the requests of one session run one after another (under the session's lock). The
// session table and the accounts' login connection have short locks of their own, so the
// liveness probe and a login never wait for a running statement.
#pragma once

#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/memory_budget.h"

#include "base/ansi_text.h"
#include "base/field_value.h"
#include "base/login_guard.h"
#include "base/names.h"
#include "net/page_io.h"
#include "proto/bytes.h"
#include "sql/db.h"

namespace quirnd {

class Terms;
using quirn::wire::Reader;
using quirn::wire::Writer;

struct ServiceLimits {
    uint64_t maxReplyBytes = 64u << 20;
    uint64_t maxResultBytes = 256u << 20;   // values one record set may hold
    uint64_t maxSessionBytes = 512u << 20;  // values all record sets of one session may hold
    uint64_t maxResultRows = 5000000;
    int maxSessions = 4096;
    int maxSessionsPerAccount = 64;  // of one account; administrators are not held to it
    int adminSessions = 4;           // of maxSessions, the slots only administrators may take
    // A session whose client has closed every connection that carried it ends after this
    // grace (a client that comes back after a network blip keeps it); unless keepSessions,
    // which leaves it to the idle sweep as long as no slot is needed.
    int sessionGraceSeconds = 30;
    bool keepSessions = false;
    int maxRecordSets = 1024;        // per session
    int sessionIdleSeconds = 3600;   // a full table of sessions drops those idle this long
    int statementTimeoutMs = 30000;  // the statements of one request; 0: no limit
    int connections = 8;             // database connections of the pool
    // The pool's connections one account's requests may hold at once (0: half of the pool, at
    // least 1); one connection of a pool of two or more is kept for administrators.
    int connectionsPerAccount = 0;
    SqlLimits sql;
};

// The steady clock in milliseconds, as sessions keep their times.
inline int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Reply {
    int32_t result = 0;
    std::vector<uint8_t> data;
    uint32_t session[2] = {0, 0};
};

// A reply that is only a result code.
inline Reply result(int32_t code) {
    Reply r;
    r.result = code;
    return r;
}

// A reply of one word, with a result code beside it.
inline Reply wordReply(int32_t value, int32_t code = 0) {
    Writer w;
    w.i32(value);
    Reply r;
    r.result = code;
    r.data = std::move(w.bytes());
    return r;
}

// A reply of a list whose first two words are its whole length and its count (w began with
// two words for them).
inline Reply listReply(Writer&& w, uint32_t count) {
    w.putU32At(0, static_cast<uint32_t>(w.size()));
    w.putU32At(4, count);
    Reply r;
    r.data = std::move(w.bytes());
    return r;
}

// A reply whose data is one text, converted to the ANSI code page.
inline Reply textReply(const std::string& utf8) {
    Reply r;
    const std::string a = utf8ToAnsi(utf8);
    r.data.assign(a.begin(), a.end());
    return r;
}

// A server-side record set made by a query.
struct RecordSet {
    int32_t id = 0;
    uint32_t check = 0;  // a random word the handle must carry back
    std::string sql;     // UTF-8, for a refresh
    // The SQL came in UTF-8 (else in the ANSI code page); its text goes back in the same.
    bool sqlUtf8 = true;
    std::vector<std::string> names;
    // The declared type of each field's table column as SQLite gives it (empty for a field
    // that is an expression), for clients that type their values by it.
    std::vector<std::string> declared;
    bool locked = false;
    // The bytes it holds, counted in the session's and the server's budgets.
    uint64_t bytes = 0;
    MemoryBudget* budget = nullptr;
    // A set whose every field is a column of one table keeps only the row ids and reads the
    // rows when asked, so that writes through it land on those rows.
    bool writable = false;
    std::string table;
    std::vector<std::string> origins;  // the table columns behind the fields
    std::vector<int64_t> rowids;
    // Any other set holds its values, row after row.
    std::vector<Value> values;
    std::string readSql;   // of a writable set: the statement that reads its fields of one row
    std::string rangeSql;  // and the one that reads them for a range of row ids

    // The sets of all sessions and the bytes they hold, for the statistics.
    static inline std::atomic<int> live{0};
    static inline std::atomic<uint64_t> liveBytes{0};

    RecordSet() { ++live; }
    RecordSet(const RecordSet&) = delete;
    RecordSet& operator=(const RecordSet&) = delete;
    ~RecordSet() {
        if (budget != nullptr) budget->release(bytes);
        liveBytes -= bytes;
        --live;
    }
    // Counts n more bytes held; false (nothing counted) when the server has no room.
    bool hold(uint64_t n) {
        if (budget != nullptr && !budget->reserve(n)) return false;
        bytes += n;
        liveBytes += n;
        return true;
    }

    size_t fields() const { return names.size(); }
    // Whether field c is a column declared as a BLOB: a text written to it stays bytes.
    bool blobColumn(size_t c) const {
        return c < declared.size() && strcasecmp(declared[c].c_str(), "BLOB") == 0;
    }
    size_t count() const {
        return writable ? rowids.size() : values.size() / std::max<size_t>(1, fields());
    }
};

// The connections of one client and the sessions they carried (sessions.cpp).
struct SessionClient;

// A logged-in session. Its requests hold mu while they run; the role and the time of its last
// request are read by other requests (account changes, the idle sweep of a login) too.
struct Session {
    uint32_t id[2] = {0, 0};
    std::string user;  // UTF-8
    std::atomic<int> role{kRoleUser};
    std::atomic<int64_t> lastUsed{0};  // steady clock, milliseconds
    std::atomic<bool> ended{false};
    // Set at login, before the session is entered, and never changed:
    uint32_t number = 0;        // names the session in the list of logged-in users
    std::string peer;           // the address the login came from, "127.0.0.1:50000"
    std::string clientAddress;  // the address the client's login block says it has
    int64_t loginTime = 0;      // seconds since 1970
    std::mutex mu;
    // Guarded by mu:
    std::map<int32_t, std::unique_ptr<RecordSet>> sets;
    uint64_t heldBytes = 0;  // the sum of the sets' bytes
    int32_t nextSetId = 0;
    std::string appendTable;
    int64_t appended = 0;
    std::string lastError;
    std::shared_ptr<const Rights> rights;  // the grants in force for the request running
    // Guarded by the service's table of sessions: the client the session came from (the
    // connections that carried its login and requests, with the other sessions that shared
    // them), and since when none of them is open (steady clock, milliseconds; 0: one is).
    // orphanedIdle: the last one was closed for its idle time, not by the client.
    std::shared_ptr<SessionClient> client;
    int64_t orphanedAt = 0;
    bool orphanedIdle = false;

    // Puts a set in (a new number) or back (its number); returns the number.
    int32_t keep(std::unique_ptr<RecordSet> set);
    void drop(int32_t setId);
};

struct ServiceConfig {
    std::string dataDir;
    std::string adminUser = "admin";
    std::string adminPassword;  // empty: generate one on first start
    bool fullSync = true;
    uint64_t maxMemory = 2048ull << 20;      // bytes the server holds for clients, in total
    bool remoteAnyHost = false;              // remote tables may name hosts of other machines
    uint64_t maxFileAreaBytes = 1ull << 30;  // the files of the file area together (0: no bound)
    ServiceLimits limits;
};

// A table of the catalog: its stored definition and the fields read from it.
struct TableDef {
    int64_t id = 0;
    std::string name;
    std::vector<uint8_t> structure;
    struct Field {
        std::string name;
        int type = 0;
        uint32_t length = 0;
        uint32_t indexType = 0;  // value1: the index type the field asks for (0: none)
    };
    std::vector<Field> fields;
};

struct ServiceFacts;

class Service;

// One request as its handler sees it: the service it runs in, the session that sent it and the
// message. Handlers are free functions of their family taking one of these.
struct Request {
    Service& service;
    Session& session;
    const RequestMessage& msg;
};

class Service {
  public:
    Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Opens the database and creates the administrator on first start. A generated
    // password is written to *generatedPassword. Returns false with a message.
    bool open(const ServiceConfig& config, std::string& error, std::string* generatedPassword);
    void close();

    // Runs one request. stopping ends running statements; clientFd is the socket it came
    // from (a client that hangs up ends its statement).
    Reply handle(const RequestMessage& req, const std::atomic<bool>* stopping = nullptr,
                 int clientFd = -1);
    // The connection of the socket has ended (idle: closed for its idle time), before its
    // descriptor can be used again: the sessions whose client has no other connection open
    // are left without one.
    void connectionClosed(int clientFd, bool idle);

    // Whether a session the server issued is live (a request of it authenticates the
    // connection that carries it).
    bool knowsSession(const uint32_t id[2]);

    // The server-wide budget of held bytes (record sets, requests and replies).
    MemoryBudget& budget() { return budget_; }

    using TableDef = quirnd::TableDef;

    // A handler of one kind of request; handlerFor() finds it from the command table's row.
    using Handler = Reply (*)(Request& r);
    static Handler handlerFor(uint16_t main, uint16_t sub);

    // What the families use of the service:
    // The database connection of the request running on this thread, taken from the pool
    // on first use and given back when the request ends.
    Database& db();
    // Ends every session of the account (it was deleted or disabled).
    void endSessionsOf(const std::string& user);
    // An account was changed (17:5): a disabled one loses its sessions at once, the others run
    // their next requests with the role given.
    void accountChanged(const std::string& user, int role, bool disabled);
    // Prepares the one client statement of a request as the session's principal; kOk or
    // the code of the refusal (with the session's last error set).
    int32_t prepareClient(Session& s, const std::string& sql, Principal& p, Stmt& out);
    // Tells the session what stopped its statement, and the code to answer.
    int32_t stopped(Session& s, int32_t otherwise);

    // Ends a session at its logout.
    void endSession(Session& s);
    // The sessions logged in, and how many (a snapshot: they may end at any time).
    std::vector<std::shared_ptr<Session>> sessionList();
    int sessionCount();
    // Ends the session of the number given (its running statement stops, its next request gets
    // -3208); false when there is none. The account it was of goes to user.
    bool endSessionNumbered(uint32_t number, std::string& user);
    // The turn of the writers, which a restore of the whole database takes for its copy.
    WriterTurn& writerTurn() { return writeLock_; }
    // The bounds of the request running on this thread (null outside a request); reading them
    // takes no connection.
    RunControl* runControl();

    // What the families keep in the service, and the helpers they share (their handlers are
    // free functions, commands/handlers.h).

    // accounts
    bool createAccount(const std::string& name, const std::string& password, int role,
                       std::string& error);

    // catalog
    int32_t createTableFrom(Reader block);
    bool buildFullText(const std::string& table, const std::vector<std::string>& columns,
                       bool words = false);
    // The pieces of making a table, shared by its creation and its changes: the name and fields
    // of a wire-form definition; the column list of the fields (kOk or the code of a bad
    // field); the AUTO triggers and the full-text index of a table made from them (built over
    // the records it has, when hasRecords; none for a remote table, not local).
    static int32_t readDefinition(Reader block, std::string& name,
                                  std::vector<TableDef::Field>& fields);
    static int32_t columnsFor(const std::vector<TableDef::Field>& fields, std::string& columns,
                              std::vector<std::string>& textColumns);
    bool finishTable(const std::string& table, const std::vector<TableDef::Field>& fields,
                     bool hasRecords, bool local = true);

    // SQL and record sets
    ServiceFacts facts();  // what the statistics tell of the service

    // family: access rights and views
    // Takes the session's rights anew when grants, memberships, its role or the tables
    // changed since its last request, and closes the record sets they no longer allow.
    void refreshRights(Session& s);
    // Counts a change of grants or memberships: sessions take their rights anew.
    void rightsChanged() { ++rightsGeneration_; }
    // kOk when the account may log in from the socket's peer address, else the code.
    int32_t checkAddress(Database& d, const std::string& user, int clientFd);
    Rights loadRights(Database& d, int kind, const std::string& name, int role);
    // The views of the database that cannot be read now (one whose table or view is gone,
    // left so by an older version), each with the statement that made it.
    static std::vector<std::pair<std::string, std::string>> danglingViews(Database& d);

    // family: table changes, moves, imports and union tables
    // Where a field of a rebuilt table takes its values from: a field of the old table (its
    // position), or none (-1: the field starts empty).
    using FieldSources = std::vector<int>;
    // Makes the table anew with the given definition (wire form) and fields, the records
    // keeping their row ids and taking their values from the old fields named in from, and
    // builds its index again, in the caller's transaction; records counts them. kOk or a code
    // (last error set).
    int32_t rebuildTable(Session& s, const TableDef& old, const std::vector<uint8_t>& structure,
                         const std::vector<TableDef::Field>& fields, const FieldSources& from,
                         int64_t& records);
    // The union table that has the table among its members (empty: none), and the members of
    // a union table (none: it is not one).
    std::string unionHolding(const std::string& table);
    std::vector<std::string> unionMembers(const std::string& name);
    // For a drop or rename of a union table or of a member of one: what to answer (a member
    // cannot go or change its name while a union reads it; a union table is dropped here);
    // kNotUnion when the table is neither.
    static constexpr int32_t kNotUnion = 1;
    int32_t unionGuard(Session& s, const TableDef& def, bool drop);
    // Counts a schema change when it goes, committed or not (a rollback of a schema change
    // disconnects the full-text tables too). Made after the transaction, it goes first, while
    // the transaction still holds the writers' turn.
    struct SchemaTouch {
        Service* service;
        ~SchemaTouch() { service->schemaChanged(); }
    };

    // family: server information and control, indexing, maintenance and backup
    bool paused() const { return paused_.load(); }

    // family: XML output, relevance and marking, paging and field maps
    // 106:0, 103:0; 16:136 and 34953:0, 16386:0, 16387:0, 92:0, 87:0; 96:s, 108:s and 109:s,
    // 105:0, 95:0, 107:0, 34955:0 and 34956:0; 67:1, 91:0; 16395:0 and 16396:0.

    // family: server files, configuration files and server logs

    // family: scheduled events, the cluster and storage
    // What the cluster log records of this node.
    enum class ClusterEvent {
        kStart = 1,
        kLogin,
        kTableCreated,
        kTableDropped,
        kBackup,
        kWhiteList
    };
    // Notes an event in the cluster log. It costs no write: the scheduler's thread writes the
    // notes soon after, and every read of the log writes those still waiting first. A dropped
    // table also leaves the white list then.
    void clusterEvent(ClusterEvent kind, const std::string& account, const std::string& subject);

    // family: word segmentation and dictionaries
    // Whether a table's full-text index holds words (a text field asks for an index type of
    // words in its value1) or single characters (the default); kCreateFailed when its fields
    // ask for both.
    static int32_t indexForm(const std::vector<TableDef::Field>& fields, bool& words);
    // The orders of the sort dictionaries, which the connections' collations read.
    class SortOrders;
    // The terms of the keyword dictionaries that segmentation joins, kept between requests.
    class TermCache;

    // family: remote hosts and tables
    // Whether a table of SQLite is a remote table (its records are read, never kept, here).
    bool isRemoteTable(const char* name);

    // How a family opens what it keeps when the service opens, and closes it (null: nothing);
    // the table of families (core/routes.cpp) lists them in the order they open.
    using FamilyOpener = bool (Service::*)(std::string& error);
    using FamilyCloser = void (Service::*)();
    static std::span<const struct FamilyRow> families();

    // Runs one client statement under the session's rights. A statement with result
    // columns makes a record set (not yet entered in the session).
    struct Outcome {
        int32_t result = 0;
        std::unique_ptr<RecordSet> set;
        int64_t changes = 0;
        bool again = false;  // SQLite prepared it again while it ran: nothing of it is kept
        // A query run with room for its records in the reply (firstRecordsReply): all its
        // records, as the lines of a bulk read with names and declared types, when they fit;
        // set then holds only the names and types.
        bool whole = false;
        std::string page;
        size_t pageRecords = 0;
    };
    // room > 0: a query first tries to answer all its records within room bytes of reply
    // (in UTF-8 or, with utf8 false, the ANSI code page), and keeps no set when they fit.
    Outcome runStatement(Session& s, const std::string& sql, size_t room = 0, bool utf8 = true);
    Outcome runStatementOnce(Session& s, const std::string& sql, size_t room, bool utf8);
    // The reply of a statement whose caller has room for its first records (96, 108, 109 and
    // 90 with a room in the sub-command): the handle, then the records that fit as a bulk read
    // with names and declared types gives them; a set whose records are all there is not kept.
    Reply firstRecordsReply(Session& s, Outcome o, size_t room, bool utf8);
    // The room a sub-command gives the reply for its first records (0: none asked for).
    static size_t replyRoom(uint16_t sub, uint64_t maxReplyBytes);
    // Prepares a statement the server built for a command (names quoted, values bound) as the
    // session's own client statement, so that the checks of the account's SQL decide; kOk with
    // the statement (no principal set any more), or the code of the refusal (last error set).
    int32_t prepareAsAccount(Session& s, const std::string& sql, Stmt& out);
    // Steps a statement to its end, keeping its rows in a computed set within the bounds.
    // kOk, a negative code (last error set), or the SQLite code it failed with.
    int32_t collect(Session& s, RecordSet& set, sqlite3_stmt* st);
    bool storedTable(const char* name);
    // True (the session's last error set) when SQLite prepared the client's statement again
    // while it ran.
    bool reprepared(Session& s, sqlite3_stmt* st);
    int32_t insertRecords(Session& s, const std::string& table, std::string_view ansiText,
                          bool utf8 = false);
    RecordSet* findSet(Session& s, Reader key);
    // Reads record i of a set into values; false when the record is gone.
    bool readRecord(RecordSet& set, size_t i, std::vector<Value>& values);
    // Reads up to n records from the first into rows (a record gone reads as all null);
    // returns how many.
    size_t readRecords(RecordSet& set, size_t first, size_t n,
                       std::vector<std::vector<Value>>& rows);
    // Appends records from the first to out (record text, or the binary form), as many whole
    // ones as keep out within limit bytes, each converted to ANSI unless utf8; returns how
    // many. When not even the first fits, need is the size out would have needed.
    size_t appendRecords(RecordSet& set, size_t first, const std::vector<size_t>& pick, bool binary,
                         bool utf8, uint64_t limit, std::vector<uint8_t>& out, size_t& need);
    int32_t enter(Session& s, std::unique_ptr<RecordSet> set);
    static void putHandle(Writer& w, const RecordSet& set);

    bool loadTable(const std::string& name, TableDef& def);
    // Counts a schema change of the server: connections connect the full-text tables again.
    void schemaChanged() { ++ftsGeneration_; }

    // state of the family: rights
    std::atomic<uint64_t> rightsGeneration_{1};

    // state of the family: control
    // Seeds the settings this family keeps in quirn_settings; false with a message.
    bool openControl(std::string& error);
    // The other families' openings: the server's tables of grants and views, of union tables
    // and of field maps.
    bool openRights(std::string& error);
    bool openTables(std::string& error);
    bool openOutput(std::string& error);
    std::string setting(const std::string& key);
    bool storeSetting(const std::string& key, const void* p, size_t n);
    // Index work on one table: what is 0 rebuild, 1 optimise, 2 check (which counts the
    // problems it finds into answer).
    int32_t indexWork(Session& s, const std::string& table, int what, int32_t& answer);
    // The path of a file named by a request (a plain file name) in one of the server's
    // folders; kOk or the code of a name that is refused.
    static int32_t placeIn(const std::string& folder, const std::string& name, std::string& path);
    int32_t backupPath(const std::string& name, std::string& path) {
        return placeIn(backupDir_, name, path);
    }
    // Copies the whole database into the backup called name (a plain file name in the backup
    // folder) and logs it; a table named in countTable has its records counted in the copy's
    // snapshot.
    int32_t onlineBackup(Session& s, const std::string& name, const std::string& countTable = {},
                         int32_t* counted = nullptr);
    std::string backupDir_;
    std::atomic<bool> paused_{false};
    std::atomic<uint32_t> sessionNumbers_{0};
    int64_t upSinceMs_ = 0;  // when the service opened, steady clock, milliseconds

    // state of the family: output
    // Enters a set made by a request and builds the reply of 32:0 for it (the handle, the
    // result its record count), or the reply of a statement without records.
    Reply setReply(Session& s, Outcome o);
    // The words of a table's full-text index that come most often in the records a query
    // finds, best first, at most limit of them; their number, or a negative code.
    int32_t relatedTo(Session& s, const std::string& table, const std::string& query, size_t limit,
                      std::vector<std::string>& words);
    // kOk when a client's statement is a query that the session may run (it changes nothing),
    // else the code of the refusal; nothing runs.
    int32_t onlyQuery(Session& s, const std::string& sql);
    // Connects the connection's own marking table (a temporary full-text table of one text).
    bool markingTable();

    // state of the family: files
    // The area's folder and its bound; made by openFiles.
    std::shared_ptr<class FileArea> fileArea_;
    bool openFiles(std::string& error);
    void closeFiles();
    std::mutex iniMu_;  // edits of configuration files, one at a time

    // state of the family: events
    bool openEvents(std::string& error);
    void closeEvents();
    void runScheduler();
    void wakeScheduler();
    // Runs an event's request as a session of its account; the result, and the session's last
    // error in lastError.
    int32_t runEventAs(const std::string& owner, int role, uint32_t word,
                       const std::vector<uint8_t>& body, std::string& lastError);
    // The threads that run due events, each with a connection of its own to note the runs.
    class EventWorkers;
    std::shared_ptr<EventWorkers> eventWorkers_;
    struct DueEvent {
        int64_t id = 0, every = 0, due = 0;
        uint32_t word = 0;
        std::string owner;
        std::vector<uint8_t> body;
    };
    // Gives the due events to the free workers, one event of an account at a time.
    void handOutDueEvents();
    // Runs one event on a worker, and notes its run with the worker's connection; false when
    // the run could not be noted.
    bool runDueEvent(const DueEvent& e, Database& d);
    void runEventWorker(size_t i);
    // Writes the cluster log's waiting notes on the connection given.
    void flushClusterLog(Database& d);
    struct ClusterNote {
        int64_t at = 0;  // seconds since 1970 (UTC)
        ClusterEvent kind = ClusterEvent::kStart;
        std::string account, subject;
    };
    Database eventsDb_;  // the scheduler's own connection
    std::thread scheduler_;
    std::mutex schedulerMu_;
    std::condition_variable schedulerWake_;
    std::atomic<bool> schedulerStop_{false};
    bool schedulerWoken_ = false;  // guarded by schedulerMu_
    std::mutex clusterMu_;
    std::vector<ClusterNote> clusterNotes_;  // guarded by clusterMu_
    std::mutex clusterFlushMu_;              // held while notes are written
    int64_t startedAt_ = 0;                  // seconds since 1970 (UTC)

    // state of the family: words
    std::shared_ptr<SortOrders> sortOrders_;
    std::shared_ptr<TermCache> termCache_;
    std::atomic<uint64_t> itemsGeneration_{0};  // counts the changes of keyword items
    bool openDictionaries(std::string& error);
    // The terms of a keyword dictionary (0: of all of them) as of now; null with the code to
    // answer (the session's last error set) when they cannot be had.
    std::shared_ptr<const Terms> keywordTerms(Session& s, int64_t dict, int32_t& code);

    // state of the family: remote
    bool openRemote(std::string& error);
    void closeRemote();
    std::shared_ptr<class RemoteTables> remote_;

    ServiceConfig config_;
    std::string path_;
    MemoryBudget budget_;
    std::atomic<uint64_t> ftsGeneration_{0};

  private:
    Reply login(const RequestMessage& req, int clientFd, const std::atomic<bool>* stopping);
    // The session of a request, which the connection it came on carries from now on; null
    // when there is none (also when its client has been gone past the grace).
    std::shared_ptr<Session> findSession(const uint32_t id[2], int clientFd);
    Reply dispatch(Session& s, const RequestMessage& req);

    // The session table's upkeep (sessions.cpp), under sessionsMu_. The connection carries
    // the session: it joins the session's client, or the two clients become one.
    void carries(const std::shared_ptr<Session>& s, int clientFd);
    // Ends the sessions whose client has been gone past the grace (at most every quarter
    // second); how many.
    int endOrphans(int64_t now);
    // Makes room for a login of the account, ending sessions whose client has gone (the
    // longest gone first) and then those idle past --session-timeout; false when there is no
    // room: the account has its most sessions (accountFull), or the table has no slot left
    // that the login may take.
    bool makeRoom(const std::string& user, bool admin, int64_t now, bool& accountFull);
    void endLocked(std::map<uint64_t, std::shared_ptr<Session>>::iterator it);

    // The connections of the pool one account may hold at once.
    int accountShare() const;

    // The pool of connections for requests.
    std::mutex poolMu_;
    std::condition_variable poolFree_;
    std::vector<std::unique_ptr<Database>> pool_;
    std::vector<Database*> idle_;
    std::map<std::string, int> leased_;  // connections held, by account (guarded by poolMu_)
    WriterTurn writeLock_;
    std::unique_ptr<GroupSync> groupSync_;  // null without full syncs
    friend class Lease;

    // The connection and thread that checkpoint the log, merge the full-text indexes that
    // changed much (kChurnBeforeMerge rows since their last merge) and give memory back after
    // kIdleBeforeRelease milliseconds without a request.
    static constexpr uint64_t kChurnBeforeMerge = 4096;
    static constexpr int64_t kIdleBeforeRelease = 5000;
    void mergeChurnedIndexes();
    void releaseIdleMemory();
    std::atomic<int64_t> lastRequestMs_{0};
    int64_t releasedAfter_ = 0;  // the last request before memory was given back
    Database checkpoints_;
    std::thread checkpointer_;
    std::mutex checkpointMu_;
    std::condition_variable checkpointWake_;
    bool checkpointStop_ = false;

    // The connection that logins read accounts with.
    std::mutex accountsMu_;
    Database accounts_;

    std::mutex sessionsMu_;
    std::map<uint64_t, std::shared_ptr<Session>> sessions_;
    // Guarded by sessionsMu_: the client of each open connection that carried a session, and
    // when orphaned sessions were last looked for.
    std::map<int, std::shared_ptr<SessionClient>> clients_;
    int64_t nextOrphanSweep_ = 0;
    // Counts changes of accounts that end sessions or change their role (changed under
    // sessionsMu_): a login that read the account before one enters no stale session.
    std::atomic<uint64_t> accountChanges_{0};
    // Logins: failed ones slow down the next ones; an unknown account's password is checked
    // against a hash made at start, so it takes as long as a wrong one.
    LoginGuard loginGuard_;
    std::string dummyHash_;
};

}  // namespace quirnd
