// Access rights as the server resolves them: the tables that keep grants, and what a snapshot of
// one account's grants allows on a table and its fields.
#include "sql/rights.h"

#include <strings.h>

#include "sql/db.h"

namespace quirnd {

const char* const kRightsSchema = R"(
CREATE TABLE IF NOT EXISTS quirn_rights(
  kind INTEGER NOT NULL, who TEXT NOT NULL, object TEXT NOT NULL COLLATE NOCASE,
  mask INTEGER NOT NULL, PRIMARY KEY(kind, who, object));
CREATE TABLE IF NOT EXISTS quirn_field_rights(
  kind INTEGER NOT NULL, who TEXT NOT NULL, tbl TEXT NOT NULL COLLATE NOCASE,
  fields TEXT NOT NULL, PRIMARY KEY(kind, who, tbl));
CREATE TABLE IF NOT EXISTS quirn_addresses(
  kind INTEGER NOT NULL, who TEXT NOT NULL, rule TEXT NOT NULL, PRIMARY KEY(kind, who));
CREATE TABLE IF NOT EXISTS quirn_views(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, sql BLOB NOT NULL,
  creator TEXT NOT NULL, created TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TRIGGER IF NOT EXISTS quirn_users_gone AFTER DELETE ON quirn_users BEGIN
  DELETE FROM quirn_rights WHERE kind = 0 AND who = old.name;
  DELETE FROM quirn_field_rights WHERE kind = 0 AND who = old.name;
  DELETE FROM quirn_addresses WHERE kind = 0 AND who = old.name;
END;
CREATE TRIGGER IF NOT EXISTS quirn_groups_gone AFTER DELETE ON quirn_groups BEGIN
  DELETE FROM quirn_rights WHERE kind = 1 AND who = old.name;
  DELETE FROM quirn_field_rights WHERE kind = 1 AND who = old.name;
  DELETE FROM quirn_addresses WHERE kind = 1 AND who = old.name;
END;
CREATE TRIGGER IF NOT EXISTS quirn_tables_gone AFTER DELETE ON quirn_tables BEGIN
  DELETE FROM quirn_rights WHERE object = old.name;
  DELETE FROM quirn_field_rights WHERE tbl = old.name;
END;
CREATE TRIGGER IF NOT EXISTS quirn_tables_renamed AFTER UPDATE OF name ON quirn_tables BEGIN
  UPDATE quirn_rights SET object = new.name WHERE object = old.name;
  UPDATE quirn_field_rights SET tbl = new.name WHERE tbl = old.name;
END;
)";

std::string_view baseTable(std::string_view name) {
    const size_t d = name.find('$');
    return d == std::string_view::npos ? name : name.substr(0, d);
}

int Rights::on(std::string_view table) const {
    if (unbound) return kRightsAll;
    const auto it = tables.find(lowerAscii(baseTable(table)));
    return it == tables.end() ? database : it->second;
}

const std::set<std::string>* Rights::fieldsOf(std::string_view table) const {
    if (unbound) return nullptr;
    const auto it = fields.find(lowerAscii(baseTable(table)));
    return it == fields.end() ? nullptr : &it->second;
}

bool Rights::mayRead(std::string_view table, const char* column) const {
    if ((on(table) & kRightRead) == 0) return false;
    const std::set<std::string>* allowed = fieldsOf(table);
    if (allowed == nullptr) return true;
    // A read of no column (count(*)) shows no field.
    if (column == nullptr || *column == 0) return true;
    const std::string base = lowerAscii(baseTable(table));
    const std::string name = lowerAscii(table);
    // The row id is the record's identity, not a field (no field may take its name): sets
    // keep it to read and write their records again.
    if (strcasecmp(column, "rowid") == 0 && (name == base || name == ftsName(base))) return true;
    if (name != base) {
        // Of the index only its columns of allowed fields: its own hidden columns (the match
        // column, rank) would let a query search, mark or rank by the fields left out, and the
        // index's own tables hold the words of every field.
        if (name != ftsName(base)) return false;
    }
    return allowed->count(lowerAscii(column)) != 0;
}

bool Rights::mayWrite(std::string_view table, const char* column, int right) const {
    if ((on(table) & right) == 0) return false;
    if (right != kRightUpdate || column == nullptr) return true;
    const std::set<std::string>* allowed = fieldsOf(table);
    return allowed == nullptr || allowed->count(lowerAscii(column)) != 0;
}

}  // namespace quirnd
