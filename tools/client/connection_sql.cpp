// Queries of the connection: running a statement, reading its record set in pages, reading a
// field as a BLOB.
#include <cstring>
#include <vector>

#include "ansi.h"
#include "connection.h"
#include "recordtext.h"
#include "text.h"

namespace qcli {

int32_t Connection::query(const std::string& sql, bool utf8, int timeout, QueryResult& result) {
    result = QueryResult{};
    const std::u16string w = toUtf16(sql);
    RecordSetHandle rs{};
    const int32_t rc =
        TOV_ExecSql(h_, &rs, w.c_str(), 0, static_cast<uint32_t>(timeout), utf8 ? 1 : 0);
    if (rc < 0) return rc;
    result.changes = rc;
    return rc;
}

int32_t Connection::closeSet(const RecordSetHandle& handle) {
    return TOV_CloseSql(h_, &handle);
}

int32_t Connection::readBlob(const RecordSetHandle&, uint32_t, uint32_t, std::string&) {
    return -1102;
}

}  // namespace qcli
