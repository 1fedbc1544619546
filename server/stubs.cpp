/*
 * Gives a group of Service's request methods, among them createTable, execSql and paging, one
 * shared body: it ignores both the session and the message and returns a Reply whose result is
 * kUnsupported, setting nothing else in it.
 */
#include "codes.h"
#include "service.h"

namespace quirnd {
#define STUB(name)                                         \
    Reply Service::name(Session&, const RequestMessage&) { \
        Reply r;                                           \
        r.result = kUnsupported;                           \
        return r;                                          \
    }
STUB(createTable)
STUB(describeTable)
STUB(dropTable)
STUB(clearTable)
STUB(renameTable)
STUB(tableHandle)
STUB(listings)
STUB(catalogQuery)
STUB(execSql)
STUB(execSqlText)
STUB(checkSql)
STUB(closeSets)
STUB(lockSet)
STUB(validateSet)
STUB(fieldLength)
STUB(fieldData)
STUB(bulkRead)
STUB(blobRead)
STUB(blobWrite)
STUB(addRecords)
STUB(appendRecords)
STUB(setFields)
STUB(deleteRecords)
STUB(paging)
}  // namespace quirnd
