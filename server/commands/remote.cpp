// Remote tables: their definitions (68:0, 72:0), their hosts (71:0), hit counts (89:0), and the
// virtual table through which SQL reads their records from the far side.
#include "commands/remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "base/ansi_text.h"
#include "base/names.h"
#include "base/server_log.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "quirn/tov.h"
#include "quirn/utf.h"
#include "wire/record_format.h"
#include "wire/table_record.h"

namespace quirnd {

using namespace quirn;

namespace {

using namespace table_record;

// The request blocks of 68:0 and 72:0.
using Connect = proto::RemoteTableWire;
using Reconnect = proto::RemoteHostWire;

// Stands in when a connect request gives 0 seconds; connectTable puts it there before
// checkDefinition, which refuses 0.
constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 300;
constexpr size_t kFirstReply = 1u << 20;  // a read starts with this much room for the reply
constexpr size_t kMaxPassword = 31;       // what the login record carries
constexpr size_t kMaxAccount = 63;

// Each row belongs to the quirn_tables row whose id is its table_id. The table's own name is not
// kept here: load joins it in. The secret is what seal makes, and columns is the text of
// joinColumns.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS quirn_remote_tables(
  table_id INTEGER PRIMARY KEY, host TEXT NOT NULL, port INTEGER NOT NULL,
  far_table TEXT NOT NULL, account TEXT NOT NULL, secret BLOB NOT NULL,
  timeout INTEGER NOT NULL, columns TEXT NOT NULL);
)";

// UTF-16 needs no more units than UTF-8 needs bytes ("é" is 2 bytes and 1 unit), so the size plus
// a terminator is room enough. Text that does not convert comes back empty.
std::u16string wide(const std::string& utf8) {
    std::u16string w(utf8.size() + 1, u'\0');
    const int32_t n = quirn_utf8_to_utf16(utf8.c_str(), w.data(), w.size());
    w.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return w;
}

// One UTF-16 unit becomes at most 3 bytes of UTF-8, a surrogate pair 4 for its two. The copy gives
// the converter a terminated string, so w itself needs no terminator within units.
std::string narrow(const char16_t* w, size_t units) {
    std::u16string copy(w, units);
    std::string out(units * 3 + 1, '\0');
    const int32_t n = quirn_utf16_to_utf8(copy.c_str(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// A host is a dotted IPv4 address. By default only of the loopback network: a server set up to
// develop against reaches the other quirnd of its machine and nothing beyond it unless its
// operator says so (--remote-any-host).
bool validHost(const std::string& host, bool anyHost) {
    in_addr a{};
    if (host.empty() || host.size() > 15 || inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    return anyHost || (ntohl(a.s_addr) >> 24) == 127;
}

// The beginning of the messages and log lines about a table. It names neither the account nor the
// password.
std::string where(const RemoteDefinition& d) {
    return "remote table " + d.name + " (" + d.host + ":" + std::to_string(d.port) + ", table " +
           d.farTable + ")";
}

// Codes after which a new login may do better: the far side restarted (it no longer knows the
// session) or the connection broke.
bool linkFailure(int32_t code) {
    // kTimedOut is left out on purpose: read keeps the link after it. describe also uses this
    // list, so as not to ask a link for its error text when the link itself failed.
    return code == kBadSession || code == kConnectionBroken || code == kNoAnswer ||
           code == kBadMessage || code == kUnexpectedError || code == kUnknownUser;
}

// The far side's text of the last error of a connection.
std::string farLastError(uint32_t h) {
    char16_t buf[1024] = {};
    // Goes in as the room in bytes and comes back as the length of the answer. Two bytes are held
    // back so that the last unit of the buffer stays zero.
    int32_t bytes = sizeof buf - 2;
    if (TOV_Command(h, u"lasterror", nullptr, 0, buf, &bytes) < 0 || bytes <= 0) return {};
    return narrow(buf, std::min<size_t>(static_cast<size_t>(bytes) / 2, 1023));
}

// The handle is 0 when there is no session to ask, as after a failed login; the text then ends
// with the code. Asking for the far side's own words is one more call over the link.
std::string describe(int32_t code, int seconds, uint32_t h) {
    if (code == kTimedOut)
        return "the far side did not answer within " + std::to_string(seconds) + " s (" +
               std::to_string(code) + ")";
    if (code == kConnectionBroken || code == kNoAnswer)
        return "the far side cannot be reached (" + std::to_string(code) + ")";
    std::string text = "the far side answered " + std::to_string(code);
    const std::string far = h != 0 && !linkFailure(code) ? farLastError(h) : std::string();
    if (!far.empty()) text += ": " + far;
    return text;
}

int32_t login(const RemoteDefinition& d, uint32_t& h) {
    LoginRecord rec{};
    // checkDefinition holds an account to 63 bytes, so it fits the 64 units with its terminator.
    quirn_utf8_to_utf16(d.account.c_str(), rec.szUser, 64);
    quirn_utf8_to_utf16(d.password.c_str(), rec.szPassword, 64);
    h = 0;
    const int32_t r = TOV_OpenConn(wide(d.host).c_str(), d.port, &rec, &h);
    std::memset(&rec, 0, sizeof rec);
    // Should a failed open leave a handle behind, it is closed here, so that a caller who gets a
    // negative result has nothing to log out.
    if (r < 0 && h != 0) {
        TOV_CloseConn(h);
        h = 0;
    }
    return r;
}

// Logins still running on threads of their own, which the server waits for a moment when it
// stops (they use the library, which goes away with the process).
std::mutex gLoginsMu;
// Shared by two kinds of waiters: requests waiting for their own login, and closeRemote waiting
// for the count to reach zero. That is why the threads wake all of them and each waiter checks its
// own condition.
std::condition_variable gLoginsDone;
// Guarded by gLoginsMu. It is raised before a thread starts and lowered as the thread's last act,
// so a late logout still counts as running.
int gLogins = 0;

// A login that gives up after the seconds given: the library's own limit for a login is
// longer, so a far side that takes connections but never answers would hold the request. The
// login goes on by itself on its thread and logs out again when it succeeds too late.
int32_t loginWithin(const RemoteDefinition& d, int seconds, uint32_t& h) {
#ifdef QUIRND_NO_REMOTE_LOGINS
    (void)d;
    (void)seconds;
    // Built with this macro, the server tries no login at all; the caller gets the code of a far
    // side that cannot be reached.
    h = 0;
    return kNoAnswer;
#endif
    // What the request and its login thread share, guarded by gLoginsMu. Whichever of done and
    // abandoned is set first settles who owns the handle: with done it is the request, with
    // abandoned the thread, which must close it.
    struct State {
        bool done = false, abandoned = false;
        int32_t result = 0;
        uint32_t handle = 0;
    };
    // Shared, because either side may be the last to need it: after a time out the request returns
    // while the thread still has to read abandoned.
    auto state = std::make_shared<State>();
    {
        std::lock_guard g(gLoginsMu);
        ++gLogins;
    }
    try {
        // The thread takes copies of the state and of the definition. The caller's reference may
        // be gone by the time a slow far side answers.
        std::thread([state, d] {
            uint32_t handle = 0;
            const int32_t r = login(d, handle);
            std::unique_lock g(gLoginsMu);
            if (state->abandoned) {
                // Logging out talks to the far side and may take long, so the lock is let go
                // meanwhile; other logins and their requests need it. The count is lowered after
                // the logout, not before.
                g.unlock();
                if (handle != 0) TOV_CloseConn(handle);
                g.lock();
            } else {
                state->done = true;
                state->result = r;
                state->handle = handle;
            }
            --gLogins;
            gLoginsDone.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread was started, so nobody else will take back the count made above; closeRemote
        // would otherwise wait for a login that does not exist.
        std::lock_guard g(gLoginsMu);
        --gLogins;
        return kServerBusy;
    }
    std::unique_lock g(gLoginsMu);
    // The condition is checked again at each wake-up, since a notice may come from another
    // request's login.
    gLoginsDone.wait_for(g, std::chrono::seconds(seconds), [&] { return state->done; });
    h = 0;
    // The lock is held from the end of the wait to the return. The thread therefore either
    // delivered its handle before this check or will find abandoned set; a handle cannot fall
    // between the two.
    if (!state->done) {
        state->abandoned = true;
        return kTimedOut;
    }
    // A login that ended in time may still have failed; the result is then negative and the handle
    // 0, as login leaves it.
    h = state->handle;
    return state->result;
}

// Runs a query on the far side; the reply (head and record text, UTF-8) goes to out. The room
// for it is counted in held before it is taken: kServerBusy and noRoom when the budget has none.
int32_t farQuery(uint32_t h, const std::string& sql, int seconds, size_t cap, std::string& out,
                 HeldBytes& held, bool& noRoom) {
    const std::u16string text = wide(sql);
    // There are at most two sizes. With a cap of 16 MiB the query runs with 1 MiB and, if the
    // reply does not fit, once more with 16 MiB. With a cap of 512 KiB the first try already has
    // all the room there is.
    size_t room = std::min(kFirstReply, cap);
    noRoom = false;
    for (;;) {
        if (!held.set(room)) {
            noRoom = true;
            return kServerBusy;
        }
        std::string buf(room, '\0');
        // The length goes to the library as a signed 32-bit number, so cap must not exceed
        // INT32_MAX; openRemote sees to that.
        int32_t len = static_cast<int32_t>(room);
        const int32_t r =
            TOV_ExecSql2(h, text.c_str(), 1, buf.data(), &len, static_cast<uint32_t>(seconds), 1);
        // The whole query runs again on the far side, as the first reply is thrown away. At the
        // cap the code goes back to the caller instead.
        if (r == kBufferTooSmall && room < cap) {
            room = cap;
            continue;
        }
        if (r < 0) return r;
        // The length reported is held between 0 and the room, so a wrong one can neither stretch
        // the buffer nor turn into a huge size. The memory taken stays as large as room, which is
        // what held goes on counting.
        buf.resize(static_cast<size_t>(std::clamp<int32_t>(len, 0, static_cast<int32_t>(room))));
        out = std::move(buf);
        return r;
    }
}

// What parsed lines and the values made of them hold, as the budget counts them.
uint64_t linesBytes(const std::vector<ParsedLine>& lines) {
    // Counts capacities, not sizes, since that is what was allocated: the list of lines, the
    // fields of each line and the bytes of each field.
    uint64_t n = lines.capacity() * sizeof(ParsedLine);
    for (const auto& l : lines) {
        n += l.capacity() * sizeof(ParsedField);
        for (const auto& f : l) n += f.bytes.capacity();
    }
    return n;
}

// The lines of a reply of 90:s; false when the far side's reply does not hold what its head
// says.
bool replyLines(const std::string& reply, std::vector<ParsedLine>& lines) {
    // The head is 12 bytes: the length of the whole reply, head included, then the number of
    // records, then a word that is not looked at here.
    if (reply.size() < 12) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(reply.data());
    const uint32_t total = wire::getU32le(p), records = wire::getU32le(p + 4);
    if (total != reply.size()) return false;
    size_t bad = 0;
    if (!parseRecordText(std::string_view(reply).substr(12), lines, bad)) return false;
    // The first line holds the field names and is not in the head's count: a reply with 2 records
    // has 3 lines, and one with no records still has 1.
    return !lines.empty() && lines.size() - 1 == records;
}

// Compares place by place, without regard to case. The order matters because read pairs the fields
// of a record with the definition's types by position. A null name matches nothing.
bool sameNames(const ParsedLine& names, const std::vector<std::string>& columns) {
    if (names.size() != columns.size()) return false;
    for (size_t k = 0; k < columns.size(); ++k)
        if (names[k].isNull || strcasecmp(names[k].bytes.c_str(), columns[k].c_str()) != 0)
            return false;
    return true;
}

// A field of the far side's record as the column's type holds it.
Value valueOf(const ParsedField& f, int type) {
    Value v;
    // A null stays a null whatever the column's type, and a blob below stays a blob; the type
    // decides only how plain text is read.
    if (f.isNull) return v;
    if (f.isBlob) {
        v.kind = Value::kBlob;
        v.s = f.bytes;
        return v;
    }
    const char* b = f.bytes.data();
    const char* e = b + f.bytes.size();
    if (type == kInteger || type == kInt64 || type == kAuto) {
        int64_t i = 0;
        const auto r = std::from_chars(b, e, i);
        // The whole text must be a number, or it is kept as text rather than refused: "12" becomes
        // 12, while "12a", " 12" and a number too large for 64 bits stay as they came. from_chars
        // skips no spaces.
        if (r.ec == std::errc() && r.ptr == e && b != e) {
            v.kind = Value::kInteger;
            v.i = i;
            return v;
        }
    } else if (type == kNum) {
        double d = 0;
        const auto r = std::from_chars(b, e, d);
        // from_chars knows no locale: "2.5" is read as a number on any machine, while "2,5" stops
        // at the comma and stays text.
        if (r.ec == std::errc() && r.ptr == e && b != e) {
            v.kind = Value::kReal;
            v.d = d;
            return v;
        }
    }
    v.kind = Value::kText;
    v.s = f.bytes;
    return v;
}

// The leading space is part of the result, since xConnect sets it straight after the quoted name,
// as in "qty" INTEGER. SQLite takes the column's affinity from it when it compares values.
const char* columnType(int type) {
    switch (type) {
        case kInteger:
        case kInt64:
        case kAuto:
            return " INTEGER";
        case kNum:
            return " REAL";
        case 1034:  // VECTOR
        case 1038:  // SOB
        case 1039:  // LOB
        case 1040:  // DOB
            return " BLOB";
        default:
            return " TEXT";
    }
}

// The fields of a definition the far side sent, checked as the catalog checks its own.
int32_t definitionFields(const std::vector<uint8_t>& def, RemoteDefinition& d) {
    Reader b(def);
    int32_t count = 0;
    // The count is checked before it is multiplied, and the next line then makes sure that the
    // bytes of all those fields are there. The loop relies on both.
    if (!b.i32(kFieldCountAt, count) || count < 1 || count > kMaxFields) return kTableInfoFailed;
    if (!b.has(kHeadSize, kFieldSize * static_cast<size_t>(count))) return kTableInfoFailed;
    // Holds the names in lower case: SQLite does not tell "Id" from "ID", and a table declared
    // with both would be refused.
    std::set<std::string> seen;
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = Head::fieldAt(static_cast<size_t>(i));
        std::string name;
        uint32_t typeSN = 0;
        quirn::proto::readText(b, at, Field::name, name);
        quirn::proto::readBits(b, at, Field::typeSN, typeSN);
        name = ansiToUtf8(name);
        const int type = static_cast<int>(typeSN);
        if (!isValidName(name, 63) || !seen.insert(lowerAscii(name)).second || type < kFirstType ||
            type > kLastType)
            return kTableInfoFailed;
        // Fields are added to what d holds, so d must come in without any. After a failure it may
        // hold some of them and is not to be used.
        d.columns.push_back(name);
        d.types.push_back(type);
    }
    return kOk;
}

// One line for each column: its name, a tab and the number of its type. Columns a (1034) and b
// (1039) give "a", tab, "1034", newline, "b", tab, "1039". splitColumns reads this back, so a name
// must hold neither tab nor newline.
std::string joinColumns(const RemoteDefinition& d) {
    std::string s;
    for (size_t k = 0; k < d.columns.size(); ++k) {
        if (k) s += '\n';
        s += d.columns[k] + '\t' + std::to_string(d.types[k]);
    }
    return s;
}

void splitColumns(const std::string& s, RemoteDefinition& d) {
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find('\n', at);
        // The last line has no newline after it, so the end of the text ends it. An empty text
        // gives no columns.
        if (end == std::string::npos) end = s.size();
        const std::string line = s.substr(at, end - at);
        const size_t tab = line.find('\t');
        // A line without a tab is passed over whole, which keeps columns and types the same
        // length.
        if (tab != std::string::npos) {
            d.columns.push_back(line.substr(0, tab));
            d.types.push_back(std::atoi(line.c_str() + tab + 1));
        }
        at = end + 1;
    }
}

}  // namespace

// Logs out when the last holder lets go of the link. That may be a read still running after the
// link was taken out of links_, and the logout may wait on the far side.
RemoteLink::~RemoteLink() {
    if (handle != 0) TOV_CloseConn(handle);
}

// ---- the key and the stored passwords ----

bool RemoteTables::load(Database& db, std::string& error) {
    // The key of the stored passwords: 32 random bytes in a file of the data directory that
    // only the server's user reads, made on the first start.
    int fd = ::open(keyPath_.c_str(), O_RDONLY | O_CLOEXEC);
    // A new key is made only when the file does not exist. On any other error, such as a missing
    // right to read it, a new key would leave every stored password unreadable.
    if (fd < 0 && errno == ENOENT) {
        uint8_t k[32];
        if (getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
            error = "no random bytes for the key of the remote tables";
            return false;
        }
        // O_EXCL refuses a file that has appeared meanwhile instead of writing over a key that may
        // be in use.
        fd = ::open(keyPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The key must reach the disk before a password is sealed with it: losing it in a crash
        // would lose those passwords too.
        const bool ok = fd >= 0 && ::write(fd, k, sizeof k) == static_cast<ssize_t>(sizeof k) &&
                        ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) {
            error = "cannot write the key of the remote tables " + keyPath_;
            return false;
        }
        // Opened again for reading, so that a new key and an old one go through the same check
        // below.
        fd = ::open(keyPath_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    // AES-256 takes a key of exactly 32 bytes; a shorter file stops the start of the remote
    // tables.
    key_.assign(32, 0);
    const bool read = fd >= 0 && ::read(fd, key_.data(), 32) == 32;
    if (fd >= 0) ::close(fd);
    if (!read) {
        error = "cannot read the key of the remote tables " + keyPath_;
        return false;
    }
    if (!db.exec(kSchema)) {
        error = "cannot make the table of the remote tables: " + db.lastError();
        return false;
    }
    // A table dropped through the catalog leaves no definition behind.
    db.exec("DELETE FROM quirn_remote_tables WHERE table_id NOT IN (SELECT id FROM quirn_tables)");
    // The name comes from quirn_tables, so a rename there needs no change to the row here. The
    // join also passes over definitions without a table.
    Stmt q = db.prepare(
        "SELECT r.table_id, t.name, r.host, r.port, r.far_table, r.account, r.secret, r.timeout, "
        "r.columns FROM quirn_remote_tables r JOIN quirn_tables t ON t.id = r.table_id");
    while (q && q.row()) {
        auto d = std::make_shared<RemoteDefinition>();
        d->id = q.i64(0);
        d->name = q.text(1);
        d->host = q.text(2);
        d->port = static_cast<uint16_t>(q.i64(3));
        d->farTable = q.text(4);
        d->account = q.text(5);
        // A key that does not open the password (the data directory came without its key)
        // leaves the table without one: the far side refuses it until it is pointed at its
        // host again.
        if (!open(q.blob(6), d->password))
            logLine("the key " + keyPath_ + " does not open the password of remote table " +
                    d->name + "; point it at its host again (72:0) to give it one");
        d->timeoutSeconds = static_cast<int>(q.i64(7));
        splitColumns(q.text(8), *d);
        defs_[d->id] = std::move(d);
    }
    return true;
}

// The sealed form is 12 bytes of nonce, as many bytes as the password has, and 16 of tag: a
// password of 8 bytes gives 36. open takes it apart by the same offsets.
bool RemoteTables::seal(const std::string& password, std::vector<uint8_t>& out) const {
    // AES-256-GCM: a random nonce, the enciphered text and its tag.
    uint8_t nonce[12];
    // Drawn anew for each call. GCM loses its protection when one key is used twice with the same
    // nonce, so without random bytes nothing is sealed.
    if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return false;
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> c(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
    out.assign(nonce, nonce + 12);
    out.resize(12 + password.size() + 16);
    int n = 0, m = 0;
    const int len = static_cast<int>(password.size());
    // The order is fixed: the tag can be fetched only after the final step. GCM does not pad, so
    // the text written is as long as the password and the tag goes right behind it. A failed step
    // leaves out half filled, to be ignored.
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.get(), out.data() + 12, &n,
                          reinterpret_cast<const uint8_t*>(password.data()), len) != 1 ||
        EVP_EncryptFinal_ex(c.get(), out.data() + 12 + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + len) != 1)
        return false;
    return true;
}

bool RemoteTables::open(const std::vector<uint8_t>& sealed, std::string& password) const {
    // The nonce and the tag alone are 12 + 16 = 28 bytes; exactly 28 is a sealed empty password.
    if (sealed.size() < 28) return false;
    const int len = static_cast<int>(sealed.size() - 28);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> c(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
    // A copy, because the call that sets the tag takes a pointer that is not const.
    std::vector<uint8_t> tag(sealed.end() - 16, sealed.end());
    password.assign(static_cast<size_t>(len), '\0');
    int n = 0, m = 0;
    uint8_t scratch[16];
    // The final step is the one that checks the tag, so the tag must be set before it. Until it
    // succeeds, the text in password is not proven to be what was sealed.
    const bool ok =
        c &&
        EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key_.data(), sealed.data()) == 1 &&
        EVP_DecryptUpdate(c.get(), reinterpret_cast<uint8_t*>(password.data()), &n,
                          sealed.data() + 12, len) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(c.get(), scratch, &m) == 1;
    // With a wrong key or changed bytes the deciphered text is dropped, so that the caller cannot
    // log in with it.
    if (!ok) password.clear();
    return ok;
}

// ---- the definitions and the links ----

std::shared_ptr<const RemoteDefinition> RemoteTables::find(int64_t id) const {
    // A definition is not changed once it is in defs_: put and renamed set another in its place. A
    // caller may therefore go on reading the one it got here without the lock.
    std::lock_guard g(mu_);
    auto it = defs_.find(id);
    return it == defs_.end() ? nullptr : it->second;
}

bool RemoteTables::isRemote(const std::string& name) const {
    std::lock_guard g(mu_);
    for (const auto& [id, d] : defs_)
        if (strcasecmp(d->name.c_str(), name.c_str()) == 0) return true;
    return false;
}

void RemoteTables::put(std::shared_ptr<const RemoteDefinition> def) {
    // Declared before the lock, hence destroyed after it is released. If this was the last holder,
    // the logout then runs without mu_, and a slow far side does not stop requests for other
    // tables.
    std::shared_ptr<RemoteLink> old;
    std::lock_guard g(mu_);
    // The kept link is logged in at the old host or with the old account, so the next read must
    // make its own.
    auto it = links_.find(def->id);
    if (it != links_.end()) {
        old = std::move(it->second);  // logs out once the last read with it is done
        links_.erase(it);
    }
    defs_[def->id] = std::move(def);
}

void RemoteTables::forget(int64_t id) {
    // Stands before the lock for the same reason as in put. An id that is not known is no error:
    // connectTable also calls this to undo a connect that failed.
    std::shared_ptr<RemoteLink> old;
    std::lock_guard g(mu_);
    defs_.erase(id);
    auto it = links_.find(id);
    if (it != links_.end()) {
        old = std::move(it->second);
        links_.erase(it);
    }
}

void RemoteTables::renamed(int64_t id, const std::string& name) {
    std::lock_guard g(mu_);
    auto it = defs_.find(id);
    if (it == defs_.end()) return;
    // Readers may hold the old definition, so the name is changed in a copy. The link stays, as
    // the host and the account are the same.
    auto d = std::make_shared<RemoteDefinition>(*it->second);
    d->name = name;
    it->second = std::move(d);
}

void RemoteTables::closeLinks() {
    // The links are swapped out under the lock and let go after it, so the logouts do not hold
    // mu_. The definitions stay. A link that a read still uses is closed when that read ends.
    std::map<int64_t, std::shared_ptr<RemoteLink>> links;
    {
        std::lock_guard g(mu_);
        links.swap(links_);
    }
}

std::shared_ptr<RemoteLink> RemoteTables::link(int64_t id) {
    std::lock_guard g(mu_);
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : it->second;
}

// Takes out the link only if it is still the one that failed. Two reads may fail on the same old
// link; when the first has already logged in again, the second must not throw away the new one.
void RemoteTables::dropLink(int64_t id, const std::shared_ptr<RemoteLink>& link) {
    std::shared_ptr<RemoteLink> old;
    std::lock_guard g(mu_);
    auto it = links_.find(id);
    if (it != links_.end() && it->second == link) {
        old = std::move(it->second);
        links_.erase(it);
    }
}

bool RemoteTables::read(const RemoteDefinition& def, int seconds,
                        std::vector<std::vector<Value>>& rows, HeldBytes& held,
                        RemoteFailure& why) {
    // The whole far table is asked for, whatever the statement here needs of it.
    const std::string sql = "SELECT * FROM " + quoteIdent(def.farTable);
    // Sets the failure and returns false, so that the places that run out of budget can return its
    // result directly.
    const auto noRoom = [&](const char* what) {
        why.code = kServerBusy;
        why.text = where(def) +
                   ": the server holds as much as it may for its clients (--max-memory): no room "
                   "for " +
                   what + "; try again later";
        return false;
    };
    // Runs at most twice. The second round comes only after a kept link broke in the first, and
    // then either logs in or takes a link another request has made since.
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<RemoteLink> l = link(def.id);
        const bool fresh = l == nullptr;
        if (fresh) {
            auto made = std::make_shared<RemoteLink>();
            const int32_t r = loginWithin(def, seconds, made->handle);
            if (r < 0) {
                why.code = r;
                why.text = where(def) + ": cannot log in as " + def.account + ": " +
                           describe(r, seconds, 0);
                return false;
            }
            // The lock is taken after the login and released at the end of this block, so neither
            // the login nor the query below holds it.
            std::lock_guard g(mu_);
            // The definition may have changed meanwhile; a link is kept only for the current.
            auto d = defs_.find(def.id);
            // If the definition has changed or gone, the link serves this read alone and logs out
            // when l is let go.
            if (d != defs_.end() && d->second->host == def.host && d->second->port == def.port &&
                d->second->account == def.account)
                links_[def.id] = made;
            l = std::move(made);
        }
        // The reply and its parsed lines are counted while they are held; the records made of
        // them are counted in held, for as long as the statement reads them.
        HeldBytes replyHeld(budget_);
        std::string reply;
        bool full = false;
        const int32_t r = farQuery(l->handle, sql, seconds, maxReply_, reply, replyHeld, full);
        if (full) return noRoom("the far side's reply");
        if (r >= 0) {
            std::vector<ParsedLine> lines;
            // A reply that contradicts its own head also costs the link: the session that sent it
            // is not used again.
            if (!replyLines(reply, lines)) {
                why.code = kBadMessage;
                why.text = where(def) + ": the far side's reply does not hold what it says";
                dropLink(def.id, l);
                return false;
            }
            if (!replyHeld.grow(linesBytes(lines))) return noRoom("the far side's records");
            // SELECT * follows changes to the far table, while the columns declared to SQLite do
            // not. A field added, renamed or moved would put values under the wrong names. The
            // link itself is sound and stays.
            if (!sameNames(lines[0], def.columns)) {
                why.code = kTableInfoFailed;
                why.text = where(def) +
                           ": the far table's fields are no longer those it was connected with; "
                           "connect it again";
                return false;
            }
            rows.clear();
            held = HeldBytes(budget_);
            // The list of rows is counted before it is reserved, each row's values further down.
            // Counting lines instead of records adds one entry, for the line of names.
            if (!held.grow(lines.size() * sizeof(std::vector<Value>)))
                return noRoom("the far side's records");
            rows.reserve(lines.size() - 1);
            for (size_t i = 1; i < lines.size(); ++i) {
                // The loop below reads lines[i] by the definition's columns, so a shorter record
                // would be read past its end.
                if (lines[i].size() != def.columns.size()) {
                    why.code = kBadMessage;
                    why.text = where(def) + ": a record of the far side has the wrong fields";
                    return false;
                }
                std::vector<Value> row;
                row.reserve(def.columns.size());
                // A row costs its values plus what their texts and blobs have allocated. It is
                // counted once built and before it is kept, so the budget can run behind by one
                // row.
                uint64_t bytes = def.columns.size() * sizeof(Value);
                for (size_t k = 0; k < def.columns.size(); ++k) {
                    row.push_back(valueOf(lines[i][k], def.types[k]));
                    bytes += row.back().s.capacity();
                }
                if (!held.grow(bytes)) {
                    rows.clear();
                    return noRoom("the far side's records");
                }
                rows.push_back(std::move(row));
            }
            return true;
        }
        // A far side that restarted has forgotten the session: one new login. (After a time
        // out the session is kept: logging out of a far side that hangs would wait again.)
        if (linkFailure(r)) {
            dropLink(def.id, l);
            // A link made in this same round is not replaced: its failure cannot come from an old
            // session, and another login would likely meet the same.
            if (!fresh && attempt == 0) continue;
        }
        why.code = r;
        // l still holds the handle open even after dropLink, so describe may ask it for the far
        // side's error text.
        why.text = where(def) + ": " + describe(r, seconds, l->handle);
        return false;
    }
}

// ---- the virtual table ----

RemoteTables::~RemoteTables() = default;

namespace {

// SQLite's part must come first: the callbacks get a pointer to base and cast it back to the
// whole. It keeps the id and not the definition, so that a statement run after 72:0 finds the new
// host.
struct RemoteVtab {
    sqlite3_vtab base{};
    RemoteAttached* owner = nullptr;
    sqlite3* db = nullptr;
    int64_t id = 0;
};

// One pass over the table within a statement. As in RemoteVtab, base must stay the first member.
// The rows live as long as the cursor, and at is the index of the current one.
struct RemoteCursor {
    sqlite3_vtab_cursor base{};
    bool fetched = false;
    std::vector<std::vector<Value>> rows;
    HeldBytes held;  // what rows holds, counted in the server's budget
    size_t at = 0;
};

int vtabFail(char** err, const std::string& text) {
    *err = sqlite3_mprintf("%s", text.c_str());
    return SQLITE_ERROR;
}

// SQLite passes the module, the database, the table's name and then the module's arguments. USING
// module(7) thus gives four entries, with "7" as the last.
int xConnect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
             char** err) {
    auto* owner = static_cast<RemoteAttached*>(aux);
    int64_t id = 0;
    if (argc != 4 || std::from_chars(argv[3], argv[3] + std::strlen(argv[3]), id).ec != std::errc())
        return vtabFail(err, "a remote table names its definition by number");
    // The definition must be known before the table is made or connected: load sees to it at the
    // start, connectTable by calling put before CREATE VIRTUAL TABLE.
    auto def = owner->tables->find(id);
    if (def == nullptr) return vtabFail(err, "the remote table has no definition");
    std::string decl = "CREATE TABLE x(";
    for (size_t k = 0; k < def->columns.size(); ++k) {
        if (k) decl += ", ";
        decl += quoteIdent(def->columns[k]) + columnType(def->types[k]);
    }
    decl += ")";
    // The columns are declared in the definition's order, which is also the order of the values in
    // a row; xColumn relies on that.
    const int rc = sqlite3_declare_vtab(db, decl.c_str());
    if (rc != SQLITE_OK) return rc;
    auto* v = new (std::nothrow) RemoteVtab;
    if (v == nullptr) return SQLITE_NOMEM;
    v->owner = owner;
    v->db = db;
    v->id = id;
    // SQLite hands over the name the schema has now. If the definition still has another, it
    // follows.
    if (std::strcmp(argv[2], def->name.c_str()) != 0) owner->tables->renamed(id, argv[2]);
    *out = &v->base;
    return SQLITE_OK;
}

// A function of its own, so that the module is not eponymous: a remote table exists only where
// the server made one.
int xCreate(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
            char** err) {
    return xConnect(db, aux, argc, argv, out, err);
}

int xBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
    // The far side is read whole once per statement; SQLite filters and sorts what came.
    info->estimatedCost = 1e9;
    info->estimatedRows = 100000;
    return SQLITE_OK;
}

// Ends one connection's use of the table and leaves the definition, which xDestroy removes when
// the table is dropped.
int xDisconnect(sqlite3_vtab* v) {
    delete reinterpret_cast<RemoteVtab*>(v);
    return SQLITE_OK;
}

int xDestroy(sqlite3_vtab* base) {
    auto* v = reinterpret_cast<RemoteVtab*>(base);
    const std::string del =
        "DELETE FROM quirn_remote_tables WHERE table_id = " + std::to_string(v->id);
    // Runs on the connection that drops the table, so the row goes in the same transaction. On
    // failure v must be kept: SQLite then still holds the table and will use it again.
    const int rc = sqlite3_exec(v->db, del.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    v->owner->tables->forget(v->id);
    delete v;
    return SQLITE_OK;
}

// Nothing is asked of the far side yet; that waits for xFilter. SQLite sets base.pVtab itself
// after this call.
int xOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
    auto* c = new (std::nothrow) RemoteCursor;
    if (c == nullptr) return SQLITE_NOMEM;
    *out = &c->base;
    return SQLITE_OK;
}

int xClose(sqlite3_vtab_cursor* c) {
    delete reinterpret_cast<RemoteCursor*>(c);
    return SQLITE_OK;
}

int xFilter(sqlite3_vtab_cursor* base, int, const char*, int, sqlite3_value**) {
    auto* c = reinterpret_cast<RemoteCursor*>(base);
    auto* v = reinterpret_cast<RemoteVtab*>(base->pVtab);
    takeModuleFailure(v->db);  // what an earlier statement left is not this one's
    c->at = 0;
    if (c->fetched) return SQLITE_OK;  // an inner loop reads what the first pass fetched
    auto def = v->owner->tables->find(v->id);
    if (def == nullptr) {
        // The message belongs to the table object and must come from SQLite's allocator. An older
        // one is freed first, or it would leak.
        sqlite3_free(v->base.zErrMsg);
        v->base.zErrMsg = sqlite3_mprintf("the remote table has no definition");
        return SQLITE_ERROR;
    }
    // The far side has the table's own time limit, and no more than the request has left.
    int seconds = def->timeoutSeconds;
    // A deadline at the end of time means that the request has none; the table's own limit then
    // stands.
    if (RunControl* run = v->owner->db->run();
        run != nullptr && run->deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              run->deadline - std::chrono::steady_clock::now())
                              .count();
        // The time left is rounded up to whole seconds and is at least 1. With a limit of 30 and
        // 4200 ms left, (4200 + 999) / 1000 gives 5; a deadline already past gives 1, not 0 or
        // less.
        seconds =
            static_cast<int>(std::min<int64_t>(seconds, std::max<int64_t>(1, (left + 999) / 1000)));
    }
    RemoteFailure why;
    if (!v->owner->tables->read(*def, seconds, c->rows, c->held, why)) {
        sqlite3_free(v->base.zErrMsg);
        v->base.zErrMsg = sqlite3_mprintf("%s", why.text.c_str());
        // SQLite passes on only its own error codes, so the server's code travels beside it under
        // the connection. The takeModuleFailure above clears it for the next statement.
        noteModuleFailure(v->db, why.code);
        return SQLITE_ERROR;
    }
    // Set only after a full read, so a pass that failed does not leave an empty table behind as
    // its result.
    c->fetched = true;
    return SQLITE_OK;
}

int xNext(sqlite3_vtab_cursor* base) {
    ++reinterpret_cast<RemoteCursor*>(base)->at;
    return SQLITE_OK;
}

// With no rows this is true right after xFilter, and SQLite then asks for no column.
int xEof(sqlite3_vtab_cursor* base) {
    auto* c = reinterpret_cast<RemoteCursor*>(base);
    return c->at >= c->rows.size();
}

int xColumn(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int i) {
    auto* c = reinterpret_cast<RemoteCursor*>(base);
    // SQLite asks for columns only while xEof is false, so at is within the rows.
    const auto& row = c->rows[c->at];
    if (i < 0 || static_cast<size_t>(i) >= row.size()) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    const Value& val = row[static_cast<size_t>(i)];
    switch (val.kind) {
        case Value::kInteger:
            sqlite3_result_int64(ctx, val.i);
            break;
        case Value::kReal:
            sqlite3_result_double(ctx, val.d);
            break;
        case Value::kText:
            // SQLite copies the bytes (SQLITE_TRANSIENT), since the row may be freed with the
            // cursor while the value is still in use. The length is passed along, so zero bytes
            // within a text survive.
            sqlite3_result_text64(ctx, val.s.data(), val.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case Value::kBlob:
            sqlite3_result_blob64(ctx, val.s.data(), val.s.size(), SQLITE_TRANSIENT);
            break;
        default:
            sqlite3_result_null(ctx);
    }
    return SQLITE_OK;
}

// The place in the fetched rows, counted from 1. It identifies a record only within this cursor:
// the next statement reads the table again and may get another order.
int xRowid(sqlite3_vtab_cursor* base, sqlite3_int64* id) {
    *id = static_cast<sqlite3_int64>(reinterpret_cast<RemoteCursor*>(base)->at) + 1;
    return SQLITE_OK;
}

// SQLite calls this during ALTER TABLE ... RENAME. It changes the definition in memory and no row
// of the catalog.
int xRename(sqlite3_vtab* base, const char* name) {
    auto* v = reinterpret_cast<RemoteVtab*>(base);
    v->owner->tables->renamed(v->id, name);
    return SQLITE_OK;
}

// Without xUpdate SQLite refuses INSERT, UPDATE and DELETE on these tables, so they can only be
// read. Without the transaction callbacks the far side takes no part in a commit or rollback here.
const sqlite3_module kModule = {
    /* iVersion */ 0,
    xCreate,
    xConnect,
    xBestIndex,
    xDisconnect,
    xDestroy,
    xOpen,
    xClose,
    xFilter,
    xNext,
    xEof,
    xColumn,
    xRowid,
    /* xUpdate ... xRollback */ nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /* xFindFunction */ nullptr,
    xRename,
    /* xSavepoint, xRelease, xRollbackTo, xShadowName */ nullptr,
    nullptr,
    nullptr,
    nullptr};

}  // namespace

bool RemoteTables::attach(Database& db) {
    // SQLite keeps the bare pointer and hands it to xConnect as aux. The object is owned by
    // attached_ and must outlive the connection's use of the module; being held by pointer, it
    // does not move when the vector grows.
    auto a = std::make_unique<RemoteAttached>(RemoteAttached{this, &db});
    if (sqlite3_create_module_v2(db.handle(), kRemoteModule, &kModule, a.get(), nullptr) !=
        SQLITE_OK)
        return false;
    attached_.push_back(std::move(a));
    return true;
}

// ---- the commands ----

namespace {

// The checks of a definition's texts and values.
int32_t checkDefinition(Session& s, const RemoteDefinition& d, bool anyHost) {
    auto bad = [&](const std::string& why) {
        s.lastError = why;
        return kBadArgument;
    };
    if (!validHost(d.host, anyHost))
        return bad(anyHost ? "a remote host is a dotted IPv4 address"
                           : "a remote host is a dotted IPv4 address of this machine (127.x.x.x; "
                             "quirnd --remote-any-host allows others)");
    if (d.port == 0) return bad("a remote host's port is 1 to 65535");
    if (!isValidName(d.account, kMaxAccount))
        return bad("a remote account's name is 1 to 63 bytes of letters, digits and _");
    // The limit is on the bytes of the ANSI form, not of the UTF-8 the definition holds, where the
    // same password may be longer.
    if (utf8ToAnsi(d.password).size() > kMaxPassword)
        return bad("a remote account's password is at most 31 bytes");
    // The 0 that the text speaks of has become 30 before this check, so a 0 that gets here is
    // refused.
    if (d.timeoutSeconds < 1 || d.timeoutSeconds > kMaxSeconds)
        return bad("the time limit of a remote table is 0 (30 s) or 1 to 300 seconds");
    return kOk;
}

// Logs in to the far side of a definition and checks its table: readable with the account, a
// table of the far side's own (a chain of remote tables could lead back here), with the fields
// of structure (read from the far side when it is null). The far side's answers are passed
// back.
int32_t probe(Session& s, RemoteDefinition& d, std::vector<uint8_t>* structure,
              MemoryBudget& budget) {
    // A login for this check alone, not put among the kept links. It logs out at whichever return
    // is taken.
    RemoteLink l;
    int32_t r = loginWithin(d, d.timeoutSeconds, l.handle);
    if (r < 0) {
        s.lastError =
            where(d) + ": cannot log in as " + d.account + ": " + describe(r, d.timeoutSeconds, 0);
        return r;
    }
    const int seconds = d.timeoutSeconds;
    // With a structure to fill, the far side's definition also fills the columns and types of d.
    // Without one, as in 72:0, d keeps the columns it had, and the query at the end tests the far
    // table against them.
    if (structure != nullptr) {
        const std::u16string far = wide(d.farTable);
        const int32_t handle = TOV_GetTableHandle(l.handle, far.c_str());
        if (handle < 0) {
            s.lastError = where(d) + ": " + describe(handle, seconds, l.handle);
            return handle;
        }
        char16_t host[64] = {};
        int32_t bytes = sizeof host - 2;
        r = TOV_GetTableHostIP(l.handle, static_cast<uint32_t>(handle), host, &bytes);
        // A table of the far side's own has an empty host, as tableHostIP answers here; a text
        // means that it is remote there too.
        if (r >= 0 && bytes > 0 && host[0] != 0) {
            s.lastError = where(d) + ": the far table is itself a remote table";
            return kBadArgument;
        }
        const std::string name = utf8ToAnsi(d.farTable);
        // Room for the largest definition allowed. The length that comes back is held to this room
        // before the vector is cut to it.
        std::vector<uint8_t> def(kHeadSize + kFieldSize * kMaxFields);
        int32_t len = static_cast<int32_t>(def.size());
        r = TOV_CommandEx(l.handle, 55, 0, seconds, def.data(), &len, name.data(),
                          static_cast<int32_t>(name.size()), 0, nullptr, 0, 0, nullptr, 0);
        if (r < 0) {
            s.lastError = where(d) + ": " + describe(r, seconds, l.handle);
            return r;
        }
        def.resize(
            static_cast<size_t>(std::clamp<int32_t>(len, 0, static_cast<int32_t>(def.size()))));
        if (definitionFields(def, d) != kOk) {
            s.lastError = where(d) + ": the far side's definition of the table is not valid";
            return kTableInfoFailed;
        }
        // Drops whatever follows the last field. definitionFields has made sure that this much is
        // there, so the resize cannot add made-up bytes.
        def.resize(kHeadSize + kFieldSize * d.columns.size());
        *structure = std::move(def);
    }
    std::string reply;
    HeldBytes held(&budget);
    bool full = false;
    // LIMIT 0 brings the line of names and no records. It shows that the account may read the
    // table without moving its contents.
    r = farQuery(l.handle, "SELECT * FROM " + quoteIdent(d.farTable) + " LIMIT 0", seconds,
                 kFirstReply, reply, held, full);
    if (full) {
        s.lastError = where(d) +
                      ": the server holds as much as it may for its clients (--max-memory); try "
                      "again later";
        return kServerBusy;
    }
    if (r < 0) {
        s.lastError = where(d) + ": " + describe(r, seconds, l.handle);
        return r;
    }
    std::vector<ParsedLine> lines;
    if (!replyLines(reply, lines) || !sameNames(lines[0], d.columns)) {
        s.lastError = where(d) + ": the far table's fields are not those of its definition";
        return kTableInfoFailed;
    }
    return kOk;
}

}  // namespace

bool Service::openRemote(std::string& error) {
    // The largest reply is held to INT32_MAX because lengths go to the library as signed 32-bit
    // numbers.
    remote_ = std::make_shared<RemoteTables>(
        (std::filesystem::path(config_.dataDir) / "remote.key").string(),
        static_cast<size_t>(std::min<uint64_t>(config_.limits.maxReplyBytes, INT32_MAX)), &budget_);
    // The definitions are loaded before a connection gets the module, since xConnect fails for an
    // id it cannot find.
    if (!remote_->load(accounts_, error)) return false;
    for (auto& d : pool_) {
        if (!remote_->attach(*d)) {
            error = "cannot make the remote table module known to SQLite";
            return false;
        }
    }
    schemaChanged();  // the pool's connections connect the remote tables with the module
    return true;
}

void Service::closeRemote() {
    // There may be no remote tables yet if the start failed early. The kept links log out before
    // the wait begins.
    if (remote_) remote_->closeLinks();
    // A login a far side never answered is given a moment to end.
    std::unique_lock g(gLoginsMu);
    // Waits for the count to reach zero, but returns after a second whatever is still running.
    gLoginsDone.wait_for(g, std::chrono::seconds(1), [] { return gLogins == 0; });
}

bool Service::isRemoteTable(const char* name) {
    return remote_ && name != nullptr && remote_->isRemote(name);
}

namespace remote {
// The far side is asked before the transaction begins, so a slow host does not keep the database
// locked. Only then are the catalog row, the remote row and the virtual table made together.
Reply connectTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    if (!isAdmin(s.role)) {
        s.lastError = "only an administrator connects a table to another host";
        return result(kNoRight);
    }
    Reader b(req.body);
    uint32_t seconds = 0;
    uint16_t port = 0;
    std::string local, host, far, account, password;
    if (b.size() < Connect::layout.size || !proto::readU32(b, 0, Connect::seconds, seconds) ||
        !proto::readText(b, 0, Connect::local, local) ||
        !proto::readText(b, 0, Connect::host, host) ||
        !proto::readText(b, 0, Connect::farTable, far) ||
        !proto::readText(b, 0, Connect::account, account) ||
        !proto::readText(b, 0, Connect::password, password)) {
        s.lastError = "the definition of a remote table is 1286 bytes";
        return result(kBadArgument);
    }
    // The layout's size was checked above, so the port's two bytes are there.
    port = wire::getU16le(b.data() + Connect::port.offset);
    for (const std::string* t : {&local, &host, &far, &account, &password}) {
        // A text of 256 bytes fills its field and has no end within it.
        if (t->size() > 255) {
            s.lastError = "the texts of a remote table end within their 256 bytes";
            return result(kBadArgument);
        }
    }
    auto d = std::make_shared<RemoteDefinition>();
    d->name = ansiToUtf8(local);
    d->host = ansiToUtf8(host);
    d->farTable = ansiToUtf8(far);
    d->account = ansiToUtf8(account);
    d->password = ansiToUtf8(password);
    d->port = port;
    // 0 becomes 30 and 45 stays 45. Larger numbers are cut to 9999 before the cast, so 4000000000
    // cannot turn negative and is still refused as over 300.
    d->timeoutSeconds = seconds == 0 ? kDefaultSeconds : static_cast<int>(std::min(seconds, 9999u));
    if (!isValidName(d->name, 255) || isSystemTable(d->name) || !isValidName(d->farTable, 255)) {
        s.lastError = "a table name is 1 to 255 bytes of letters, digits and _";
        return result(kBadTableName);
    }
    if (const int32_t e = checkDefinition(s, *d, service.config_.remoteAnyHost); e != kOk)
        return result(e);
    {
        // SQLite's names ignore case, so "Stock" is taken when "stock" exists. sqlite_master also
        // holds views and indexes, whose names count as well.
        Stmt e = service.db().prepare("SELECT 1 FROM sqlite_master WHERE name = ? COLLATE NOCASE");
        e.bind(1, d->name);
        if (e.row()) return result(kTableExists);
    }
    std::vector<uint8_t> structure;
    if (const int32_t e = probe(s, *d, &structure, service.budget_); e != kOk) return result(e);
    // The definition is the far side's, under the name of this server.
    setName(structure, d->name);
    // The structure was cut to its fields in probe, so the size written in its head is set to
    // match.
    wire::putU32le(structure.data() + kSizeWordAt, static_cast<uint32_t>(structure.size()));
    std::vector<uint8_t> secret;
    if (!service.remote_->seal(d->password, secret)) return result(kNoMemory);

    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(kCreateFailed);
    Stmt ins = service.db().prepare("INSERT INTO quirn_tables(name, structure) VALUES(?, ?)");
    ins.bind(1, d->name).bindBlob(2, structure.data(), structure.size());
    if (!ins.run()) return result(kCreateFailed);
    ins = Stmt();
    // Read right after the insert, before another one changes it. This id ties together the
    // catalog row, the remote row, the entry in defs_ and the module's argument.
    d->id = sqlite3_last_insert_rowid(service.db().handle());
    // A row left under the same id by an earlier table is replaced instead of making the connect
    // fail.
    Stmt rt = service.db().prepare(
        "INSERT OR REPLACE INTO quirn_remote_tables(table_id, host, port, far_table, account, "
        "secret, timeout, columns) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    rt.bind(1, d->id).bind(2, d->host).bind(3, int64_t{d->port}).bind(4, d->farTable);
    rt.bind(5, d->account).bindBlob(6, secret.data(), secret.size());
    rt.bind(7, int64_t{d->timeoutSeconds}).bind(8, joinColumns(*d));
    if (!rt.run()) return result(kCreateFailed);
    rt = Stmt();
    // Taken now, because d is moved away by put.
    const int64_t id = d->id;
    const std::string name = d->name, line = where(*d) + " connected as " + d->account;
    // Must come before CREATE VIRTUAL TABLE, whose xCreate looks up the id. It is therefore in
    // memory before the commit, and forget takes it out again if either step fails.
    service.remote_->put(std::move(d));
    const std::string create = "CREATE VIRTUAL TABLE " + quoteIdent(name) + " USING " +
                               kRemoteModule + "(" + std::to_string(id) + ")";
    if (!service.db().exec(create.c_str()) || !tx.commit()) {
        s.lastError = "the remote table could not be made: " + service.db().lastError();
        service.remote_->forget(id);
        return result(kCreateFailed);
    }
    // After the commit, so that the other connections find the new table when they look at the
    // schema again.
    service.schemaChanged();
    logLine(line);
    return result(kOk);
}

Reply reconnectTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    if (!isAdmin(s.role)) {
        s.lastError = "only an administrator points a table at another host";
        return result(kNoRight);
    }
    Reader b(req.body);
    uint32_t handle = 0;
    std::string host, account, password;
    // Each limit is one less than its field, so that every text ends within it: 31 bytes of 32 for
    // the host and the password, 63 of 64 for the account.
    if (b.size() < Reconnect::layout.size || !proto::readU32(b, 0, Reconnect::table, handle) ||
        !proto::readText(b, 0, Reconnect::host, host) ||
        !proto::readText(b, 0, Reconnect::account, account) ||
        !proto::readText(b, 0, Reconnect::password, password) || host.size() > 31 ||
        account.size() > 63 || password.size() > 31) {
        s.lastError =
            "the new host of a remote table is 136 bytes, texts ending within their fields";
        return result(kBadArgument);
    }
    auto old = service.remote_->find(handle);
    if (old == nullptr) {
        s.lastError = "table " + std::to_string(handle) + " is not a remote table";
        return result(kNoTable);
    }
    // A copy: the id, the name, the far table, the columns and the time limit stay, and reads that
    // hold the old definition go on with it.
    auto d = std::make_shared<RemoteDefinition>(*old);
    d->host = ansiToUtf8(host);
    d->port = wire::getU16le(b.data() + Reconnect::port.offset);
    d->account = ansiToUtf8(account);
    d->password = ansiToUtf8(password);
    if (const int32_t e = checkDefinition(s, *d, service.config_.remoteAnyHost); e != kOk)
        return result(e);
    // The new host must have a far table of the same name with the same field names in the same
    // order, or the old definition stays in force.
    if (const int32_t e = probe(s, *d, nullptr, service.budget_); e != kOk) return result(e);
    std::vector<uint8_t> secret;
    if (!service.remote_->seal(d->password, secret)) return result(kNoMemory);
    Database::Transaction tx(service.db());
    Stmt up = service.db().prepare(
        "UPDATE quirn_remote_tables SET host = ?, port = ?, account = ?, secret = ? "
        "WHERE table_id = ?");
    up.bind(1, d->host).bind(2, int64_t{d->port}).bind(3, d->account);
    up.bindBlob(4, secret.data(), secret.size()).bind(5, d->id);
    // No row changed means that the table was dropped while the far side was being asked; nothing
    // may then be put back into memory.
    if (!tx.ok() || !up.run() || sqlite3_changes(service.db().handle()) != 1)
        return result(kAlterFailed);
    up = Stmt();
    if (!tx.commit()) return result(kAlterFailed);
    logLine(where(*d) + " pointed at it again, as " + d->account);
    // Only after the commit, so that memory does not get ahead of what is stored. It also drops
    // the link to the old host.
    service.remote_->put(std::move(d));
    return result(kOk);
}

Reply tableHostIP(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    uint32_t handle = 0;
    if (!Reader(req.body).u32(0, handle)) return result(kBadArgument);
    if (auto d = service.remote_->find(handle))
        return textReply(d->host + ":" + std::to_string(d->port));
    Stmt q = service.db().prepare("SELECT 1 FROM quirn_tables WHERE id = ?");
    q.bind(1, int64_t{handle});
    // A table of this server's own has no other host: an empty text.
    return q.row() ? Reply{} : result(kNoTable);
}

Reply tableHitCount(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    // The body is 12 bytes that name the record set, then the table's name. This check also keeps
    // the subtraction of 12 below from wrapping; the name may end at a zero or with the body.
    if (!b.has(0, 12)) return result(kBadArgument);
    RecordSet* set = service.findSet(s, b.sub(0, 12));
    if (set == nullptr) return result(kBadQueryId);
    const std::string table = ansiToUtf8(
        std::string(reinterpret_cast<const char*>(b.data()) + 12,
                    strnlen(reinterpret_cast<const char*>(b.data()) + 12, b.size() - 12)));
    if (table.empty()) return result(kBadArgument);
    const int32_t count = static_cast<int32_t>(std::min<size_t>(set->count(), INT32_MAX));
    std::set<std::string> from;
    if (set->writable) {
        // A writable set keeps the name of its table, so its query need not be prepared again.
        from.insert(set->table);
    } else {
        // The tables its fields come from, as SQLite says when the query is prepared again.
        Stmt st;
        if (const int32_t e = service.prepareAsAccount(s, set->sql, st); e != kOk) return result(e);
        // The query is prepared but not run. SQLite gives the real table name behind an alias, and
        // none for a computed column, so a set of only such columns has no source and the answer
        // is 0.
        for (int c = 0; c < sqlite3_column_count(st.get()); ++c)
            if (const char* t = sqlite3_column_table_name(st.get(), c)) from.insert(t);
    }
    bool named = false;
    for (const auto& t : from) named = named || strcasecmp(t.c_str(), table.c_str()) == 0;
    if (!named) return result(0);
    // With one source, all records of the set count as that table's. With several, as in a join of
    // a and b, the set's count cannot be told apart by table.
    if (from.size() == 1) return result(count);
    s.lastError = "the records of the set come from several tables";
    return result(kUnsupportedCommand);
}
}  // namespace remote

}  // namespace quirnd
