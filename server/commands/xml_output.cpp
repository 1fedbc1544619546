// XML output: the records of a batch of statements (106:0), and one field of a record set's
// current record (103:0).
#include "commands/xml_output.h"

#include <libxml/chvalid.h>
#include <libxml/parser.h>
#include <libxml/xmlstring.h>
#include <libxml/xpath.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "base/ansi_text.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "wire/record_format.h"

namespace quirnd {

using namespace quirn;

namespace {

using XmlField = proto::XmlFieldWire;
// The two zero bytes that close a block before the next one starts.
constexpr size_t kBlockEnd = 2;

const xmlChar* x(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}

// Replaces what XML cannot carry (broken UTF-8, forbidden characters) by U+FFFD.
std::string xmlSafe(std::string_view s) {
    if (xmlCarries(s)) return std::string(s);
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        int len = static_cast<int>(std::min<size_t>(s.size() - i, 4));
        const int c = xmlGetUTF8Char(reinterpret_cast<const xmlChar*>(s.data() + i), &len);
        if (c < 0 || len <= 0 || !isValidUtf8(s.substr(i, static_cast<size_t>(len))) ||
            !xmlIsCharQ(c)) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(s.substr(i, static_cast<size_t>(len)));
        i += static_cast<size_t>(len);
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char b : bytes) {
        const auto c = static_cast<unsigned char>(b);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// libxml2 sets up its shared tables once, before the first thread uses it.
void initXml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Silences libxml2's report of a bad XPath expression or document (the client is told by code).
void quiet(void*, xmlErrorPtr) {}

}  // namespace

bool xmlCarries(std::string_view s) {
    if (!isValidUtf8(s)) return false;
    size_t i = 0;
    while (i < s.size()) {
        int len = static_cast<int>(std::min<size_t>(s.size() - i, 4));
        const int c = xmlGetUTF8Char(reinterpret_cast<const xmlChar*>(s.data() + i), &len);
        if (c < 0 || len <= 0 || !xmlIsCharQ(c)) return false;
        i += static_cast<size_t>(len);
    }
    return true;
}

int XmlDocument::collect(void* self, const char* bytes, int n) {
    if (n < 0) return -1;
    try {
        static_cast<XmlDocument*>(self)->text_.append(bytes, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return n;
}

XmlDocument::XmlDocument() {
    initXml();
    xmlOutputBufferPtr out = xmlOutputBufferCreateIO(&XmlDocument::collect, nullptr, this, nullptr);
    if (out == nullptr) return;
    writer_ = xmlNewTextWriter(out);  // it owns out from now on
    if (writer_ == nullptr) {
        xmlOutputBufferClose(out);
        return;
    }
    // Written as US-ASCII, the writer turns every other character into a reference.
    check(xmlTextWriterStartDocument(writer_, "1.0", "US-ASCII", nullptr));
}

XmlDocument::~XmlDocument() {
    if (writer_ != nullptr) xmlFreeTextWriter(writer_);
}

void XmlDocument::start(const char* element) {
    if (ok()) check(xmlTextWriterStartElement(writer_, x(element)));
}

void XmlDocument::attribute(const char* name, std::string_view utf8) {
    if (ok()) check(xmlTextWriterWriteAttribute(writer_, x(name), x(xmlSafe(utf8).c_str())));
}

void XmlDocument::attribute(const char* name, int64_t value) {
    attribute(name, std::to_string(value));
}

void XmlDocument::end() {
    if (ok()) check(xmlTextWriterEndElement(writer_));
}

void XmlDocument::field(std::string_view name, const Value& v, std::string_view path) {
    start("field");
    attribute("name", name);
    if (!path.empty()) attribute("path", path);
    std::string content;
    switch (v.kind) {
        case Value::kNull:
            attribute("type", "null");
            break;
        case Value::kInteger:
        case Value::kReal:
            attribute("type", v.kind == Value::kInteger ? "integer" : "real");
            appendFieldText(content, v);
            break;
        case Value::kText:
            attribute("type", "text");
            if (xmlCarries(v.s)) {
                content = v.s;
            } else {
                attribute("encoding", "hex");
                content = hex(v.s);
            }
            break;
        case Value::kBlob:
            attribute("type", "blob");
            content = hex(v.s);
            break;
    }
    // Written as a string, so that a value full of markup stays text (escaped) and a text
    // value's carriage returns survive a parser's line-end handling (as &#13;). A long value
    // goes in pieces (whole characters each), so that a document past its limit stops growing
    // within a piece of it.
    constexpr size_t kPiece = size_t{64} << 10;
    for (size_t at = 0; at < content.size() && ok() && !overLimit();) {
        if (goOn_ && !goOn_()) {
            stopped_ = failed_ = true;
            break;
        }
        size_t n = std::min(kPiece, content.size() - at);
        while (at + n < content.size() &&
               (static_cast<unsigned char>(content[at + n]) & 0xC0) == 0x80)
            --n;
        check(xmlTextWriterWriteString(writer_, x(content.substr(at, n).c_str())));
        at += n;
    }
    end();
}

size_t XmlDocument::size() {
    if (!ok()) return 0;
    check(xmlTextWriterFlush(writer_));
    return text_.size();
}

std::string XmlDocument::finish() {
    if (!ok()) return {};
    check(xmlTextWriterEndDocument(writer_));
    xmlFreeTextWriter(writer_);  // flushes what it holds into the text
    writer_ = nullptr;
    if (failed_) return {};
    return std::move(text_);
}

namespace {

constexpr uint32_t kMultiSqlTag = 0x20080512u;
constexpr int32_t kDefaultLimit = 20;
constexpr size_t kMaxStatements = 1000;

// The statements of a batch whose count word stands at `at`: that many zero-ended texts, then
// one more zero byte that ends the request. False when the bytes are not that.
bool statementsAt(Reader b, size_t at, std::vector<std::string_view>& out) {
    uint32_t count;
    if (!b.u32(at, count)) return false;
    size_t pos = at + 4;
    const size_t n = b.size();
    if (count > kMaxStatements || count > n - pos + 1) return false;
    const char* base = reinterpret_cast<const char*>(b.data());
    out.clear();
    for (uint32_t k = 0; k < count; ++k) {
        if (pos >= n) return false;
        const void* z = std::memchr(base + pos, 0, n - pos);
        if (z == nullptr) return false;
        const size_t end = static_cast<size_t>(static_cast<const char*>(z) - base);
        out.emplace_back(base + pos, end - pos);
        pos = end + 1;
    }
    // One more zero ends the batch; after a separator at its very end that zero is also the
    // end of the last, empty statement.
    return (pos + 1 == n && base[pos] == 0) || (pos == n && count > 0 && out.back().empty());
}

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == ';';
    });
}

}  // namespace

namespace output {
Reply xmlMultiSql(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    uint32_t tag = 0;
    int32_t size = 0, limit = 0;
    if (!b.u32(0, tag) || tag != kMultiSqlTag || !b.i32(4, size) || !b.i32(8, limit) ||
        !b.has(12, 1) || size < 1)
        return result(kBadArgument);
    // With the texts A and B the count word follows them directly; neither holds a zero byte,
    // so it starts at most three bytes before the first zero after the head. The one place from
    // which the statements add up to the end of the request is it.
    std::vector<std::string_view> raw;
    bool found = false;
    if (b.data()[12] == 0) {
        found = statementsAt(b, 13, raw);
    } else if (const void* z = std::memchr(b.data() + 13, 0, b.size() - 13)) {
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(z) - b.data());
        for (size_t p = std::max<size_t>(13, at >= 3 ? at - 3 : 0); p <= at && !found; ++p)
            found = statementsAt(b, p, raw);
    }
    if (!found) {
        s.lastError = "the batch is not a count and that many zero-ended statements (at most " +
                      std::to_string(kMaxStatements) + ")";
        return result(kBadArgument);
    }
    if (limit < 1) limit = kDefaultLimit;
    // The batch came in one code page: UTF-8 when all of it is valid UTF-8.
    const bool utf8 = std::all_of(raw.begin(), raw.end(), isValidUtf8);
    const size_t room = static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(size), service.config_.limits.maxReplyBytes));

    RunControl* const run = service.runControl();
    XmlDocument doc;
    doc.setLimit(room);
    doc.setGoOn([run] { return run == nullptr || !run->expired(); });
    doc.start("records");
    std::vector<std::vector<Value>> batch;
    int64_t number = 0;
    bool full = false;  // past the room: the text will be cut, records are no longer written
    for (std::string_view text : raw) {
        ++number;
        const std::string sql = utf8 ? std::string(text) : ansiToUtf8(text);
        if (blank(sql)) continue;
        Service::Outcome o = service.runStatement(s, sql);
        if (o.result < 0) {
            s.lastError = "statement " + std::to_string(number) + ": " + s.lastError;
            return result(o.result);
        }
        if (full) continue;
        doc.start("set");
        doc.attribute("statement", number);
        if (!o.set) {
            doc.attribute("changed", o.changes);
            doc.end();
            full = doc.size() > room;
            continue;
        }
        RecordSet& set = *o.set;
        doc.attribute("fields", static_cast<int64_t>(set.fields()));
        doc.attribute("records", static_cast<int64_t>(set.count()));
        const size_t shown = std::min(set.count(), static_cast<size_t>(limit));
        Database::Transaction snapshot(service.db(), false);
        for (size_t i = 0; i < shown && !full;) {
            const size_t got = service.readRecords(set, i, std::min<size_t>(256, shown - i), batch);
            if (got == 0) break;
            for (size_t k = 0; k < got && !full; ++k) {
                // A long document stops at the request's bounds (its time limit, a hang-up,
                // the server's stop) as its statements do.
                if (doc.stopped() || (run != nullptr && run->expired())) {
                    const int32_t code = service.stopped(s, kSqlError);
                    s.lastError = "statement " + std::to_string(number) + ": " + s.lastError;
                    return result(code);
                }
                doc.start("record");
                doc.attribute("position", static_cast<int64_t>(i + k));
                for (size_t c = 0; c < set.fields(); ++c) doc.field(set.names[c], batch[k][c]);
                doc.end();
                full = doc.size() > room;
            }
            i += got;
        }
        doc.end();
        full = full || doc.size() > room;
    }
    if (doc.stopped()) {
        const int32_t code = service.stopped(s, kSqlError);
        s.lastError = "statement " + std::to_string(number) + ": " + s.lastError;
        return result(code);
    }
    const std::string xml = doc.finish();
    if (xml.empty()) return result(kNoMemory);
    Reply r;
    if (xml.size() < room) {
        r.data.assign(xml.begin(), xml.end());
        r.data.push_back(0);  // the whole text: its last byte is the terminator
    } else {
        // Cut to the room the client has; the text is ASCII, so its last byte is not zero,
        // which tells the client of the cut.
        r.data.assign(xml.begin(), xml.begin() + static_cast<ptrdiff_t>(room));
    }
    return r;
}
}  // namespace output

namespace {

// The string value of an XPath expression over a document given as text; false with a reason.
bool xpathValue(const std::string& document, const std::string& expression, std::string& out,
                std::string& why) {
    xmlDocPtr d = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (d == nullptr || d->intSubset != nullptr) {
        // A document type declaration could define entities that expand far beyond the
        // document; such documents are not read.
        why = d == nullptr ? "the field's value is not an XML document"
                           : "the field's value is an XML document with a document type "
                             "declaration, which is not read";
        if (d != nullptr) xmlFreeDoc(d);
        return false;
    }
    xmlXPathContextPtr ctx = xmlXPathNewContext(d);
    bool ok = false;
    if (ctx != nullptr) {
        ctx->error = &quiet;
        ctx->opLimit = 1000000;  // a client's expression does not run for ever
        xmlXPathCompExprPtr comp = xmlXPathCtxtCompile(ctx, x(expression.c_str()));
        xmlXPathObjectPtr value = comp != nullptr ? xmlXPathCompiledEval(comp, ctx) : nullptr;
        if (value != nullptr) {
            xmlChar* text = xmlXPathCastToString(value);
            if (text != nullptr) {
                out = reinterpret_cast<const char*>(text);
                xmlFree(text);
                ok = true;
            }
            xmlXPathFreeObject(value);
        }
        if (!ok) why = "the path is not an XPath expression that could be evaluated";
        if (comp != nullptr) xmlXPathFreeCompExpr(comp);
        xmlXPathFreeContext(ctx);
    }
    xmlFreeDoc(d);
    return ok;
}

}  // namespace

namespace output {
Reply xmlField(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    // Block 1 (72 bytes) and its two zero bytes, the field's name and its two, the path.
    constexpr size_t nameAt = XmlField::layout.size + kBlockEnd;
    if (!b.has(0, nameAt)) return result(kBadArgument);
    RecordSet* set = service.findSet(s, b.sub(XmlField::set.offset, XmlField::set.width));
    if (set == nullptr) return result(kBadQueryId);
    uint32_t rec = 0;
    proto::readU32(b, XmlField::set.offset, proto::RecordSetHandleWire::curRec, rec);
    const std::string rawName = b.textFrom(nameAt);
    const std::string name = ansiToUtf8(rawName);
    const std::string path = ansiToUtf8(b.textFrom(nameAt + rawName.size() + kBlockEnd));
    if (name.empty()) return result(kBadArgument);
    size_t field = set->fields();
    for (size_t c = 0; c < set->fields() && field == set->fields(); ++c)
        if (strcasecmp(set->names[c].c_str(), name.c_str()) == 0) field = c;
    if (field == set->fields()) {
        s.lastError = "the record set has no field " + name;
        return result(kBadFieldName);
    }
    std::vector<Value> values;
    if (rec >= set->count() || !service.readRecord(*set, rec, values))
        return result(kFieldValueFailed);
    XmlDocument doc;
    doc.setLimit(service.config_.limits.maxReplyBytes);
    RunControl* const run = service.runControl();
    doc.setGoOn([run] { return run == nullptr || !run->expired(); });
    if (path.empty()) {
        doc.field(set->names[field], values[field]);
    } else {
        const Value& v = values[field];
        if (v.kind != Value::kText) {
            s.lastError = "the field's value is not an XML document";
            return result(kFieldValueFailed);
        }
        Value found;
        found.kind = Value::kText;
        std::string why;
        if (!xpathValue(v.s, path, found.s, why)) {
            s.lastError = why;
            return result(why.rfind("the path", 0) == 0 ? kBadArgument : kFieldValueFailed);
        }
        doc.field(set->names[field], found, path);
    }
    if (doc.stopped()) return result(service.stopped(s, kSqlError));
    if (doc.overLimit()) return result(kTooMuchData);
    const std::string xml = doc.finish();
    if (xml.empty()) return result(kNoMemory);
    Reply r;
    r.data.assign(xml.begin(), xml.end());
    return r;
}
}  // namespace output

}  // namespace quirnd
