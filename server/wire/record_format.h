// What the statement, read and write handlers share: values from SQLite columns and the wire
// forms of records.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/field_value.h"
#include "proto/bytes.h"
#include "sql/db.h"

namespace quirnd {

// The value of column c of the statement's current row.
Value columnValue(sqlite3_stmt* st, int c);

// The bytes of a value as the field reads return them: text in the chosen code page.
std::string valueBytes(const Value& v, bool utf8);

// The head of a bulk reply (its first 12 bytes): its length, its records, the fields of each.
void putHead(std::vector<uint8_t>& out, size_t records, size_t fields);
// One record as a line of record text, of the fields picked.
void appendLine(std::string& out, const std::vector<Value>& values,
                const std::vector<size_t>& pick);
// One record in the binary form: per field a u32 length (0xFFFFFFFF for null) and the content.
void appendBinary(std::string& out, const std::vector<Value>& values,
                  const std::vector<size_t>& pick, bool utf8);

// The text of the last error of a write, naming the field where a declared length was passed.
std::string failureText(Database& db);

// The result code for a statement SQLite refused to prepare or finish.
int32_t sqlFailure(Database& db, const Principal& p, bool preparing);

}  // namespace quirnd
