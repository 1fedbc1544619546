// Configuration files of the file area: the section-and-key parser and editor, and the commands
// that read and write one entry.
#include "commands/ini_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "base/ansi_text.h"
#include "base/names.h"
#include "commands/file_area.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"

namespace quirnd::ini {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// What a line is. Offsets are into the line's text.
struct Kind {
    enum Type { kBlank, kComment, kSection, kEntry, kOther } type = kOther;
    std::string_view name;  // a section's name, an entry's key
    size_t valueStart = 0, valueEnd = 0;
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

Kind classify(std::string_view line, bool first) {
    Kind k;
    size_t at = first && line.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size()) {
        k.type = Kind::kBlank;
        return k;
    }
    const char c = line[at];
    if (c == ';' || c == '#') {
        k.type = Kind::kComment;
        return k;
    }
    if (c == '[') {
        const size_t close = line.find(']', at + 1);
        if (close == std::string_view::npos) return k;
        k.type = Kind::kSection;
        k.name = trimmed(line.substr(at + 1, close - at - 1));
        return k;
    }
    const size_t eq = line.find('=', at);
    if (eq == std::string_view::npos) return k;
    k.name = trimmed(line.substr(at, eq - at));
    if (k.name.empty()) return k;
    k.type = Kind::kEntry;
    size_t v = eq + 1;
    while (v < line.size() && isBlank(line[v])) ++v;
    size_t e = line.size();
    while (e > v && isBlank(line[e - 1])) --e;
    k.valueStart = v;
    k.valueEnd = e;
    return k;
}

bool hasAny(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

bool noBlankEnds(std::string_view s) {
    return s.empty() || (!isBlank(s.front()) && !isBlank(s.back()));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool validSection(std::string_view name) {
    return !name.empty() && !hasAny(name, std::string_view("]\r\n\0", 4)) && noBlankEnds(name);
}

bool validKey(std::string_view name) {
    return !name.empty() && !hasAny(name, std::string_view("=\r\n\0", 4)) && noBlankEnds(name) &&
           name.front() != '[' && name.front() != ';' && name.front() != '#';
}

bool validValue(std::string_view value) {
    return !hasAny(value, std::string_view("\r\n\0", 3)) && noBlankEnds(value);
}

Document Document::parse(std::string_view bytes) {
    Document d;
    while (!bytes.empty()) {
        const size_t lf = bytes.find('\n');
        Line line;
        if (lf == std::string_view::npos) {
            line.text = bytes;
            bytes = {};
        } else {
            const bool cr = lf > 0 && bytes[lf - 1] == '\r';
            line.text = bytes.substr(0, cr ? lf - 1 : lf);
            line.end = cr ? "\r\n" : "\n";
            bytes.remove_prefix(lf + 1);
        }
        d.lines_.push_back(std::move(line));
    }
    return d;
}

std::string Document::text() const {
    std::string out;
    for (const Line& l : lines_) out += l.text + l.end;
    return out;
}

std::string Document::newline() const {
    for (const Line& l : lines_)
        if (!l.end.empty()) return l.end;
    return "\n";
}

std::optional<std::string> Document::get(std::string_view section, std::string_view key) const {
    bool in = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Kind k = classify(lines_[i].text, i == 0);
        if (k.type == Kind::kSection) in = sameName(k.name, section);
        if (in && k.type == Kind::kEntry && sameName(k.name, key))
            return lines_[i].text.substr(k.valueStart, k.valueEnd - k.valueStart);
    }
    return std::nullopt;
}

std::vector<Document::Entry> Document::entries() const {
    std::vector<Entry> out;
    std::set<std::pair<std::string, std::string>> seen;
    bool any = false;
    std::string_view section;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Kind k = classify(lines_[i].text, i == 0);
        if (k.type == Kind::kSection) {
            any = true;
            section = k.name;
        }
        if (!any || k.type != Kind::kEntry) continue;
        if (!seen.insert({lowerAscii(section), lowerAscii(k.name)}).second) continue;
        out.push_back({std::string(section), std::string(k.name),
                       lines_[i].text.substr(k.valueStart, k.valueEnd - k.valueStart)});
    }
    return out;
}

bool Document::set(std::string_view section, std::string_view key, std::string_view value) {
    if (!validSection(section) || !validKey(key) || !validValue(value)) return false;
    constexpr size_t kNone = static_cast<size_t>(-1);
    bool in = false, inFirst = false;
    size_t firstSection = kNone, lastEntry = kNone;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Kind k = classify(lines_[i].text, i == 0);
        if (k.type == Kind::kSection) {
            in = sameName(k.name, section);
            inFirst = in && firstSection == kNone;
            if (inFirst) firstSection = lastEntry = i;
        }
        if (!in || k.type != Kind::kEntry) continue;
        if (sameName(k.name, key)) {
            std::string& t = lines_[i].text;
            t = t.substr(0, k.valueStart) + std::string(value) + t.substr(k.valueEnd);
            return true;
        }
        // New entries go to the first section of the name, behind its last entry.
        if (inFirst) lastEntry = i;
    }
    const std::string nl = newline();
    auto ended = [&](size_t i) {
        if (lines_[i].end.empty()) lines_[i].end = nl;
    };
    const std::string entry = std::string(key) + "=" + std::string(value);
    if (firstSection != kNone) {
        ended(lastEntry);
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(lastEntry) + 1, Line{entry, nl});
        return true;
    }
    if (!lines_.empty()) {
        ended(lines_.size() - 1);
        if (classify(lines_.back().text, lines_.size() == 1).type != Kind::kBlank)
            lines_.push_back(Line{"", nl});
    }
    lines_.push_back(Line{"[" + std::string(section) + "]", nl});
    lines_.push_back(Line{entry, nl});
    return true;
}

std::string encodeStruct(std::string_view bytes) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    unsigned sum = 0;
    auto put = [&](unsigned b) {
        out += kHex[(b >> 4) & 15];
        out += kHex[b & 15];
    };
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        sum += b;
        put(b);
    }
    put(sum & 0xFF);
    return out;
}

std::optional<std::string> decodeStruct(std::string_view stored) {
    if (stored.size() < 2 || stored.size() % 2 != 0) return std::nullopt;
    std::string out;
    unsigned sum = 0;
    for (size_t i = 0; i < stored.size(); i += 2) {
        const int hi = hexDigit(stored[i]), lo = hexDigit(stored[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const auto b = static_cast<unsigned>(hi * 16 + lo);
        if (i + 2 == stored.size()) return (sum & 0xFF) == b ? std::optional(out) : std::nullopt;
        sum += b;
        out += static_cast<char>(b);
    }
    return std::nullopt;
}

}  // namespace quirnd::ini

namespace quirnd {

using namespace quirn;

namespace {
// The request: the entry's head, then for a write the value field and a zero word.
using Entry = proto::IniEntryWire;
constexpr size_t kValueAt = Entry::layout.size;
constexpr size_t kMostFileBytes = 16u << 20;

// A name or value of the request in UTF-8; false when it is not text in the code page.
bool requestText(std::string_view ansi, std::string& out) {
    out = ansiToUtf8(ansi);
    return utf8ToAnsi(out) == ansi;
}
}  // namespace

namespace files {
Reply iniEntry(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const bool write = req.sub() == 121 || req.sub() == 122;
    const bool structured = req.sub() == 122 || req.sub() == 124;
    Reader b(req.body);
    std::string file, section, key, value;
    int32_t length = 0;
    if (!proto::readText(b, 0, Entry::file, file) ||
        !proto::readText(b, 0, Entry::section, section) ||
        !proto::readText(b, 0, Entry::key, key) || !proto::readI32(b, 0, Entry::length, length) ||
        length < 0)
        return result(kBadArgument);
    if (write) {
        // The value field of Length bytes and the zero word behind it, exactly.
        if (b.size() != kValueAt + static_cast<size_t>(length) + 4) return result(kBadArgument);
        b.sub(kValueAt, static_cast<size_t>(length))
            .fixedText(0, static_cast<size_t>(length), value);
    }
    std::string sectionText, keyText, valueText;
    if (!requestText(section, sectionText) || !requestText(key, keyText) ||
        !requestText(value, valueText) || !ini::validSection(sectionText) ||
        !ini::validKey(keyText) || (write && !structured && !ini::validValue(valueText))) {
        s.lastError =
            "a section name, key or value the configuration files cannot hold (a section name "
            "without ']', a key without '=' or a leading '[', ';' or '#', no line breaks, no "
            "blanks at either end)";
        return result(kBadArgument);
    }
    FileArea::Place p;
    if (const int32_t rc = service.fileArea_->locate(file, p, kNoSuchPath, s.lastError))
        return result(rc);
    if (p.name.empty() || (p.exists && !p.isFile())) {
        s.lastError = p.path.text() + " is not a file";
        return result(write ? kWriteFailed : kReadFailed);
    }
    std::string bytes;
    if (!write) {
        if (!p.exists) {
            s.lastError = "no file " + p.path.text() + " in the file area";
            return result(kNoSuchFile);
        }
        if (!FileArea::readFile(p.dir.get(), p.name, kMostFileBytes, bytes)) {
            s.lastError = "cannot read " + p.path.text() + " (at most 16 MiB)";
            return result(kReadFailed);
        }
        const auto got = ini::Document::parse(bytes).get(sectionText, keyText);
        if (!got) {
            s.lastError =
                "no entry " + keyText + " in section [" + sectionText + "] of " + p.path.text();
            return result(kNoSuchPath);
        }
        std::string text = *got;
        if (structured) {
            const auto decoded = ini::decodeStruct(text);
            if (!decoded) {
                s.lastError = "the entry " + keyText + " is not a structured value";
                return result(kReadFailed);
            }
            text = *decoded;
        }
        return textReply(text);
    }
    // Edits of one file never interleave: each reads what the last one wrote.
    std::lock_guard g(service.iniMu_);
    // Whether it is there is looked at again under the lock: another edit may have made it.
    struct stat st {};
    const bool exists = ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !FileArea::readFile(p.dir.get(), p.name, kMostFileBytes, bytes)) {
        s.lastError = "cannot read " + p.path.text() + " (at most 16 MiB)";
        return result(kReadFailed);
    }
    ini::Document doc = ini::Document::parse(bytes);
    doc.set(sectionText, keyText, structured ? ini::encodeStruct(valueText) : valueText);
    const std::string out = doc.text();
    // The file area's bound holds for configuration files too.
    const auto counting = service.fileArea_->changing();
    const int64_t before = exists && S_ISREG(st.st_mode) ? st.st_size : 0;
    const int64_t after = static_cast<int64_t>(out.size());
    if (!service.fileArea_->mayGrow(static_cast<uint64_t>(std::max<int64_t>(0, after - before)))) {
        s.lastError = service.fileArea_->overQuota(static_cast<uint64_t>(after - before));
        return result(kWriteFailed);
    }
    if (!FileArea::replaceFile(p.dir.get(), p.name, reinterpret_cast<const uint8_t*>(out.data()),
                               out.size(), service.config_.fullSync)) {
        s.lastError = "cannot write " + p.path.text() + ": " + errnoText();
        return result(kWriteFailed);
    }
    service.fileArea_->grew(after - before);
    return result(kOk);
}
}  // namespace files

}  // namespace quirnd
