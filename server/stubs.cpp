#include "codes.h"
#include "service.h"

namespace quirnd {
#define STUB(name)                                         \
    Reply Service::name(Session&, const RequestMessage&) { \
        Reply r;                                           \
        r.result = kUnsupported;                           \
        return r;                                          \
    }
STUB(addUser)
STUB(deleteUser)
STUB(addGroup)
STUB(deleteGroup)
STUB(membership)
STUB(getUsers)
STUB(getGroups)
STUB(nameList)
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
bool Service::createAccount(const std::string&, const std::string&, int, std::string&) {
    return true;
}
}  // namespace quirnd
