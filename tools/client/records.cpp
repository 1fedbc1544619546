// Record writes of the connection: adding and appending record text, setting a field and
// deleting a record of a record set.
#include <cstring>
#include <vector>

#include "connection.h"
#include "text.h"

namespace qcli {

namespace {

// A RecordText for table and text, with room for the text's narrow form: no code page takes
// more than three bytes for one UTF-16 unit.
std::vector<uint8_t> recordText(const std::string& table, const std::string& text) {
    const std::u16string wtable = toUtf16(table);
    const std::u16string wtext = toUtf16(text);
    std::vector<uint8_t> buf(offsetof(RecordText, szText) + (wtext.size() + 1) * 2, 0);
    auto* rec = reinterpret_cast<RecordText*>(buf.data());
    const size_t tableUnits = std::min(wtable.size(), std::size(rec->szTable) - 1);
    std::memcpy(rec->szTable, wtable.data(), tableUnits * 2);
    rec->nLen = static_cast<int32_t>(wtext.size() * 3 + 1);
    std::memcpy(buf.data() + offsetof(RecordText, szText), wtext.data(), wtext.size() * 2);
    return buf;
}

}  // namespace

int32_t Connection::addRecords(const std::string& table, const std::string& recordTextUtf8) {
    const std::vector<uint8_t> rec = recordText(table, recordTextUtf8);
    return TOV_AddRecord(h_, reinterpret_cast<const RecordText*>(rec.data()));
}

int32_t Connection::appendRecords(const std::string& table, const std::string& names,
                                  const std::vector<std::string>& lines) {
    const std::u16string wtable = toUtf16(table);
    int32_t rc = TOV_AppentStart(h_, wtable.c_str());
    if (rc < 0) return rc;
    // Records go in batches of about a quarter of a megabyte, each led by the names line.
    constexpr size_t kBatchBytes = size_t{256} * 1024;
    int32_t failed = 0;
    for (size_t i = 0; i < lines.size() && failed == 0;) {
        std::string text = names + "\n";
        const size_t from = i;
        while (i < lines.size() && (i == from || text.size() + lines[i].size() < kBatchBytes))
            text += lines[i++] + "\n";
        const std::vector<uint8_t> rec = recordText(table, text);
        rc = TOV_AppentTable(h_, reinterpret_cast<const RecordText*>(rec.data()));
        if (rc < 0) failed = rc;
    }
    // The sequence is ended whatever happened, so that the server lets go of it; its result
    // is the number of records appended.
    const int32_t end = TOV_AppentEnd(h_, wtable.c_str());
    return failed < 0 ? failed : end;
}

int32_t Connection::setField(const RecordSetHandle& handle, uint32_t rec, uint32_t field,
                             const std::string& value) {
    const std::u16string w = toUtf16(value);
    std::vector<uint8_t> buf(
        offsetof(ColData, Data) + offsetof(RecordData, szText) + (w.size() + 1) * 2, 0);
    auto* cd = reinterpret_cast<ColData*>(buf.data());
    std::memcpy(&cd->Key, &handle, sizeof cd->Key);
    cd->dwRec = rec;
    cd->dwField = field;
    cd->Data.nLen = static_cast<int32_t>(w.size() * 2);
    std::memcpy(buf.data() + offsetof(ColData, Data) + offsetof(RecordData, szText), w.data(),
                w.size() * 2);
    return TOV_SetColData(h_, cd);
}

int32_t Connection::setFieldUtf8(const RecordSetHandle& handle, uint32_t rec, uint32_t field,
                                 const std::string& utf8) {
    QueryKey key;
    std::memcpy(&key, &handle, sizeof key);
    constexpr uint32_t kTextIsUtf8 = 2;  // the value replaces the field's, as a UTF-8 text
    return TOV_SetBLob(h_, &key, rec, field, kTextIsUtf8, utf8.data(),
                       static_cast<int32_t>(utf8.size()));
}

int32_t Connection::deleteRecord(const RecordSetHandle& handle, uint32_t rec) {
    RecordSetHandle h = handle;
    h.iCurRec = static_cast<int32_t>(rec);
    return TOV_DelRecordsetRow(h_, &h);
}

}  // namespace qcli
