// Records as XML, written with libxml2's text writer. The documents are US-ASCII: every other
// character is a character reference, so that the text reads the same whichever code page the
// client converts it from (the requests do not say which one it will use).
#pragma once

#include <libxml/xmlwriter.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/field_value.h"

namespace quirnd {

// Whether XML 1.0 can carry a UTF-8 text as it is: valid UTF-8 of characters XML allows (not
// the C0 controls other than TAB, LF and CR, nor U+FFFE and U+FFFF).
bool xmlCarries(std::string_view utf8);

class XmlDocument {
  public:
    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    bool ok() const { return writer_ != nullptr && !failed_; }
    void start(const char* element);
    // An attribute of the element just started; characters XML cannot carry become U+FFFD.
    void attribute(const char* name, std::string_view utf8);
    void attribute(const char* name, int64_t value);
    void end();
    // <field name="..." type="...">value</field>: see the README for the forms of values. A
    // path names what an XPath expression selected from the field.
    void field(std::string_view name, const Value& v, std::string_view path = {});
    // The bytes written so far.
    size_t size();
    // Values stop being written once the document is longer than this; it is cut then.
    void setLimit(size_t bytes) { limit_ = bytes; }
    // Asked between the pieces of a long value: when it says no, writing stops and the
    // document fails (stopped() tells why).
    void setGoOn(std::function<bool()> goOn) { goOn_ = std::move(goOn); }
    bool stopped() const { return stopped_; }
    bool overLimit() { return size() > limit_; }
    // Ends every open element and the document; the text, or empty when writing failed.
    std::string finish();

  private:
    void check(int rc) {
        if (rc < 0) failed_ = true;
    }
    // The writer's output goes here: a string grows by doubling, so writing a document costs
    // in proportion to its length (a buffer that grows by what each flush brings copies the
    // whole document again and again).
    static int collect(void* self, const char* bytes, int n);
    std::string text_;
    xmlTextWriterPtr writer_ = nullptr;
    bool failed_ = false;
    bool stopped_ = false;
    size_t limit_ = SIZE_MAX;
    std::function<bool()> goOn_;
};

}  // namespace quirnd
