// Records fetched through TOV_BulkGetRecord from quirnd, against the same query run directly on
// SQLite in the same process: the ratio is what the protocol and the server cost per record.
#include <benchmark/benchmark.h>

#ifdef QUIRND_PATH
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/quirnd_fixture.h"
#include "quirn/tov.h"

namespace {

// Measures how long it takes to read the same 5,000 records through the server and straight from
// SQLite. A shared Setup, built when the first benchmark asks for it, fills a server table and an
// in-memory database from the same generators, and both benchmarks run the same SELECT, each on
// its own side. Both report records as items, so their rates can be compared directly. Neither
// changes the data, so they can run in any order.
constexpr int kRows = 5000;

// Makes one UTF-16 unit of each byte, which is right only for ASCII, all that title() and body()
// produce.
std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::string title(int i) {
    return "Record number " + std::to_string(i);
}
std::string body(int i) {
    return "The body of record " + std::to_string(i) +
           ", long enough to be a small paragraph of text.";
}

// One server with one table of kRows records, and the same rows in a plain SQLite database.
struct Setup {
    std::unique_ptr<quirn::test::Quirnd> server;
    TOV_HCONN h = 0;
    sqlite3* direct = nullptr;

    Setup() {
        // QUIRN_BENCH_QUIRND names another build of quirnd to measure (a before and after).
        const char* other = std::getenv("QUIRN_BENCH_QUIRND");
        server = std::make_unique<quirn::test::Quirnd>(
            std::vector<std::string>{"--quiet", "--sync", "normal"}, std::filesystem::path{},
            std::filesystem::path{},
            other != nullptr ? std::string(other) : std::string(QUIRND_PATH));
        if (quirn::test::openConn(server->port(), h) != 0) return;
        // The structure ends in an array of fields, so the buffer holds the fixed part plus room
        // for three. Its zero fill also terminates the names copied in below, which bring no
        // terminator of their own.
        std::vector<uint8_t> def(offsetof(TableStructure, fields) + 3 * sizeof(FieldInfo), 0);
        auto* ts = reinterpret_cast<TableStructure*>(def.data());
        const std::u16string name = u"bench";
        std::copy(name.begin(), name.end(), ts->name);
        ts->info.fieldCount = 3;
        const char16_t* names[3] = {u"title", u"n", u"body"};
        const char16_t* types[3] = {u"VCHAR", u"INTEGER", u"MTEXT"};
        for (int i = 0; i < 3; ++i) {
            std::u16string n = names[i];
            std::copy(n.begin(), n.end(), ts->fields[i].text1);
            ts->fields[i].typeWord = TOV_TYPEWORD(TOV_GetSNByFieldTypeName(types[i]), 0);
            ts->fields[i].length = 256;
        }
        if (TOV_CreateTable(h, ts) != 0) return;

        std::string text = "title\tn\tbody\n";
        for (int i = 0; i < kRows; ++i)
            text += title(i) + "\t" + std::to_string(i) + "\t" + body(i) + "\n";
        const std::u16string wtext = wide(text);
        // Two bytes per UTF-16 unit, with one unit more for the terminator, which the zero fill
        // supplies and nLen counts.
        std::vector<uint8_t> rec(offsetof(RecordText, szText) + (wtext.size() + 1) * 2, 0);
        auto* rt = reinterpret_cast<RecordText*>(rec.data());
        std::copy(name.begin(), name.end(), rt->szTable);
        rt->nLen = static_cast<int32_t>(wtext.size() + 1);
        std::copy(wtext.begin(), wtext.end(), rt->szText);
        if (TOV_AddRecord(h, rt) < 0) return;

        // Opened only after the whole quirnd side has worked, so a non-null pointer also tells
        // ready() that the server table was loaded.
        sqlite3_open(":memory:", &direct);
        sqlite3_exec(direct, "CREATE TABLE bench(title TEXT, n INTEGER, body TEXT)", nullptr,
                     nullptr, nullptr);
        sqlite3_exec(direct, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(direct, "INSERT INTO bench VALUES(?,?,?)", -1, &ins, nullptr);
        for (int i = 0; i < kRows; ++i) {
            const std::string t = title(i), b = body(i);
            // SQLITE_TRANSIENT makes SQLite copy the text: t and b end with this pass, while a
            // binding outlasts sqlite3_reset.
            sqlite3_bind_text(ins, 1, t.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(ins, 2, i);
            sqlite3_bind_text(ins, 3, b.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(direct, "COMMIT", nullptr, nullptr, nullptr);
    }
    // This body runs before the members are destroyed, so the connection is closed while the
    // server object still exists.
    ~Setup() {
        if (h != 0) TOV_CloseConn(h);
        if (direct != nullptr) sqlite3_close(direct);
    }
    bool ready() const { return h != 0 && direct != nullptr; }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_QuirndBulkGetRecord(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ready()) {
        state.SkipWithError("quirnd setup failed");
        return;
    }
    std::vector<uint8_t> out(1 << 20);
    int64_t rows = 0;
    for (auto _ : state) {
        RecordSetHandle rs{};
        if (TOV_ExecSql(s.h, &rs, u"SELECT title, n, body FROM bench", 0, 30, 0) < 0 ||
            rs.iRecCount != kRows) {
            state.SkipWithError("query failed");
            break;
        }
        // next is both the number of records read so far and the first one wanted from the next
        // page.
        uint32_t next = 0;
        while (next < static_cast<uint32_t>(rs.iRecCount)) {
            BulkReadRequest req{};
            std::memcpy(&req.Key, &rs, sizeof req.Key);
            req.dwRec = next;
            const int32_t size = static_cast<int32_t>(out.size());
            if (TOV_BulkGetRecord(s.h, out.data(), &size, &req) <= 0) break;
            const uint32_t got = quirn::wire::getU32le(out.data() + 4);
            // A page without records would leave next unchanged and the loop would ask for the
            // same page without end.
            if (got == 0) break;
            next += got;
        }
        rows += next;
        TOV_CloseSql(s.h, &rs);
    }
    state.SetItemsProcessed(rows);
}
// Wall time is used because the server works in a process of its own, whose CPU time would not be
// counted here.
BENCHMARK(BM_QuirndBulkGetRecord)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SqliteDirect(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ready()) {
        state.SkipWithError("setup failed");
        return;
    }
    int64_t rows = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(s.direct, "SELECT title, n, body FROM bench", -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW) {
            // Reads each column as text, the integer too, so SQLite has to produce every value;
            // the sum handed to DoNotOptimize keeps the compiler from dropping the work.
            for (int c = 0; c < 3; ++c)
                bytes += static_cast<size_t>(sqlite3_column_bytes(q, c)) +
                         (sqlite3_column_text(q, c) != nullptr);
            ++rows;
        }
        sqlite3_finalize(q);
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_SqliteDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif
