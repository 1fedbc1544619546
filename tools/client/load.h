// Storing records so that every value arrives as it was given. Records whose texts the ANSI
// code page keeps go as record text (TOV_AddRecord); the others as INSERT statements in UTF-8,
// whose literals the server converts by the field's type exactly as it converts record text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connection.h"

namespace qcli {

struct LoadValue {
    enum Kind { kNull, kText, kBlob } kind = kNull;
    std::string bytes;  // a text in UTF-8, or a BLOB's bytes
};

struct LoadRecord {
    size_t line = 0;  // the file line the record comes from (from 1; 0: no file)
    std::vector<LoadValue> values;
};

struct LoadResult {
    size_t stored = 0;   // the records that are in the table now
    int32_t code = 0;    // 0: everything was stored
    size_t line = 0;     // the line of the record the load stopped at (0: not known)
    std::string reason;  // the server's own words about the failure
};

// The bytes of one SQL statement the library sends.
constexpr size_t kMaxSqlBytes = 24575;

class Loader {
  public:
    // sameCodePage: whether the server's ANSI code page is the client's (else only ASCII
    // travels through it unchanged).
    Loader(Connection& conn, bool sameCodePage, int timeout)
        : conn_(conn), sameCodePage_(sameCodePage), timeout_(timeout) {}

    // Checks every record before anything is sent: texts are UTF-8, and a record that the ANSI
    // code page would change fits one SQL statement. False with a message naming the line, the
    // field and the character.
    bool check(const std::string& table, const std::vector<std::string>& names,
               const std::vector<LoadRecord>& records, std::string& error) const;

    // Stores the records in order, a request at a time; a request that fails is split until
    // the record that fails is found, so that exactly the records before it are stored.
    LoadResult storeInOrder(const std::string& table, const std::vector<std::string>& names,
                            const std::vector<LoadRecord>& records);
    // Stores all the records or none: in one request where they fit one, else into a new
    // table of the same fields that one INSERT ... SELECT then moves into place.
    LoadResult storeAll(const std::string& table, const std::vector<std::string>& names,
                        const std::vector<LoadRecord>& records);

    // Called after each request that stored records, with the records stored so far.
    std::function<void(size_t)> progress;

  private:
    struct Chunk {
        size_t from = 0, to = 0;
        bool sql = false;
    };
    bool needsSql(const std::string& table, const std::vector<std::string>& names,
                  const LoadRecord& record) const;
    std::vector<Chunk> plan(const std::string& table, const std::vector<std::string>& names,
                            const std::vector<LoadRecord>& records) const;
    int32_t send(const std::string& table, const std::vector<std::string>& names,
                 const std::vector<LoadRecord>& records, const Chunk& chunk);
    // Stores the chunk, splitting it after a failure that a value can cause; the records
    // stored, the failure (if any) in result.
    size_t storeChunk(const std::string& table, const std::vector<std::string>& names,
                      const std::vector<LoadRecord>& records, const Chunk& chunk,
                      LoadResult& result);

    Connection& conn_;
    bool sameCodePage_;
    int timeout_;
};

// An SQL identifier in double quotes.
std::string quotedIdentifier(const std::string& name);
// A value as an SQL literal: NULL, a text in single quotes, a BLOB as X'..'.
std::string sqlLiteral(const LoadValue& value);

}  // namespace qcli
