#include "transport/socket_pool.h"

#include <cstdio>

#include "platform/clock.h"
#include "proto/results.h"
#include "support/log.h"

namespace quirn {

void formatIPv4(uint32_t a, char out[16]) {
    std::snprintf(out, 16, "%d.%d.%d.%d", static_cast<int>(a & 0xFF),
                  static_cast<int>((a >> 8) & 0xFF), static_cast<int>((a >> 16) & 0xFF),
                  static_cast<int>(a >> 24));
}

CTovSockets& socketPool() {
    static CTovSockets pool;
    return pool;
}

CTovSockets::~CTovSockets() {
    std::lock_guard g(m_lock);
    for (PooledSocket& e : m_list) e.socket->Close();
    m_list.clear();
}

std::unique_ptr<CHSocketClient> CTovSockets::connect(uint32_t address, uint32_t port, bool& threw) {
    threw = false;
    try {
        auto s = std::make_unique<CHSocketClient>();
        char text[16];
        formatIPv4(address, text);
        if (s->InitSocket(text, static_cast<uint16_t>(port)) != 0) return nullptr;
        return s;
    } catch (...) {
        threw = true;
        return nullptr;
    }
}

void CTovSockets::destroy(CHSocketClient* s) {
    if (s == nullptr) return;
    s->Close();
    delete s;
}

int CTovSockets::SelectSocket(CHSocketClient** socketOut, uint32_t address, uint32_t port,
                              uint32_t* serialOut) {
    *socketOut = nullptr;
    int count = 0;
    const int64_t now = platform::nowSeconds();
    std::unique_ptr<CHSocketClient> stale;
    {
        std::lock_guard g(m_lock);
        for (auto it = m_list.begin(); it != m_list.end();) {
            PooledSocket& e = *it;
            if (e.address != address || e.port != port) {
                ++it;
                continue;
            }
            ++count;
            if (e.inUse != 0) {
                ++it;
                continue;
            }
            if (now - e.openedAt <= kMaxAgeSeconds) {
                e.inUse = 1;
                *socketOut = e.socket.get();
                *serialOut = m_serial++;
                break;
            }
            // Retire at most one stale socket per selection; the others wait for later ones.
            if (!stale) {
                stale = std::move(e.socket);
                it = m_list.erase(it);
                continue;
            }
            ++it;
        }
    }
    if (stale) destroy(stale.release());
    if (*socketOut != nullptr) return 0;

    int result;
    if (count >= kLimit) {
        result = kPoolExhausted;
    } else {
        bool threw = false;
        std::unique_ptr<CHSocketClient> s = connect(address, port, threw);
        if (s) {
            PooledSocket entry{nullptr, address, port, 1, platform::nowSeconds()};
            CHSocketClient* raw = s.get();
            entry.socket = std::move(s);
            {
                std::lock_guard g(m_lock);
                *serialOut = m_serial++;
                m_list.push_back(std::move(entry));
            }
            *socketOut = raw;
            return 0;
        }
        if (threw) log::writeLineUtf8("[Exception] CTovSockets::SelectSocket, new socket");
        result = kNoAnswer;
    }
    log::format("[Error] CTovSockets::SelectSocket(). ErrorCode:%d, Count:%d, IP:%d.%d.%d.%d",
                result, count, static_cast<int>(address & 0xFF),
                static_cast<int>((address >> 8) & 0xFF), static_cast<int>((address >> 16) & 0xFF),
                static_cast<int>(address >> 24));
    return result;
}

int CTovSockets::CreateSocket(CHSocketClient** socketOut, uint32_t address, uint32_t port,
                              uint32_t* serialOut) {
    *socketOut = nullptr;
    bool threw = false;
    std::unique_ptr<CHSocketClient> s = connect(address, port, threw);
    if (!s) {
        log::writeLineUtf8(
            threw ? "[Exception] CTovSockets::CreateSocket, new socket"
                  : "[Error] CTovSockets::CreateSocket, CHSocketClient::InitSocket() failed!");
        return kNoAnswer;
    }
    {
        std::lock_guard g(m_lock);
        *serialOut = m_serial++;
    }
    *socketOut = s.release();
    return 0;
}

int CTovSockets::ReleaseSocket(CHSocketClient* socket, bool dedicated) {
    try {
        if (dedicated && socket != nullptr) {
            destroy(socket);
            return 0;
        }
        std::lock_guard g(m_lock);
        for (PooledSocket& e : m_list) {
            if (e.socket.get() == socket) {
                e.inUse = 0;
                break;
            }
        }
    } catch (...) {
        log::writeLineUtf8("[Exception] CTovSockets::ReleaseSocket()");
    }
    return 0;
}

int CTovSockets::RemoveSocket(CHSocketClient* socket, bool dedicated) {
    try {
        if (dedicated) {
            destroy(socket);
            return 0;
        }
        std::unique_ptr<CHSocketClient> found;
        {
            std::lock_guard g(m_lock);
            for (auto it = m_list.begin(); it != m_list.end(); ++it) {
                if (it->socket.get() == socket) {
                    found = std::move(it->socket);
                    m_list.erase(it);
                    break;
                }
            }
        }
        if (found) destroy(found.release());
    } catch (...) {
        log::writeLineUtf8("[Exception] CTovSockets::RemoveSocket()");
    }
    return 0;
}

int CTovSockets::countFor(uint32_t address, uint32_t port, int* idle) {
    std::lock_guard g(m_lock);
    int n = 0, free = 0;
    for (const PooledSocket& e : m_list) {
        if (e.address == address && e.port == port) {
            ++n;
            if (e.inUse == 0) ++free;
        }
    }
    if (idle != nullptr) *idle = free;
    return n;
}

}  // namespace quirn
