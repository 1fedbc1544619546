// Allocation failure: the n-th allocation of one export call fails (operator new throws, the
// nothrow form gives null), for every n the call makes, for one export of every family and
// for the login. The call returns a defined code, lets no exception out of the C interface,
// and frees what it allocated (LeakSanitizer watches the same in the sanitizer build).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "peer/fixtures.h"
#include "proto/results.h"

namespace {

// The hook: only the thread that armed it is counted and failed, so the test peer's threads
// and the test framework's own bookkeeping outside the call are left alone.
thread_local bool t_armed = false;
thread_local long t_count = 0;
thread_local long t_failAt = 0;
thread_local long t_live = 0;  // allocations minus frees while armed
thread_local bool t_failed = false;

void* allocate(std::size_t n, bool nothrow) {
    if (t_armed) {
        ++t_count;
        if (t_count == t_failAt) {
            t_failed = true;
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    if (t_armed) ++t_live;
    return p;
}

void release(void* p) {
    if (p == nullptr) return;
    if (t_armed) --t_live;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    return allocate(n, false);
}
void* operator new[](std::size_t n) {
    return allocate(n, false);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n, true);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n, true);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

using namespace quirn::test;

namespace {

struct Outcome {
    int32_t result;
    long allocations;
    long live;
    bool failed;
};

Outcome run(const std::function<int32_t()>& call, long failAt) {
    t_count = 0;
    t_failAt = failAt;
    t_live = 0;
    t_failed = false;
    t_armed = true;
    int32_t r;
    try {
        r = call();
    } catch (...) {
        t_armed = false;
        ADD_FAILURE() << "an exception crossed the C interface at allocation " << failAt;
        return {0, t_count, t_live, t_failed};
    }
    t_armed = false;
    return {r, t_count, t_live, t_failed};
}

bool defined(int32_t code) {
    return code >= 0 || quirn::resultText(code) != nullptr;
}

struct Case {
    const char* family;
    std::function<int32_t(TOV_HCONN)> call;
    Response reply;
};

class AllocFaults : public Connected {
  protected:
    // Fails every allocation of the call in turn; returns how many points were tried. cold:
    // the peer closes the pooled socket before each call, so the call connects a new one.
    long loop(const Case& c, bool cold) {
        peer.clearScripts();
        peer.scriptOnce(c.reply);
        const auto call = [&] {
            if (cold) {
                t_armed = false;
                peer.dropConnections();
                for (int i = 0; i < 200 && peer.openConnections() > 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                t_armed = true;
            }
            return c.call(h);
        };
        // Twice clean: the first may fill the pool, the second is the steady state.
        run(call, 0);
        peer.clearScripts();
        peer.setHandler([&](const Request& r) {
            if (r.main == 19 && r.sub == 0) return ok(0, std::vector<uint8_t>(132, 0x11));
            return c.reply;
        });
        const Outcome clean = run(call, 0);
        EXPECT_TRUE(defined(clean.result)) << c.family << ": " << clean.result;
        long n = 1;
        for (;; ++n) {
            const Outcome o = run(call, n);
            if (!o.failed) break;  // the call made fewer than n allocations
            EXPECT_TRUE(defined(o.result))
                << c.family << " at allocation " << n << ": " << o.result;
            EXPECT_LE(o.live, clean.live) << c.family << " keeps allocations at " << n;
        }
        peer.setHandler(nullptr);
        return n - 1;
    }
};

std::vector<uint8_t> counted(uint32_t n, size_t recordBytes) {
    std::vector<uint8_t> v = cat({u32le(0xDEADBEEF), u32le(n)});
    for (size_t i = 0; i < n * recordBytes; ++i) v.push_back(static_cast<uint8_t>('a' + i % 26));
    return v;
}

TEST_F(AllocFaults, OneExportOfEveryFamilyAndTheLogin) {
    static UserInfo users[4];
    static TableStructure def[4];
    static StorageSpaceInfo space[4];
    static TOV_WCHAR text[256];
    static uint32_t ids[16];
    static FieldMapEntry entries[8];
    static DirEntry dirs[8];
    static uint8_t views[1024];
    const Case cases[] = {
        {"admin: TOV_GetUser",
         [](TOV_HCONN c) {
             int32_t n = 4;
             return TOV_GetUser(c, users, &n, u"alice-with-a-long-account-name");
         },
         ok(0, counted(2, 400))},
        {"catalog: TOV_GetTableInfoByName",
         [](TOV_HCONN c) {
             int32_t n = sizeof def;
             return TOV_GetTableInfoByName(c, def, &n, u"一张名字很长的表名字很长的表");
         },
         ok(0, cat({std::vector<uint8_t>(696, 0), std::vector<uint8_t>(216, 1)}))},
        {"cluster: TOV_GetStorageSpaceInfo",
         [](TOV_HCONN c) {
             int32_t n = sizeof space;
             return TOV_GetStorageSpaceInfo(c, u"storage-space-one", u"storage-space-two", space,
                                            &n);
         },
         ok(0, cat({std::vector<uint8_t>(264, 'n'), u32le(8), bytesOf("text"), {0}}))},
        {"conn: TOV_ClientCommand",
         [](TOV_HCONN c) {
             int32_t n = sizeof text;
             return TOV_ClientCommand(c, text, &n, u"status of every node");
         },
         okText("running,ok")},
        {"dict: TOV_KEGetRids",
         [](TOV_HCONN c) {
             int32_t n = 16;
             return TOV_KEGetRids(c, ids, &n, u"dictionary-of-words", u"词词词词词词词词词词");
         },
         ok(0, cat({u32le(3), u32le(7), u32le(8), u32le(9)}))},
        {"log: TOV_ErrorString",
         [](TOV_HCONN) { return TOV_ErrorString(-1107, text, sizeof text); }, ok()},
        {"maint: TOV_GetViewInfo",
         [](TOV_HCONN c) {
             int32_t n = sizeof views;
             return TOV_GetViewInfo(c, views, &n, 1, 2);
         },
         ok(0, cat({u32le(2), u32le(12), u32le(3), bytesOf("ab"), {0}, bytesOf("cd"), {0}}))},
        {"records: TOV_GetFieldMap",
         [](TOV_HCONN c) {
             int32_t n = 8;
             return TOV_GetFieldMap(c, u"a-field-map-with-a-name", &n, entries);
         },
         ok(0, counted(2, 32))},
        {"server files: TOV_GetServerDirList",
         [](TOV_HCONN c) {
             int32_t n = 8;
             return TOV_GetServerDirList(c, dirs, &n, u"/data/of/a/deep/folder", 1, 2);
         },
         ok(0, counted(3, 264))},
        {"sql: TOV_ExecSql",
         [](TOV_HCONN c) {
             RecordSetHandle rs{};
             return TOV_ExecSql(c, &rs, u"select * from news where id > 1", 0, 5, 0);
         },
         ok(0, std::vector<uint8_t>(24, 3))},
    };
    long total = 0;
    for (const bool cold : {false, true}) {
        for (const Case& c : cases) {
            const long points = loop(c, cold);
            std::printf("%s%s: %ld allocation points\n", c.family, cold ? " (new socket)" : "",
                        points);
            total += points;
        }
    }

    // The login: a connection of its own each time, closed again when it opened.
    const LoginRecord login = loginRecord(u"admin", u"secret");
    const auto openAndClose = [&] {
        TOV_HCONN other = 0;
        const int32_t r = TOV_OpenConn(peer.address(), peer.port(), &login, &other);
        if ((r == 0) != (other != 0)) ADD_FAILURE() << "login result " << r << ", handle " << other;
        if (other != 0) TOV_CloseConn(other);
        return r;
    };
    run(openAndClose, 0);
    const Outcome clean = run(openAndClose, 0);
    long n = 1;
    for (;; ++n) {
        const Outcome o = run(openAndClose, n);
        if (!o.failed) break;
        EXPECT_TRUE(defined(o.result)) << "login at allocation " << n << ": " << o.result;
        EXPECT_LE(o.live, clean.live) << "login keeps allocations at " << n;
    }
    std::printf("login: %ld allocation points\n", n - 1);
    total += n - 1;
    std::printf("allocation points tried: %ld\n", total);
    EXPECT_TRUE(peer.problems().empty());
}

}  // namespace
