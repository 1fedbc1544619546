// The process-wide table of logged-in connections and the generic executor behind every export.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "session/tov_user.h"

namespace quirn {

class CUserList {
  public:
    static constexpr uint32_t kFirstHandle = 0x20000000u;
    static constexpr int32_t kLoginReplySize = 132;

    // Logs in (19:0); returns the new handle, or 0 with the reason in *pnResult.
    uint32_t AddUser(const char16_t* szServer, uint16_t wPort, const char16_t* pLogin,
                     int32_t* pnResult, int32_t nTimeout);
    // Logs out (20:0) and forgets the connection whatever the server says: 0 or -1111.
    int32_t DeleteUser(uint32_t hConn, const uint8_t* pHandles, int32_t nCount);
    // The connection of a handle, kept alive for as long as the caller holds it.
    std::shared_ptr<CTovUser> FindUser(uint32_t hConn);
    // The same for the length of one call on this thread, without writing anything shared:
    // the thread keeps its own reference to the connection it used last and takes the lock
    // only when the table changed since. The pointer stays valid until this thread's next
    // call into the table, even if another thread closes the handle meanwhile.
    CTovUser* BorrowUser(uint32_t hConn);
    // Runs a command on a handle's connection; -6031 with nothing sent for an unknown handle.
    int32_t Execute(uint32_t hConn, uint32_t nMain, uint32_t nSub, int32_t nTimeout,
                    uint8_t* pReply, int32_t* pnReplyLen, std::span<const Block> blocks);
    // Hands a handle's connection an event to keep (CTovUser::SetEvent); -6031 with nothing
    // sent for an unknown handle.
    int32_t SetEvent(uint32_t hConn, uint8_t* pReply, uint32_t nMain, uint32_t nSub,
                     const uint8_t* plan, std::span<const Block> data);
    // This machine's IPv4 address towards the server (network byte order, and its port), found
    // once for the process from the routes, with no name lookup; dotted UTF-8, or empty while
    // there is no route.
    std::string GetLocalIP(uint32_t server, uint16_t port);

    // For tests: put the counter where the next login takes the given handle.
    void setNextHandleForTesting(uint32_t next);
    size_t sizeForTesting();

  private:
    uint32_t nextFreeHandleLocked();

    std::mutex m_lock;
    std::map<uint32_t, std::shared_ptr<CTovUser>> m_users;
    // Steps (under m_lock) whenever a handle enters or leaves the table; every call reads it,
    // so it lives on a cache line of its own that only logins and logouts write.
    alignas(64) std::atomic<uint64_t> m_generation{1};
    int32_t m_counter = static_cast<int32_t>(kFirstHandle - 1);
    std::string m_localIP;  // guarded by m_lock
    std::atomic<bool> m_localKnown{false};
};

// The one table of the process.
CUserList& userList();

// Server address text (UTF-16 dotted IPv4) to network byte order; not a dotted address gives
// the all-ones address, whose connect fails.
uint32_t serverAddress(const char16_t* szServer);

}  // namespace quirn
