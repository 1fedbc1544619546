// Tables: creation from the table definition record, description, drop, clear, rename, and
// the catalog listings. Each table is an SQLite table of the same name; its text fields are
// indexed in an FTS5 table "<name>$fts" kept up to date by triggers.
#include <strings.h>

#include <cstring>

#include "commands/command_checks.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/results.h"
#include "sql/fts_tokenizer.h"
#include "wire/table_record.h"

namespace quirnd {

using namespace quirn;

namespace {

using namespace table_record;

const char* sqlType(int sn) {
    switch (sn) {
        case kInteger:
        case kInt64:
        case kAuto:
            return "INTEGER";
        case kNum:
            return "REAL";
        case kVector:
        case kSob:
        case kLob:
        case kDob:
            return "BLOB";
        case kVirtual:
        case kRecordId:
        case kRelevant:
        case kSnapshot:
            return "";
        default:
            return "TEXT";
    }
}

// The storage classes a numeric field may hold (after SQLite's conversion of the value to the
// column's affinity), or null for a field of another type.
const char* numericKinds(int sn) {
    switch (sn) {
        case kInteger:
        case kInt64:
        case kAuto:
            return "'integer', 'null'";
        case kNum:
            return "'real', 'integer', 'null'";
        default:
            return nullptr;
    }
}

// Index types (the value1 of a field record) that ask for an index of the field's values: the
// value types (INTEGER 2049 to INT64 2055) and the key types of texts (ECHAR 2057, MVCHAR 2058,
// EMVCHAR 2059, STRING 2061, STRCHAR 2062, MSTRCHAR 2063). CHAR 2056 and WORD 2060, like the
// text types from 2064 on, choose the form of the full-text index instead.
bool valueIndex(uint32_t indexType) {
    return (indexType >= 2049 && indexType <= 2055) || indexType == 2057 || indexType == 2058 ||
           indexType == 2059 || (indexType >= 2061 && indexType <= 2063);
}

// The index of a field's values: "<table>$index$<field>" (names of tables and fields have no
// '$', so it is no other object's name).
std::string fieldIndex(const std::string& table, const std::string& field) {
    return "CREATE INDEX " + quoteIdent(table + "$index$" + field) + " ON " + quoteIdent(table) +
           "(" + quoteIdent(field) + ")";
}

bool fullText(int sn) {
    switch (sn) {
        case kChar:
        case kVchar:
        case kMvchar:
        case kLmvchar:
        case kMtext:
        case kLtext:
        case kDocument:
        case kXml:
        case kPtext:
            return true;
        default:
            return false;
    }
}

bool reservedField(const std::string& n) {
    return strcasecmp(n.c_str(), "rowid") == 0 || strcasecmp(n.c_str(), "oid") == 0 ||
           strcasecmp(n.c_str(), "_rowid_") == 0;
}

// The trigger that gives an AUTO field left empty the record's row id (it writes the table
// itself, so it needs no trusted schema).
std::string autoTrigger(const std::string& table, size_t field, const std::string& name) {
    const std::string t = quoteIdent(table), f = quoteIdent(name);
    std::string sql = "CREATE TRIGGER ";
    sql += quoteIdent(table + "$auto" + std::to_string(field));
    sql += " AFTER INSERT ON ";
    sql += t;
    sql += " WHEN new.";
    sql += f;
    sql += " IS NULL BEGIN UPDATE ";
    sql += t;
    sql += " SET ";
    sql += f;
    sql += " = new.rowid WHERE rowid = new.rowid; END";
    return sql;
}

}  // namespace

namespace {

// Reads the name and fields of a wire-form definition; 0 or the code of what is wrong.
int32_t parseDefinition(Reader b, std::string& name, std::vector<TableDef::Field>* out);

}  // namespace

bool Service::loadTable(const std::string& name, TableDef& def) {
    Stmt q = db().prepare("SELECT id, name, structure FROM quirn_tables WHERE name = ?");
    q.bind(1, name);
    if (!q.row()) return false;
    def.id = q.i64(0);
    def.name = q.text(1);
    def.structure = q.blob(2);
    std::string ignored;
    def.fields.clear();
    parseDefinition(Reader(def.structure), ignored, &def.fields);
    return true;
}

namespace {

int32_t parseDefinition(Reader b, std::string& name, std::vector<TableDef::Field>* out) {
    int32_t count;
    if (!proto::readText(b, 0, Head::name, name) || !b.i32(kFieldCountAt, count))
        return kBadArgument;
    name = ansiToUtf8(name);
    if (count < 1 || count > kMaxFields) return kCreateFailed;
    if (!b.has(kHeadSize, kFieldSize * static_cast<size_t>(count))) return kBadArgument;
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = Head::fieldAt(static_cast<size_t>(i));
        TableDef::Field f;
        uint32_t type = 0, length = 0;
        proto::readText(b, at, Field::name, f.name);
        proto::readBits(b, at, Field::typeSN, type);
        proto::readU32(b, at, Field::indexType, f.indexType);
        proto::readU32(b, at, Field::length, length);
        f.name = ansiToUtf8(f.name);
        f.type = static_cast<int>(type);
        f.length = length;
        if (out) out->push_back(std::move(f));
    }
    return kOk;
}

}  // namespace

bool Service::buildFullText(const std::string& table, const std::vector<std::string>& columns,
                            bool words) {
    if (columns.empty()) return true;
    // The index reads the records from the table (its content) and is written by the server
    // as records change (see fulltext_sync.h).
    std::string cols;
    for (const auto& c : columns) cols += ", " + quoteIdent(c);
    const std::string create = "CREATE VIRTUAL TABLE " + quoteIdent(ftsName(table)) +
                               " USING fts5(" + cols.substr(2) + ", content='" + table +
                               "', tokenize='" + kTokenizerName + (words ? " " : "") +
                               (words ? kWordsOption : "") + "')";
    return db().exec(create.c_str());
}

int32_t Service::readDefinition(Reader block, std::string& name,
                                std::vector<TableDef::Field>& fields) {
    fields.clear();
    return parseDefinition(block, name, &fields);
}

int32_t Service::columnsFor(const std::vector<TableDef::Field>& fields, std::string& columns,
                            std::vector<std::string>& textColumns) {
    std::vector<std::string> seen;
    columns.clear();
    textColumns.clear();
    for (const auto& f : fields) {
        if (!isValidName(f.name, 63) || reservedField(f.name)) return kBadFieldName;
        const std::string low = lowerAscii(f.name);
        for (const auto& s : seen)
            if (s == low) return kBadFieldName;
        seen.push_back(low);
        if (f.type < kInteger || f.type > kPtext) return kCreateFailed;
        if (!columns.empty()) columns += ", ";
        columns += quoteIdent(f.name);
        if (*sqlType(f.type)) columns += std::string(" ") + sqlType(f.type);
        // A declared length of a character field holds on every write, whichever road it
        // takes (SQL, added records, fields set through a record set, BLOB pieces).
        if ((f.type == kChar || f.type == kVchar) && f.length > 0 && f.length < 0x7FFFFFFF)
            columns += " CONSTRAINT " + quoteIdent(f.name + kLengthConstraint) + " CHECK(length(" +
                       quoteIdent(f.name) + ") <= " + std::to_string(f.length) + ")";
        // So does its type: SQLite keeps a text that does not read as a number in a numeric
        // column as that text, so a number field would silently hold words.
        if (const char* kinds = numericKinds(f.type); kinds != nullptr)
            columns += " CONSTRAINT " + quoteIdent(f.name + kTypeConstraint) + " CHECK(typeof(" +
                       quoteIdent(f.name) + ") IN (" + kinds + "))";
        if (fullText(f.type)) textColumns.push_back(f.name);
    }
    return kOk;
}

bool Service::finishTable(const std::string& table, const std::vector<TableDef::Field>& fields,
                          bool hasRecords, bool local) {
    if (!local) return true;
    // AUTO fields take the record's row number when a record is added without them.
    // Fields whose index type asks for it get an index of their values, which SQLite reads
    // for the statements that look them up.
    std::vector<std::string> textColumns;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fullText(fields[i].type)) textColumns.push_back(fields[i].name);
        if (valueIndex(fields[i].indexType) &&
            !db().exec(fieldIndex(table, fields[i].name).c_str()))
            return false;
        if (fields[i].type != kAuto) continue;
        if (!db().exec(autoTrigger(table, i, fields[i].name).c_str())) return false;
    }
    bool words = false;
    indexForm(fields, words);
    if (!buildFullText(table, textColumns, words)) return false;
    if (textColumns.empty() || !hasRecords) return true;
    const std::string fts = quoteIdent(ftsName(table));
    const std::string rebuild = "INSERT INTO " + fts + "(" + fts + ") VALUES('rebuild')";
    return db().exec(rebuild.c_str());
}

int32_t Service::createTableFrom(Reader block) {
    std::string name;
    std::vector<TableDef::Field> fields;
    if (const int32_t e = readDefinition(block, name, fields); e != kOk) return e;
    if (!isValidName(name, 255) || isSystemTable(name)) return kBadTableName;
    std::string columns;
    std::vector<std::string> textColumns;
    if (const int32_t e = columnsFor(fields, columns, textColumns); e != kOk) return e;
    bool words = false;
    if (const int32_t bad = indexForm(fields, words); bad != kOk) return bad;
    Stmt e = db().prepare("SELECT 1 FROM sqlite_master WHERE name = ? COLLATE NOCASE");
    e.bind(1, name);
    if (e.row()) return kTableExists;
    e = Stmt();

    Database::Transaction tx(db());
    if (!tx.ok()) return kCreateFailed;
    const std::string create = "CREATE TABLE " + quoteIdent(name) + " (" + columns + ")";
    if (!db().exec(create.c_str()) || !finishTable(name, fields, false)) return kCreateFailed;
    const size_t length = kHeadSize + kFieldSize * fields.size();
    Stmt ins = db().prepare("INSERT INTO quirn_tables(name, structure) VALUES(?, ?)");
    ins.bind(1, name).bindBlob(2, block.data(), length);
    if (!ins.run()) return kCreateFailed;
    ins = Stmt();
    if (!tx.commit()) return kCreateFailed;
    schemaChanged();
    clusterEvent(ClusterEvent::kTableCreated, "", name);
    return kOk;
}

namespace catalog {
Reply createTable(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    if (req.sub() == 138) {
        // The first block names the database; there is one, "main".
        std::string dbName;
        if (!b.fixedText(0, 128, dbName)) return result(kBadArgument);
        if (!dbName.empty() && strcasecmp(dbName.c_str(), "main") != 0) return result(kBadArgument);
        b = b.sub(128, b.size() - std::min<size_t>(128, b.size()));
    }
    return result(service.createTableFrom(b));
}

Reply describeTable(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    TableDef def;
    if (!service.loadTable(ansiToUtf8(Reader(req.body).textFrom(0)), def)) return result(kNoTable);
    Reply r;
    r.data = std::move(def.structure);
    return r;
}

Reply dropTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    TableDef def;
    const std::string name = ansiToUtf8(Reader(req.body).textFrom(0));
    if (isSystemTable(name)) return result(kDropSystemTable);
    if (!service.loadTable(name, def)) return result(kNoTable);
    if (const int32_t u = service.unionGuard(s, def, true); u != Service::kNotUnion)
        return result(u);
    // Dropping a table deletes its records, which needs the delete right as their DELETE
    // would. A drop is no statement an account may run, so the grants are read here.
    const int32_t refused = s.rights == nullptr
                                ? kNoDeleteRight
                                : firstMissingRight(s.rights->on(def.name), kRightDelete);
    if (refused != kOk) {
        s.lastError = "not allowed: dropping " + def.name + " deletes its records";
        return result(refused);
    }
    Database::Transaction tx(service.db());
    const std::string dropFts = "DROP TABLE IF EXISTS " + quoteIdent(ftsName(def.name));
    const std::string drop = "DROP TABLE " + quoteIdent(def.name);
    Stmt del = service.db().prepare("DELETE FROM quirn_tables WHERE id = ?");
    del.bind(1, def.id);
    if (!tx.ok() || !service.db().exec(dropFts.c_str()) || !service.db().exec(drop.c_str()) ||
        !del.run())
        return result(kDropFailed);
    del = Stmt();
    if (!tx.commit()) return result(kDropFailed);
    service.schemaChanged();
    service.clusterEvent(Service::ClusterEvent::kTableDropped, s.user, def.name);
    return result(kOk);
}

Reply clearTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    TableDef def;
    const std::string name = ansiToUtf8(Reader(req.body).textFrom(0));
    if (isSystemTable(name)) return result(kClearSystemTable);
    if (!service.loadTable(name, def)) return result(kNoTable);
    if (!service.unionMembers(def.name).empty()) {
        s.lastError = def.name + " is a union table: its records are its members'";
        return result(kClearFailed);
    }
    // A delete of the account's own, under its grants: clearing needs the delete right.
    Stmt del;
    if (const int32_t e = service.prepareAsAccount(s, "DELETE FROM " + quoteIdent(def.name), del);
        e != kOk)
        return result(isRefusal(e) ? e : kClearFailed);
    Database::Transaction tx(service.db());
    if (!tx.ok() || !del.run()) return result(service.stopped(s, kClearFailed));
    del = Stmt();
    if (!tx.commit()) return result(service.stopped(s, kClearFailed));
    return result(kOk);
}

Reply renameTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    uint32_t a, n;
    if (!b.u32(0, a) || !b.u32(4, n) || !b.has(12, static_cast<uint64_t>(a) + n))
        return result(kBadArgument);
    const auto* p = reinterpret_cast<const char*>(b.data());
    const std::string from = ansiToUtf8(std::string(p + 12, a));
    const std::string to = ansiToUtf8(std::string(p + 12 + a, n));
    TableDef def;
    if (!service.loadTable(from, def)) return result(kNoTable);
    if (const int32_t u = service.unionGuard(s, def, false); u != Service::kNotUnion)
        return result(u);
    if (!isValidName(to, 255) || isSystemTable(to)) return result(kBadTableName);
    // A remote table's records are read from its far side: no index or trigger here.
    const bool local = !service.isRemoteTable(def.name.c_str());
    {
        Stmt e = service.db().prepare("SELECT 1 FROM sqlite_master WHERE name = ? COLLATE NOCASE");
        e.bind(1, to);
        if (e.row()) return result(kTableExists);
    }
    auto failed = [&](const std::string& what) {
        s.lastError = "the table cannot be renamed: " + what + ": " + service.db().lastError();
        return result(service.stopped(s, kAlterFailed));
    };
    Database::Transaction tx(service.db());
    if (!tx.ok()) return failed("no write transaction");
    // Also when it fails: its rollback disconnects the full-text tables.
    Service::SchemaTouch touched{&service};
    // The indexes and triggers name the table, so they are made anew under the new name.
    std::vector<std::pair<std::string, std::string>> named;
    {
        Stmt q = service.db().prepare(
            "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'index') AND "
            "tbl_name = ? AND sql IS NOT NULL");
        q.bind(1, def.name);
        while (q.row()) named.emplace_back(q.text(0), q.text(1));
    }
    for (const auto& [type, name] : named) {
        const std::string sql =
            (type == "index" ? "DROP INDEX " : "DROP TRIGGER ") + quoteIdent(name);
        if (!service.db().exec(sql.c_str()))
            return failed(
                std::string("its ").append(type).append(" ").append(name).append(" stays"));
    }
    // SQLite rewrites the views that read the table, and checks every view while it does: a
    // view that reads nothing any more (an older version let one be left so) would stop every
    // rename. Such views step aside for the rename and come back as they were.
    const auto dangling = Service::danglingViews(service.db());
    for (const auto& [view, sql] : dangling) {
        const std::string drop = "DROP VIEW " + quoteIdent(view);
        if (!service.db().exec(drop.c_str())) return failed("view " + view + " cannot be read");
    }
    const std::string dropFts = "DROP TABLE IF EXISTS " + quoteIdent(ftsName(def.name));
    const std::string alter =
        "ALTER TABLE " + quoteIdent(def.name) + " RENAME TO " + quoteIdent(to);
    if (!service.db().exec(dropFts.c_str())) return failed("its index stays");
    if (!service.db().exec(alter.c_str())) return failed("SQLite refused");
    for (const auto& [view, sql] : dangling)
        if (!service.db().exec(sql.c_str())) return failed("view " + view + " cannot be put back");
    if (!service.finishTable(to, def.fields, true, local))
        return failed("its index cannot be made");
    // The stored definition carries the new name.
    std::vector<uint8_t> structure = def.structure;
    table_record::setName(structure, to);
    Stmt up = service.db().prepare("UPDATE quirn_tables SET name = ?, structure = ? WHERE id = ?");
    up.bind(1, to).bindBlob(2, structure.data(), structure.size()).bind(3, def.id);
    if (!up.run()) return failed("its definition cannot be stored");
    up = Stmt();
    if (!tx.commit()) return failed("the change cannot be committed");
    return result(kOk);
}

Reply tableHandle(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    if (req.main() == 49 || req.main() == 70) {
        // By the handle that 50:0 gave.
        int32_t id;
        if (!b.i32(0, id)) return result(kBadArgument);
        Stmt q = service.db().prepare("SELECT 1 FROM quirn_tables WHERE id = ?");
        q.bind(1, id);
        if (!q.row()) return result(req.main() == 49 ? kCloseTableFailed : kNoTable);
        return result(kOk);
    }
    TableDef def;
    if (!service.loadTable(ansiToUtf8(b.textFrom(0)), def)) return result(kNoTable);
    return result(req.main() == 50 ? static_cast<int32_t>(def.id) : kOk);
}

Reply listings(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    auto isMain = [](const std::string& db) {
        return db.empty() || strcasecmp(db.c_str(), "main") == 0;
    };
    auto tableNames = [&] {
        std::string list;
        Stmt q = service.db().prepare("SELECT name FROM quirn_tables ORDER BY name");
        while (q.row()) {
            if (!list.empty()) list += ';';
            list += q.text(0);
        }
        return list;
    };
    switch (req.main()) {
        case 54:
            return textReply(tableNames());
        case 16388:
            return textReply("TABLE");
        case 16389:
            return result(1);
        case 16390: {
            int32_t index;
            if (!b.i32(0, index)) return result(kBadArgument);
            return index == 0 ? textReply("main") : result(kBadArgument);
        }
        case 16397:
            return textReply("main");
        case 81:
            return textReply("");
        case 80: {
            TableDef def;
            if (!service.loadTable(ansiToUtf8(b.textFrom(0)), def)) return result(kNoTable);
            return textReply("main");
        }
        case 16391:
            break;
    }
    if (req.sub() != 12) {
        if (!isMain(ansiToUtf8(b.textFrom(0)))) return result(kBadArgument);
        return textReply(tableNames());
    }
    // Table headers: the definition without its fields, in an element with room for one.
    if (!isMain(ansiToUtf8(b.textFrom(4)))) return result(kBadArgument);
    Reply r;
    Stmt q = service.db().prepare("SELECT structure FROM quirn_tables ORDER BY name");
    while (q.row()) {
        const std::vector<uint8_t> s = q.blob(0);
        const size_t at = r.data.size();
        r.data.resize(at + kHeadSize + kFieldSize, 0);
        std::memcpy(r.data.data() + at, s.data(), std::min(s.size(), kHeadSize));
    }
    return r;
}

Reply catalogQuery(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    auto set = std::make_unique<RecordSet>();
    auto text = [](std::string t) {
        Value v;
        v.kind = Value::kText;
        v.s = std::move(t);
        return v;
    };
    auto number = [](int64_t n) {
        Value v;
        v.kind = Value::kInteger;
        v.i = n;
        return v;
    };
    Stmt q = service.db().prepare("SELECT name, created FROM quirn_tables ORDER BY name");
    if (req.main() == 16391) {
        if (!Reader(req.body).textFrom(0).empty() &&
            strcasecmp(Reader(req.body).textFrom(0).c_str(), "main") != 0)
            return result(kBadArgument);
        set->names = {"name", "fields", "created"};
        while (q.row()) {
            TableDef def;
            service.loadTable(q.text(0), def);
            set->values.push_back(text(q.text(0)));
            set->values.push_back(number(static_cast<int64_t>(def.fields.size())));
            set->values.push_back(text(q.text(1)));
        }
    } else {
        set->names = {"table", "field", "position", "type", "length"};
        while (q.row()) {
            TableDef def;
            service.loadTable(q.text(0), def);
            for (size_t i = 0; i < def.fields.size(); ++i) {
                set->values.push_back(text(def.name));
                set->values.push_back(text(def.fields[i].name));
                set->values.push_back(number(static_cast<int64_t>(i)));
                set->values.push_back(number(def.fields[i].type));
                set->values.push_back(number(def.fields[i].length));
            }
        }
    }
    const int32_t count = static_cast<int32_t>(set->count());
    const int32_t id = service.enter(s, std::move(set));
    if (id < 0) return result(id);
    Reply r;
    Writer w;
    Service::putHandle(w, *s.sets[id]);
    r.data.assign(w.bytes().begin(), w.bytes().begin() + 12);
    r.result = count;
    return r;
}
}  // namespace catalog

}  // namespace quirnd
