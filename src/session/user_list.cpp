#include "session/user_list.h"

#include <algorithm>
#include <cstring>

#include "platform/per_thread.h"
#include "platform/socket.h"
#include "proto/bytes.h"
#include "proto/codepage.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "support/log.h"
#include "support/mbstring.h"
#include "support/text.h"
#include "support/trace.h"
#include "transport/socket_pool.h"

namespace quirn {
namespace {

constexpr uint32_t kLogin = 19, kLogout = 20;
constexpr int32_t kLogoutTimeout = 3;
constexpr int32_t kRecordSetHandleSize = 24;

// LoginBlock: user name, password and client address in zero-filled fixed fields.
using Login = proto::LoginBlockWire;
constexpr int kLoginBlockSize = Login::layout.size;
constexpr int kNameField = Login::name.width, kPasswordField = Login::password.width,
              kAddressField = Login::address.width;
static_assert(static_cast<uint32_t>(CUserList::kLoginReplySize) ==
              proto::LoginReplyWire::layout.size);
constexpr int kPasswordOffsetInRecord = 64;  // in UTF-16 units (byte offset 128)

// The connection this thread used last, and the table's generation when it was looked up.
struct BorrowedUser {
    // Only compared with the asking table, never followed.
    const CUserList* list = nullptr;
    uint32_t handle = 0;
    uint64_t generation = 0;
    // Owning, so the raw pointer BorrowUser hands out outlives the removal of the handle by
    // another thread.
    std::shared_ptr<CTovUser> user;
};

}  // namespace

// Built on the first call; the language makes that first construction happen once even when
// threads race for it.
CUserList& userList() {
    static CUserList list;
    return list;
}

uint32_t serverAddress(const char16_t* szServer) {
    const AnsiString text(szServer);
    return platform::parseIPv4(text.c_str());
}

std::string CUserList::GetLocalIP(uint32_t server, uint16_t port) {
    if (m_localKnown.load(std::memory_order_acquire)) {
        std::lock_guard g(m_lock);
        return m_localIP;
    }
    std::lock_guard g(m_lock);
    if (m_localIP.empty()) {
        // The address this machine reaches the server from, as its routes give it: a host name
        // that does not resolve (or a slow name server) must not hold up every login.
        const uint32_t addr = platform::localAddressTowards(server, port);
        if (addr != 0) {
            char text[16];
            formatIPv4(addr, text);
            m_localIP = text;
            m_localKnown.store(true, std::memory_order_release);
        }
    }
    return m_localIP;
}

// The caller must hold m_lock and insert the handle before letting go, since nothing here reserves
// it. The counter holds the last value tried: it starts at 0x1FFFFFFF, so the first login gets
// 0x20000000.
uint32_t CUserList::nextFreeHandleLocked() {
    // Step the counter; after 0x7FFFFFFF it comes round to 0x20000000. Handles still open are
    // skipped, so a login is never given a handle in use.
    for (;;) {
        m_counter += 1;
        const uint32_t handle = static_cast<uint32_t>(m_counter);
        // Wraps after the handle was taken from the counter, so 0x7FFFFFFF is still offered and
        // the signed increment cannot overflow.
        if (m_counter == INT32_MAX) m_counter = static_cast<int32_t>(kFirstHandle - 1);
        if (m_users.find(handle) == m_users.end()) return handle;
    }
}

uint32_t CUserList::AddUser(const char16_t* szServer, uint16_t wPort, const char16_t* pLogin,
                            int32_t* pnResult, int32_t nTimeout) {
    const std::string localIP = GetLocalIP(serverAddress(szServer), wPort);
    uint8_t block[kLoginBlockSize] = {};
    if (pLogin != nullptr) {
        putFixedText(codepage::kCodePageAnsi, block + Login::name.offset, kNameField, pLogin,
                     kPasswordOffsetInRecord);
        putFixedText(codepage::kCodePageAnsi, block + Login::password.offset, kPasswordField,
                     pLogin + kPasswordOffsetInRecord);
    }
    // The block is zeroed, so the address stays terminated within its field.
    std::copy_n(localIP.begin(), std::min<size_t>(localIP.size(), kAddressField - 1),
                block + Login::address.offset);

    auto user = std::make_shared<CTovUser>(serverAddress(szServer), wPort);
    uint8_t reply[kLoginReplySize];
    int32_t replyLen = kLoginReplySize;
    const Block login[] = {{block, kLoginBlockSize}};
    const int32_t result = user->Execute(kLogin, 0, nTimeout, reply, &replyLen, login);
    // The password has no business staying in memory longer than the request.
    volatile uint8_t* wipe = block;
    for (int i = 0; i < kLoginBlockSize; ++i) wipe[i] = 0;
    // A success code without the login reply is no login: reporting 0 with handle 0 would
    // tell a caller that checks the result that it is logged in.
    const bool loggedIn = result == 0 && replyLen == kLoginReplySize;
    if (pnResult != nullptr) *pnResult = result == 0 && !loggedIn ? kUnexpectedError : result;
    if (!loggedIn) return 0;
    std::lock_guard g(m_lock);
    const uint32_t handle = nextFreeHandleLocked();
    m_users.emplace(handle, std::move(user));
    m_generation.fetch_add(1, std::memory_order_release);
    return handle;
}

int32_t CUserList::DeleteUser(uint32_t hConn, const uint8_t* pHandles, int32_t nCount) {
    std::shared_ptr<CTovUser> user;
    if (hConn != 0) {
        std::lock_guard g(m_lock);
        auto it = m_users.find(hConn);
        if (it != m_users.end()) {
            user = std::move(it->second);
            m_users.erase(it);
            m_generation.fetch_add(1, std::memory_order_release);
        }
    }
    if (!user) {
        log::writeLineUtf8(
            "[Error] CUserList::DeleteUser():-1111//服务器上不存在该用户,请重新登录");
        return kUnknownUser;
    }
    if (trace::active()) trace::setHandle(hConn);
    uint8_t count[4];
    wire::putU32le(count, static_cast<uint32_t>(nCount));
    const int64_t bytes =
        nCount > 0 && pHandles != nullptr ? static_cast<int64_t>(nCount) * kRecordSetHandleSize : 0;
    const Block logout[] = {{count, 4},
                            {pHandles, bytes > INT32_MAX ? 0 : static_cast<int32_t>(bytes)}};
    user->Execute(kLogout, 0, kLogoutTimeout, nullptr, nullptr, logout);
    return 0;
}

std::shared_ptr<CTovUser> CUserList::FindUser(uint32_t hConn) {
    if (hConn == 0) return nullptr;
    std::lock_guard g(m_lock);
    auto it = m_users.find(hConn);
    return it == m_users.end() ? nullptr : it->second;
}

CTovUser* CUserList::BorrowUser(uint32_t hConn) {
    if (hConn == 0) return nullptr;
    BorrowedUser& mine = platform::perThread<BorrowedUser>();
    // An equal generation means no handle has entered or left the table since the lookup, so the
    // kept answer still holds. The acquire load pairs with the release step made by logins and
    // logouts.
    if (mine.handle == hConn && mine.list == this &&
        mine.generation == m_generation.load(std::memory_order_acquire))
        return mine.user.get();
    std::shared_ptr<CTovUser> found;
    uint64_t generation = 0;
    {
        std::lock_guard g(m_lock);
        // Read under the lock that also covers every step of it, so the number belongs to exactly
        // the table searched below; the lock gives the ordering and relaxed is enough.
        generation = m_generation.load(std::memory_order_relaxed);
        auto it = m_users.find(hConn);
        if (it != m_users.end()) found = it->second;
    }
    // The connection held before is let go outside the lock: it may be the last reference.
    mine.user = std::move(found);
    mine.list = this;
    // A miss is stored as handle 0, which no request can match after the check above, so an
    // unknown handle is looked up afresh each time.
    mine.handle = mine.user ? hConn : 0;
    mine.generation = generation;
    return mine.user.get();
}

int32_t CUserList::Execute(uint32_t hConn, uint32_t nMain, uint32_t nSub, int32_t nTimeout,
                           uint8_t* pReply, int32_t* pnReplyLen, std::span<const Block> blocks) {
    CTovUser* user = BorrowUser(hConn);
    if (user == nullptr) return kInvalidHandle;
    if (trace::active()) trace::setHandle(hConn);
    return user->Execute(nMain, nSub, nTimeout, pReply, pnReplyLen, blocks);
}

int32_t CUserList::SetEvent(uint32_t hConn, uint8_t* pReply, uint32_t nMain, uint32_t nSub,
                            const uint8_t* plan, std::span<const Block> data) {
    CTovUser* user = BorrowUser(hConn);
    if (user == nullptr) return kInvalidHandle;
    if (trace::active()) trace::setHandle(hConn);
    return user->SetEvent(pReply, nMain, nSub, plan, data);
}

void CUserList::setNextHandleForTesting(uint32_t next) {
    std::lock_guard g(m_lock);
    // One less than wanted, because nextFreeHandleLocked steps before it looks; a handle still
    // open is skipped as usual.
    m_counter = static_cast<int32_t>(next - 1);
}

size_t CUserList::sizeForTesting() {
    std::lock_guard g(m_lock);
    return m_users.size();
}

}  // namespace quirn
