// The external search platform: another quirnd, reached through the client library with the
// account that 16:132 names (as remote tables reach their far side). Its catalog answers the
// table count, names, field and column records (16:133 to 16:135, 16:139); 69:0 attaches one of
// its tables here as a read-only remote table.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/names.h"
#include "base/server_log.h"
#include "commands/handlers.h"
#include "commands/platform.h"
#include "commands/remote.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "quirn/tov.h"
#include "quirn/utf.h"
#include "wire/table_record.h"

namespace quirnd {

using namespace quirn;

namespace {

using namespace table_record;

// Where the platform is and how the server logs in there, in quirn_control_settings; the
// password only enciphered, with the key of the remote tables.
constexpr const char* kHostKey = "platform.host";
constexpr const char* kPortKey = "platform.port";
constexpr const char* kAccountKey = "platform.account";
constexpr const char* kSecretKey = "platform.secret";

// The platform requests: a 64-byte zero head, then each command's own values.
constexpr size_t kHead = 64;
constexpr size_t kConnectSize = 260;
constexpr size_t kCountSize = 68;
constexpr size_t kNameRequest = 72;
constexpr size_t kFieldsSize = 324;
constexpr size_t kMaxSeconds = 90;
constexpr size_t kMaxPassword = 31;  // what the login record carries
constexpr size_t kEntrySize = 72;    // a field entry of 16:135: two words and a 64-byte name
constexpr int kTypeRows = 26;        // the rows of the field type table

// The attach block of 69:0: the time limit, then six texts of 256 bytes (the third first).
constexpr size_t kAttachSize = 1538;
constexpr size_t kAttachLocalAt = 258;  // text 1: the table's name here (empty: the platform's)
constexpr size_t kAttachFarAt = 514;    // text 2: the platform's table

struct Platform {
    std::string host;
    uint16_t port = 0;
    std::string account, password;
};

std::u16string wide(const std::string& utf8) {
    std::u16string w(utf8.size() + 1, u'\0');
    const int32_t n = quirn_utf8_to_utf16(utf8.c_str(), w.data(), w.size());
    w.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return w;
}

// A text of a fixed field that ends within it.
bool fieldText(const Reader& b, size_t at, size_t n, std::string& out) {
    return b.fixedText(at, n, out) && out.size() < n;
}

// The seconds the request has left for the platform, at most the commands' own limit.
int secondsLeft(Service& service) {
    int seconds = static_cast<int>(kMaxSeconds);
    if (RunControl* run = service.runControl();
        run != nullptr && run->deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              run->deadline - std::chrono::steady_clock::now())
                              .count();
        seconds = static_cast<int>(std::clamp<int64_t>((left + 999) / 1000, 1, seconds));
    }
    return seconds;
}

// The code of a failure to reach the platform, with the last error set: -3600 when it did not
// answer in time, -3601 when it cannot be reached, the platform's own code otherwise.
int32_t platformFailure(Session& s, const Platform& p, int32_t code, const std::string& doing) {
    const std::string where =
        "the search platform (" + p.host + ":" + std::to_string(p.port) + "), " + doing + ": ";
    if (code == kTimedOut) {
        s.lastError = where + "no answer in time";
        return kServer3600;
    }
    if (code == kNoAnswer || code == kConnectionBroken || code == kPoolExhausted ||
        code == kBadMessage || code == kBadSession) {
        s.lastError = where + "it cannot be reached (" + std::to_string(code) + ")";
        return kServer3601;
    }
    s.lastError = where + "it answered " + std::to_string(code);
    return code;
}

// A logged-in connection to the platform, logged out when it goes.
class Link {
  public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        if (h_ != 0) TOV_CloseConn(h_);
    }
    // Logs in; kOk, or the code of the failure (last error set).
    int32_t open(Session& s, const Platform& p) {
#ifdef QUIRND_NO_REMOTE_LOGINS
        // The fuzzers' build logs in to nothing, so that no input reaches what listens here.
        return platformFailure(s, p, kNoAnswer, "logging in");
#endif
        LoginRecord rec{};
        quirn_utf8_to_utf16(p.account.c_str(), rec.szUser, 64);
        quirn_utf8_to_utf16(p.password.c_str(), rec.szPassword, 64);
        const int32_t r = TOV_OpenConn(wide(p.host).c_str(), p.port, &rec, &h_);
        std::memset(&rec, 0, sizeof rec);
        if (r < 0) {
            if (h_ != 0) TOV_CloseConn(h_);
            h_ = 0;
            return platformFailure(s, p, r, "logging in as " + p.account);
        }
        return kOk;
    }
    uint32_t handle() const {
        return h_;
    }

  private:
    uint32_t h_ = 0;
};

// A dotted IPv4 address, of this machine unless any host is allowed.
bool validHost(const std::string& host, bool anyHost) {
    in_addr a{};
    if (host.empty() || host.size() > 15 || inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    return anyHost || platform::isLoopbackHost(host);
}

// The platform that 16:132 connected; -3601 (last error set) when there is none.
int32_t connected(Service& service, Session& s, Platform& p) {
    p.host = service.setting(kHostKey);
    const std::string port = service.setting(kPortKey);
    p.account = service.setting(kAccountKey);
    const std::string secret = service.setting(kSecretKey);
    if (p.host.empty() || port.empty()) {
        s.lastError = "no search platform is connected (16:132 names one)";
        return kServer3601;
    }
    p.port = static_cast<uint16_t>(std::atoi(port.c_str()));
    if (!service.remote_->open(std::vector<uint8_t>(secret.begin(), secret.end()), p.password)) {
        s.lastError =
            "the search platform's password cannot be read with this data directory's "
            "key: connect it again (16:132)";
        return kServer3601;
    }
    return kOk;
}

// Sends one command to the platform; the reply goes to out (at most cap bytes).
int32_t farCommand(Service& service, Session& s, const Platform& p, const Link& l, uint16_t main,
                   uint16_t sub, const std::string& block, size_t cap, std::vector<uint8_t>& out,
                   const std::string& doing) {
    out.assign(cap, 0);
    int32_t len = static_cast<int32_t>(cap);
    const int32_t r =
        TOV_CommandEx(l.handle(), main, sub, secondsLeft(service), out.data(), &len, block.data(),
                      static_cast<int32_t>(block.size()), 0, nullptr, 0, 0, nullptr, 0);
    if (r < 0) {
        out.clear();
        return platformFailure(s, p, r, doing);
    }
    out.resize(static_cast<size_t>(std::clamp<int32_t>(len, 0, static_cast<int32_t>(cap))));
    return r;
}

// The platform's table names.
int32_t farTables(Service& service, Session& s, std::vector<std::string>& names) {
    Platform p;
    if (const int32_t e = connected(service, s, p); e != kOk) return e;
    Link l;
    if (const int32_t e = l.open(s, p); e != kOk) return e;
    std::vector<uint8_t> reply;
    const int32_t r =
        farCommand(service, s, p, l, 54, 0, {}, 1u << 20, reply, "listing its tables");
    if (r < 0) return r;
    names.clear();
    const std::string text(reply.begin(), std::find(reply.begin(), reply.end(), 0));
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(';', at), text.size());
        if (end > at) names.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return kOk;
}

// The definition (wire form) of a table of the platform, its head and whole field records.
int32_t farDefinition(Service& service, Session& s, const std::string& ansiName,
                      std::vector<uint8_t>& def, int32_t& count) {
    Platform p;
    if (const int32_t e = connected(service, s, p); e != kOk) return e;
    Link l;
    if (const int32_t e = l.open(s, p); e != kOk) return e;
    const int32_t r =
        farCommand(service, s, p, l, 55, 0, ansiName, kHeadSize + kFieldSize * kMaxFields, def,
                   "describing its table " + ansiToUtf8(ansiName));
    if (r < 0) return r;
    const Reader b(def);
    if (!b.i32(kFieldCountAt, count) || count < 0 || count > kMaxFields ||
        !b.has(kHeadSize, kFieldSize * static_cast<size_t>(count))) {
        s.lastError = "the search platform's definition of " + ansiToUtf8(ansiName) +
                      " is not a sound definition";
        return kTableInfoFailed;
    }
    return kOk;
}

// The table name of a platform request, from its fixed text field.
int32_t tableNameAt(Session& s, const Reader& b, size_t at, size_t n, std::string& name) {
    if (!fieldText(b, at, n, name) || name.empty()) {
        s.lastError = "the request names a table of the search platform in its text field";
        return kBadArgument;
    }
    return kOk;
}

}  // namespace

namespace platform {

Reply connect(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const Reader b(rq.msg.body);
    Platform p;
    uint32_t port = 0;
    if (b.size() < kConnectSize || !fieldText(b, kHead, 64, p.host) || !b.u32(128, port) ||
        !fieldText(b, 132, 64, p.account) || !fieldText(b, 196, 64, p.password)) {
        s.lastError = "a platform's connection is 260 bytes, texts ending within their fields";
        return result(kBadArgument);
    }
    p.host = ansiToUtf8(p.host);
    p.account = ansiToUtf8(p.account);
    const std::string ansiPassword = p.password;
    p.password = ansiToUtf8(p.password);
    if (p.host.empty()) {
        // An empty host forgets the platform.
        Database::Transaction tx(service.db());
        Stmt del =
            service.db().prepare("DELETE FROM quirn_control_settings WHERE key IN (?, ?, ?, ?)");
        del.bind(1, kHostKey).bind(2, kPortKey).bind(3, kAccountKey).bind(4, kSecretKey);
        if (!tx.ok() || !del.run()) return result(kWriteFailed);
        del = Stmt();
        if (!tx.commit()) return result(kWriteFailed);
        logLine("the search platform was disconnected");
        return result(kOk);
    }
    if (!validHost(p.host, service.config_.remoteAnyHost)) {
        s.lastError = service.config_.remoteAnyHost
                          ? "a search platform's host is a dotted IPv4 address"
                          : "a search platform's host is a dotted IPv4 address of this machine "
                            "(127.x.x.x; quirnd --remote-any-host allows others)";
        return result(kBadArgument);
    }
    if (port == 0 || port > 65535) {
        s.lastError = "a search platform's port is 1 to 65535";
        return result(kBadArgument);
    }
    p.port = static_cast<uint16_t>(port);
    if (!isValidName(p.account, 63) || ansiPassword.size() > kMaxPassword) {
        s.lastError =
            "a search platform's account is 1 to 63 bytes of letters, digits and _, "
            "its password at most 31 bytes";
        return result(kBadArgument);
    }
    {
        Link l;  // the platform must take the login before it is kept
        if (const int32_t e = l.open(s, p); e != kOk) return result(e);
    }
    std::vector<uint8_t> secret;
    if (!service.remote_->seal(p.password, secret)) return result(kNoMemory);
    const std::string portText = std::to_string(p.port);
    Database::Transaction tx(service.db());
    if (!tx.ok() || !service.storeSetting(kHostKey, p.host.data(), p.host.size()) ||
        !service.storeSetting(kPortKey, portText.data(), portText.size()) ||
        !service.storeSetting(kAccountKey, p.account.data(), p.account.size()) ||
        !service.storeSetting(kSecretKey, secret.data(), secret.size()) || !tx.commit())
        return result(kWriteFailed);
    logLine("the search platform is " + p.host + ":" + portText + ", logged in to as " + p.account);
    return result(kOk);
}

Reply tableCount(Request& rq) {
    if (!Reader(rq.msg.body).has(0, kCountSize)) return result(kBadArgument);
    std::vector<std::string> names;
    if (const int32_t e = farTables(rq.service, rq.session, names); e != kOk) return result(e);
    return result(static_cast<int32_t>(std::min<size_t>(names.size(), INT32_MAX)));
}

Reply tableName(Request& rq) {
    const Reader b(rq.msg.body);
    int32_t position = 0;
    if (!b.has(0, kNameRequest) || !b.i32(kHead, position)) return result(kBadArgument);
    std::vector<std::string> names;
    if (const int32_t e = farTables(rq.service, rq.session, names); e != kOk) return result(e);
    if (position < 0 || static_cast<size_t>(position) >= names.size()) {
        rq.session.lastError =
            "the search platform has " + std::to_string(names.size()) + " tables, numbered from 0";
        return result(kNoTable);
    }
    return textReply(ansiToUtf8(names[static_cast<size_t>(position)]));
}

Reply fieldInfo(Request& rq) {
    Session& s = rq.session;
    const Reader b(rq.msg.body);
    std::string name;
    if (!b.has(0, kFieldsSize)) return result(kBadArgument);
    if (const int32_t e = tableNameAt(s, b, kHead + 4, 256, name); e != kOk) return result(e);
    std::vector<uint8_t> def;
    int32_t count = 0;
    if (const int32_t e = farDefinition(rq.service, s, name, def, count); e != kOk)
        return result(e);
    const Reader d(def);
    Writer w;
    w.i32(count);
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = Head::fieldAt(static_cast<size_t>(i));
        std::string field;
        uint32_t type = 0, length = 0;
        proto::readText(d, at, Field::name, field);
        proto::readBits(d, at, Field::typeSN, type);
        proto::readU32(d, at, Field::length, length);
        w.u32(type);
        w.u32(length);
        w.fixedText(field, kEntrySize - 8);
    }
    Reply r;
    r.data = std::move(w.bytes());
    r.result = count;
    return r;
}

Reply columnInfo(Request& rq) {
    Session& s = rq.session;
    const Reader b(rq.msg.body);
    if (!b.has(0, 4)) return result(kBadArgument);
    const std::string name = b.textFrom(4);
    if (name.empty() || !b.has(4, name.size() + 1)) {
        s.lastError = "the request names a table of the search platform, with its terminator";
        return result(kBadArgument);
    }
    std::vector<uint8_t> def;
    int32_t count = 0;
    if (const int32_t e = farDefinition(rq.service, s, name, def, count); e != kOk)
        return result(e);
    // The field records as the platform keeps them; value4 names the row of the field type
    // table that the client corrects the length by.
    Reply r;
    r.data.assign(def.begin() + static_cast<std::ptrdiff_t>(kHeadSize),
                  def.begin() + static_cast<std::ptrdiff_t>(
                                    kHeadSize + kFieldSize * static_cast<size_t>(count)));
    for (int32_t i = 0; i < count; ++i) {
        uint8_t* f = r.data.data() + kFieldSize * static_cast<size_t>(i);
        uint32_t type = 0;
        proto::readBits(Reader(f, kFieldSize), 0, Field::typeSN, type);
        const int row = static_cast<int>(type) - kInteger;
        wire::putU32le(f + Field::value4.offset,
                       row >= 0 && row < kTypeRows ? static_cast<uint32_t>(row) : 0xFFFFFFFFu);
    }
    r.result = count;
    return r;
}

Reply attachTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const Reader b(rq.msg.body);
    std::string local, far;
    if (b.size() < kAttachSize || !fieldText(b, kAttachLocalAt, 256, local) ||
        !fieldText(b, kAttachFarAt, 256, far)) {
        s.lastError = "an attached platform table is 1538 bytes, texts ending within their fields";
        return result(kBadArgument);
    }
    const uint16_t seconds = wire::getU16le(b.data());
    if (far.empty()) {
        s.lastError = "the request names a table of the search platform";
        return result(kBadTableName);
    }
    Platform p;
    if (const int32_t e = connected(service, s, p); e != kOk) return result(e);
    // The platform's table becomes a remote table here, read through the platform's account.
    Writer w;
    w.u32(seconds);
    w.u16(p.port);
    w.fixedText(local.empty() ? far : local, 256);
    w.fixedText(p.host, 256);
    w.fixedText(far, 256);
    w.fixedText(utf8ToAnsi(p.account), 256);
    w.fixedText(utf8ToAnsi(p.password), 256);
    RequestMessage connect;
    connect.header = rq.msg.header;
    connect.body = std::move(w.bytes());
    Request as{service, s, connect};
    Reply r = remote::connectTable(as);
    std::fill(connect.body.begin(), connect.body.end(), 0);
    if (r.result == kNoAnswer || r.result == kConnectionBroken) r.result = kServer3601;
    if (r.result == kTimedOut) r.result = kServer3600;
    return r;
}

}  // namespace platform

}  // namespace quirnd
