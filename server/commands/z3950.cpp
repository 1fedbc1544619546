// Tables made from the records of a Z39.50 source (16394:0). The server searches the source
// with YAZ's ZOOM API, reads every record it fetched as MARCXML (YAZ turns MARC into it; a
// source of XML records sends it as it is), maps MARC fields and subfields to the table's
// fields by their names, and only then makes the table with its records in one transaction:
// a source that fails at any point leaves nothing behind.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <yaz/zoom.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "base/memory_budget.h"
#include "base/names.h"
#include "base/server_log.h"
#include "commands/handlers.h"
#include "commands/platform.h"
#include "core/service.h"
#include "proto/results.h"
#include "wire/table_record.h"

namespace quirnd {

using namespace quirn;

namespace {

// The request: the query (128 bytes), the source (200 bytes), the table's definition.
constexpr size_t kQueryText = 128;
// The offsets join without gaps: the source starts where the 128 bytes of the query end, and 128 +
// 200 gives 328, where the definition starts and runs to the end of the body.
constexpr size_t kSourceAt = 128;
constexpr size_t kTableAt = 328;
// The source's fields, by their offsets in the request.
constexpr size_t kHostAt = kSourceAt + 0;  // 64 bytes
// Four bytes read with u32, which is why the database starts at 68 and not at 66.
constexpr size_t kPortAt = kSourceAt + 64;
constexpr size_t kDatabaseAt = kSourceAt + 68;  // 64 bytes
constexpr size_t kSyntaxAt = kSourceAt + 132;   // 16 bytes each from here
constexpr size_t kElementsAt = kSourceAt + 148;
constexpr size_t kUserAt = kSourceAt + 164;
constexpr size_t kPasswordAt = kSourceAt + 180;
// Four bytes again, at 128 + 196 = 324, so they end at 328, which is kTableAt. Widening a field of
// the source means moving the offsets after it, this one and kTableAt together.
constexpr size_t kLimitAt = kSourceAt + 196;

// Stands in for a limit of 0 in the request. A limit above kMaxLimit is refused, not cut down to
// it.
constexpr uint32_t kDefaultLimit = 1000;
constexpr uint32_t kMaxLimit = 100000;
// One allowance for connecting, searching and fetching together, not for each step; the run's own
// deadline can make it shorter.
constexpr int kMaxSeconds = 90;
constexpr int kDatabaseUnavailable = 109;  // the Bib-1 diagnostic of a database it has not

// The request's source and query as createTable reads them, texts already in UTF-8. Before
// fetchRecords sees it, createTable has checked the host, port, query and limit and filled in
// defaults for an empty database, an empty syntax and a limit of 0.
struct Source {
    std::string host, database, syntax, elements, user, password, query;
    uint32_t port = 0, limit = 0;
};

// A text of a fixed field that ends within it.
bool fieldText(const Reader& b, size_t at, size_t n, std::string& out) {
    // A text as long as its field has no terminator inside it and is refused, so a 16-byte field
    // carries at most 15 bytes. The length is checked before the conversion, since UTF-8 can take
    // more bytes than the client's code page.
    if (!b.fixedText(at, n, out) || out.size() >= n) return false;
    out = ansiToUtf8(out);
    return true;
}

using Connection =
    std::unique_ptr<std::remove_pointer_t<ZOOM_connection>, void (*)(ZOOM_connection)>;
using ResultSet = std::unique_ptr<std::remove_pointer_t<ZOOM_resultset>, void (*)(ZOOM_resultset)>;
using Query = std::unique_ptr<std::remove_pointer_t<ZOOM_query>, void (*)(ZOOM_query)>;
using Options = std::unique_ptr<std::remove_pointer_t<ZOOM_options>, void (*)(ZOOM_options)>;
using XmlDoc = std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)>;

// Names the source in error texts and in the log line, so the user and the password are left out
// of it.
std::string where(const Source& src) {
    return "the Z39.50 source " + src.host + ":" + std::to_string(src.port) + "/" + src.database;
}

// The code of a failure the connection reports, with the last error set.
int32_t sourceFailure(Session& s, const Source& src, ZOOM_connection c) {
    const char* message = nullptr;
    const char* info = nullptr;
    // ZOOM keeps the ownership of both texts, so they are copied into lastError here, while the
    // connection still exists.
    const int error = ZOOM_connection_error(c, &message, &info);
    std::string text = where(src) + ": " + (message ? message : "failed");
    if (info != nullptr && *info != 0) text += " (" + std::string(info) + ")";
    s.lastError = text;
    switch (error) {
        case ZOOM_ERROR_CONNECT:
            return kNoAnswer;
        case ZOOM_ERROR_CONNECTION_LOST:
            return kConnectionBroken;
        case ZOOM_ERROR_TIMEOUT:
            return kTimedOut;
        // The source answered but turned the session down at its start, which is where the user
        // and password are presented.
        case ZOOM_ERROR_INIT:
            return kWrongPassword;
        case ZOOM_ERROR_DECODE:
            return kBadMessage;
        case ZOOM_ERROR_MEMORY:
            return kNoMemory;
        case ZOOM_ERROR_UNSUPPORTED_QUERY:
        case ZOOM_ERROR_INVALID_QUERY:
        case ZOOM_ERROR_CQL_PARSE:
        case ZOOM_ERROR_CQL_TRANSFORM:
            return kBadArgument;
        default:
            // The source's own diagnostics: a database it has not, or a query it refuses.
            if (error == kDatabaseUnavailable) return kNoTable;
            // ZOOM's own codes begin at ZOOM_ERROR_CONNECT, so a smaller positive number is a
            // diagnostic the source sent. Code 109 has to be tested first, or this range would
            // take it too.
            if (error > 0 && error < ZOOM_ERROR_CONNECT) return kBadArgument;
            return kUnexpectedError;
    }
}

// The type is tested first because text and comment nodes have names as well. The name is compared
// without its namespace prefix, so both record and marc:record match when the prefix is declared.
bool named(xmlNodePtr n, const char* name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// xmlGetProp hands out a copy that has to be freed here. A missing attribute comes back as an
// empty string, which marcValues then refuses as a tag or a subfield code.
std::string attribute(xmlNodePtr n, const char* name) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    if (v == nullptr) return {};
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// The text of the node and of everything nested in it. As in attribute, libxml2 allocates the
// result and it is copied and freed here.
std::string content(xmlNodePtr n) {
    xmlChar* v = xmlNodeGetContent(n);
    if (v == nullptr) return {};
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return s;
}

// The first call for a key creates its entry even when the value is empty, so the table's field
// becomes an empty text and not null. Values "Whales" and "Ships" under f650 give "Whales; Ships";
// no separator is put after an empty start.
void add(std::map<std::string, std::string>& values, const std::string& key,
         const std::string& value) {
    std::string& v = values[key];
    if (!v.empty()) v += "; ";
    v += value;
}

// A tag of three letters or digits, a subfield code of one.
bool validTag(const std::string& tag) {
    // The fixed length keeps the keys apart: fTTT has four characters, fTTTc five and leader six.
    // The cast matters because isalnum is undefined for a negative char, which a UTF-8 byte can
    // be.
    return tag.size() == 3 && std::all_of(tag.begin(), tag.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0;
           });
}

// Searches depth first in document order and returns the first record element, so it is found both
// as the root and inside a wrapper such as collection. The recursion goes as deep as the elements
// nest, which libxml2's parser limits as marcValues does not pass XML_PARSE_HUGE.
xmlNodePtr findRecord(xmlNodePtr n) {
    for (; n != nullptr; n = n->next) {
        if (named(n, "record")) return n;
        if (n->type == XML_ELEMENT_NODE)
            if (xmlNodePtr r = findRecord(n->children)) return r;
    }
    return nullptr;
}

// The values of a MARCXML record by field name: fTTT for a control field, or a data field's
// subfields joined by spaces; fTTTc for subfield c of data field TTT; leader. Repeated fields
// are joined by "; ". False when the record is no MARCXML record.
bool marcValues(const std::string& xml, std::map<std::string, std::string>& values) {
    // No network, no external entities, no entity substitution: the record is the source's,
    // which this server does not trust.
    XmlDoc doc(
        xmlReadMemory(xml.data(), static_cast<int>(std::min<size_t>(xml.size(), INT32_MAX)),
                      nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    // A record of a source declares no document type: one that declares entities could make a
    // small record expand into a huge one, or name files of this machine.
    if (!doc || doc->intSubset != nullptr || doc->extSubset != nullptr) return false;
    // From here a false can leave values partly filled; fetchRecords gives each record a fresh map
    // and drops it on failure.
    xmlNodePtr record = findRecord(xmlDocGetRootElement(doc.get()));
    if (record == nullptr) return false;
    // Only direct children of the record are looked at, and elements of other names are passed
    // over without failing the record.
    for (xmlNodePtr f = record->children; f != nullptr; f = f->next) {
        if (named(f, "leader")) {
            add(values, "leader", content(f));
        } else if (named(f, "controlfield")) {
            const std::string tag = attribute(f, "tag");
            if (!validTag(tag)) return false;
            add(values, "f" + lowerAscii(tag), content(f));
        } else if (named(f, "datafield")) {
            const std::string tag = lowerAscii(attribute(f, "tag"));
            if (!validTag(tag)) return false;
            // Collects the subfields in their order for the key without a code. A field 245 with a
            // "Moby Dick" and c "Melville" gives f245a, f245c and f245 = "Moby Dick Melville".
            std::string whole;
            for (xmlNodePtr sf = f->children; sf != nullptr; sf = sf->next) {
                if (!named(sf, "subfield")) continue;
                const std::string code = lowerAscii(attribute(sf, "code"));
                if (code.size() != 1 || std::isalnum(static_cast<unsigned char>(code[0])) == 0)
                    return false;
                const std::string text = content(sf);
                std::string key = "f";
                key += tag;
                key += code;
                add(values, key, text);
                whole += (whole.empty() ? "" : " ") + text;
            }
            // Added once per data field after its subfields, so a repeated tag is joined by "; "
            // between fields while the subfields inside one stay joined by spaces.
            add(values, "f" + tag, whole);
        }
    }
    return true;
}

// The records of the source, each as the values of the table's fields (empty optional: null).
using Row = std::vector<std::optional<std::string>>;

// Connects, searches and fills rows in the source's order, with one entry per table field in the
// order of fields; makeTable relies on that order when it binds. On failure it returns a code and
// rows may hold the records read so far, which createTable then discards.
int32_t fetchRecords(Service& service, Session& s, const Source& src,
                     const std::vector<TableDef::Field>& fields, std::vector<Row>& rows,
                     HeldBytes& held) {
#ifdef QUIRND_NO_REMOTE_LOGINS
    // The fuzzers' build reaches no source, so that no input sends traffic to what listens here.
    (void)service;
    (void)fields;
    (void)rows;
    (void)held;
    s.lastError = where(src) + ": this build reaches no source";
    return kNoAnswer;
#endif
    // May be null, in which case only the kMaxSeconds allowance applies.
    RunControl* run = service.runControl();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kMaxSeconds);
    if (run != nullptr) deadline = std::min(deadline, run->deadline);
    const auto secondsLeft = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
        // Rounds up to whole seconds, so 1500 ms left gives "2". With nothing left it still gives
        // "1", so a ZOOM call may run slightly past the deadline; the check at the head of the
        // record loop ends the fetch then.
        return std::to_string(std::clamp<int64_t>((ms + 999) / 1000, 1, kMaxSeconds));
    };

    // The owners are declared in the order they depend on each other, so they are released in
    // reverse: result set, query, connection, options.
    Options o(ZOOM_options_create(), ZOOM_options_destroy);
    if (!o) return kNoMemory;
    ZOOM_options_set(o.get(), "timeout", secondsLeft().c_str());
    ZOOM_options_set(o.get(), "databaseName", src.database.c_str());
    ZOOM_options_set(o.get(), "preferredRecordSyntax", src.syntax.c_str());
    if (!src.elements.empty()) ZOOM_options_set(o.get(), "elementSetName", src.elements.c_str());
    if (!src.user.empty()) ZOOM_options_set(o.get(), "user", src.user.c_str());
    if (!src.password.empty()) ZOOM_options_set(o.get(), "password", src.password.c_str());
    // The records come with the search's answer, as many at once as the limit asks.
    ZOOM_options_set(o.get(), "count", std::to_string(src.limit).c_str());
    // Records that do not come with the search's answer are asked for in portions of 100.
    ZOOM_options_set(o.get(), "presentChunk", "100");
    Connection c(ZOOM_connection_create(o.get()), ZOOM_connection_destroy);
    if (!c) return kNoMemory;
    const std::string address = "tcp:" + src.host + ":" + std::to_string(src.port);
    // Port 0 tells ZOOM that the address already contains the port. The call returns nothing, so
    // the connection's error code is read right after it, as after the search and each record.
    ZOOM_connection_connect(c.get(), address.c_str(), 0);
    if (ZOOM_connection_errcode(c.get()) != ZOOM_ERROR_NONE) return sourceFailure(s, src, c.get());

    Query q(ZOOM_query_create(), ZOOM_query_destroy);
    if (!q) return kNoMemory;
    constexpr std::string_view kCql = "cql:";
    // A query "cql:title=whale" goes out as the CQL text "title=whale"; without the prefix, as in
    // "@attr 1=4 whale", it is parsed as PQF. A query shorter than the prefix simply compares
    // unequal.
    const bool cql = src.query.compare(0, kCql.size(), kCql) == 0;
    if ((cql ? ZOOM_query_cql(q.get(), src.query.c_str() + kCql.size())
             : ZOOM_query_prefix(q.get(), src.query.c_str())) != 0) {
        s.lastError =
            where(src) + ": the query is not valid " + (cql ? "CQL" : "PQF") + ": " + src.query;
        return kBadArgument;
    }
    // Connecting has used up part of the time, so the timeout is set anew from what is left; the
    // loop does the same before each record.
    ZOOM_connection_option_set(c.get(), "timeout", secondsLeft().c_str());
    ResultSet rs(ZOOM_connection_search(c.get(), q.get()), ZOOM_resultset_destroy);
    if (ZOOM_connection_errcode(c.get()) != ZOOM_ERROR_NONE || !rs)
        return sourceFailure(s, src, c.get());
    // With 5000 hits and a limit of 1000, 1000 records are read. No hits is no error: the loop
    // does not run and the table is made empty.
    const size_t count = std::min<size_t>(ZOOM_resultset_size(rs.get()), src.limit);
    const uint64_t maxBytes = service.config_.limits.maxResultBytes;
    uint64_t bytes = 0;
    rows.clear();
    for (size_t i = 0; i < count; ++i) {
        if (std::chrono::steady_clock::now() >= deadline || (run != nullptr && run->expired())) {
            s.lastError = where(src) + ": the records did not arrive within the time limit";
            return service.stopped(s, kTimedOut);
        }
        ZOOM_connection_option_set(c.get(), "timeout", secondsLeft().c_str());
        // May have to wait for the source when the record has not arrived yet. The record belongs
        // to the result set, so it is not freed here.
        ZOOM_record rec = ZOOM_resultset_record(rs.get(), i);
        if (ZOOM_connection_errcode(c.get()) != ZOOM_ERROR_NONE)
            return sourceFailure(s, src, c.get());
        const char* message = nullptr;
        const char* info = nullptr;
        const char* set = nullptr;
        // A source can send a diagnostic in place of a single record, which the connection's error
        // code does not show.
        if (rec == nullptr || ZOOM_record_error(rec, &message, &info, &set) != 0) {
            s.lastError = where(src) + ": record " + std::to_string(i + 1) + " did not come" +
                          (message ? std::string(": ") + message : std::string());
            return kReadRecordFailed;
        }
        int len = 0;
        const char* xml = ZOOM_record_get(rec, "xml", &len);
        std::map<std::string, std::string> values;
        if (xml == nullptr || len <= 0 ||
            !marcValues(std::string(xml, static_cast<size_t>(len)), values)) {
            s.lastError = where(src) + ": record " + std::to_string(i + 1) +
                          " is no MARC record the server can read";
            return kRecordFormat;
        }
        int textLen = 0;
        // The record as readable text, for a table field named record. marcValues has finished
        // with xml by now, so it does not matter whether this call reuses the same buffer. If
        // there is no text, that field becomes null.
        const char* text = ZOOM_record_get(rec, "render", &textLen);
        Row row;
        // An estimate of the row's memory: the vector and its slots count even when the values are
        // null, so a table of many empty fields also uses up the limits.
        uint64_t rowBytes = sizeof(Row) + fields.size() * sizeof(std::optional<std::string>);
        for (const auto& f : fields) {
            // The keys of values are lower case, so a table field F245A finds f245a. A name that
            // matches nothing in the record is null, not an error.
            const std::string key = lowerAscii(f.name);
            if (key == "record" && text != nullptr && textLen > 0) {
                row.emplace_back(std::string(text, static_cast<size_t>(textLen)));
            } else if (auto it = values.find(key); it != values.end()) {
                row.emplace_back(it->second);
            } else {
                row.emplace_back();
            }
            if (row.back()) rowBytes += row.back()->size();
        }
        bytes += rowBytes;
        // Two limits in turn: this one bounds a single request by the bytes of all its rows, the
        // next asks for this row's share of the memory that clients have in common.
        if (bytes > maxBytes) {
            s.lastError = where(src) + ": the records hold more than --max-result-bytes";
            return kTooMuchData;
        }
        // The bytes are claimed before the row is kept. The holder belongs to createTable because
        // the rows live on after this function, until the table is written.
        if (!held.grow(rowBytes)) {
            s.lastError = where(src) +
                          ": the server holds as much as it may for its clients "
                          "(--max-memory); try again later";
            return kServerBusy;
        }
        rows.push_back(std::move(row));
    }
    return kOk;
}

// Makes the table and writes its records in one transaction; the full-text index is built over
// them as for any table.
int32_t makeTable(Service& service, Session& s, const Reader& definition, const std::string& name,
                  const std::vector<TableDef::Field>& fields, const std::vector<Row>& rows) {
    std::string columns;
    std::vector<std::string> textColumns;
    // Both checks of the definition come before the transaction, so a refused one never opens it.
    if (const int32_t e = Service::columnsFor(fields, columns, textColumns); e != kOk) return e;
    bool words = false;
    if (const int32_t e = Service::indexForm(fields, words); e != kOk) return e;
    Database& db = service.db();
    Database::Transaction tx(db);
    if (!tx.ok()) return service.stopped(s, kCreateFailed);
    Service::SchemaTouch touch{&service};
    const std::string create = "CREATE TABLE " + quoteIdent(name) + " (" + columns + ")";
    if (!db.exec(create.c_str())) return kCreateFailed;
    // Built side by side, one mark per column: fields f245a and f650 give two quoted names and "?,
    // ?". Values are bound to the marks, so the text of a record is never part of the statement.
    std::string cols, marks;
    for (const auto& f : fields) {
        cols += (cols.empty() ? "" : ", ") + quoteIdent(f.name);
        marks += marks.empty() ? "?" : ", ?";
    }
    Stmt ins =
        db.prepare("INSERT INTO " + quoteIdent(name) + " (" + cols + ") VALUES (" + marks + ")");
    if (!ins) return kCreateFailed;
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t k = 0; k < fields.size(); ++k) {
            // SQLite numbers parameters from 1, while fields and the row's values count from 0.
            const int c = static_cast<int>(k + 1);
            if (rows[i][k])
                ins.bind(c, *rows[i][k]);
            else
                ins.bindNull(c);
        }
        if (!ins.run()) {
            s.lastError = "record " + std::to_string(i + 1) +
                          " of the source does not fit the "
                          "table's fields: " +
                          db.lastError();
            return service.stopped(s, kRecordFormat);
        }
        // The one prepared statement serves all rows and has to be reset before it is bound again.
        ins.reset();
    }
    // Lets go of the insert before finishTable works on the table, as the catalogue's statement is
    // let go of before the commit.
    ins = Stmt();
    if (!service.finishTable(name, fields, !rows.empty())) return kCreateFailed;
    // Stores the head and one entry per field, so bytes that follow the definition in the request
    // do not enter the catalogue.
    const size_t length = table_record::kHeadSize + table_record::kFieldSize * fields.size();
    Stmt cat = db.prepare("INSERT INTO quirn_tables(name, structure) VALUES(?, ?)");
    cat.bind(1, name).bindBlob(2, definition.data(), length);
    if (!cat.run()) return kCreateFailed;
    cat = Stmt();
    // Until this succeeds nothing is final: the table, its rows and its catalogue entry are
    // committed together, and the returns above leave without committing.
    if (!tx.commit()) return service.stopped(s, kCreateFailed);
    return kOk;
}

}  // namespace

namespace z3950 {

// Checks all it can without the source first, then fetches, then writes. The source may take up to
// kMaxSeconds, so no transaction is open while the records arrive.
Reply createTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const Reader b(rq.msg.body);
    Source src;
    // The length is tested first, so the subtraction that sizes the definition below cannot wrap.
    if (!b.has(0, kTableAt) || !fieldText(b, 0, kQueryText, src.query) ||
        !fieldText(b, kHostAt, 64, src.host) || !b.u32(kPortAt, src.port) ||
        !fieldText(b, kDatabaseAt, 64, src.database) || !fieldText(b, kSyntaxAt, 16, src.syntax) ||
        !fieldText(b, kElementsAt, 16, src.elements) || !fieldText(b, kUserAt, 16, src.user) ||
        !fieldText(b, kPasswordAt, 16, src.password) || !b.u32(kLimitAt, src.limit)) {
        s.lastError =
            "a Z39.50 table's request is the query, the source and the definition, "
            "texts ending within their fields";
        return result(kBadArgument);
    }
    const Reader definition = b.sub(kTableAt, b.size() - kTableAt);
    std::string name;
    std::vector<TableDef::Field> fields;
    if (const int32_t e = Service::readDefinition(definition, name, fields); e != kOk)
        return result(e);
    if (!isValidName(name, 255) || isSystemTable(name)) return result(kBadTableName);
    {
        // The column texts are thrown away: columnsFor is called here so that a bad definition
        // fails before the source is contacted, and makeTable builds them again.
        std::string columns;
        std::vector<std::string> textColumns;
        if (const int32_t e = Service::columnsFor(fields, columns, textColumns); e != kOk)
            return result(e);
        // Ignores case, as SQLite does for table names, and also finds indexes and views of that
        // name. The block ends the statement before the long wait; should the name be taken
        // meanwhile, CREATE TABLE fails in makeTable.
        Stmt e = service.db().prepare("SELECT 1 FROM sqlite_master WHERE name = ? COLLATE NOCASE");
        e.bind(1, name);
        if (e.row()) return result(kTableExists);
    }

    const bool anyHost = service.config_.remoteAnyHost;
    // Fifteen bytes is the length of 255.255.255.255. A colon is refused because the host is
    // pasted before ":port" in the address.
    if (src.host.empty() || src.host.size() > 15 || src.host.find(':') != std::string::npos ||
        (!anyHost && !platform::isLoopbackHost(src.host)) || src.host == "[::1]") {
        s.lastError = anyHost ? "a Z39.50 source's host is an IPv4 address or a name"
                              : "a Z39.50 source is on this machine (127.x.x.x or localhost; "
                                "quirnd --remote-any-host allows others)";
        return result(kBadArgument);
    }
    // The port arrives as 32 bits, so values such as 70000 are possible and must be caught here.
    if (src.port == 0 || src.port > 65535) {
        s.lastError = "a Z39.50 source's port is 1 to 65535";
        return result(kBadArgument);
    }
    if (src.query.empty()) {
        s.lastError = "a Z39.50 table needs a query (PQF, or CQL after cql:)";
        return result(kBadArgument);
    }
    if (src.database.empty()) src.database = "Default";
    if (src.syntax.empty()) src.syntax = "usmarc";
    // Has to come before the comparison with kMaxLimit and before fetchRecords, where a limit of 0
    // would read no records.
    if (src.limit == 0) src.limit = kDefaultLimit;
    if (src.limit > kMaxLimit) {
        s.lastError = "a Z39.50 table takes at most " + std::to_string(kMaxLimit) + " records";
        return result(kBadArgument);
    }

    std::vector<Row> rows;
    HeldBytes held(&service.budget());
    if (const int32_t e = fetchRecords(service, s, src, fields, rows, held); e != kOk)
        return result(e);
    if (const int32_t e = makeTable(service, s, definition, name, fields, rows); e != kOk)
        return result(e);
    // Announced and logged only after makeTable has committed, so neither tells of a table that
    // was not made.
    service.clusterEvent(Service::ClusterEvent::kTableCreated, s.user, name);
    logLine("table " + name + " made from " + std::to_string(rows.size()) + " records of " +
            where(src));
    return result(kOk);
}

}  // namespace z3950

}  // namespace quirnd
