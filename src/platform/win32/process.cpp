// Process services on Windows: the executable's path, the log file, the load and unload hooks.
#include "platform/process.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/per_thread.h"
#include "platform/socket.h"
#include "proto/codepage.h"

namespace quirn::platform {
namespace {

std::u16string toWide(const char* utf8) {
    const int n = codepage::narrowToWide(codepage::kCodePageUtf8, utf8, -1, nullptr, 0);
    if (n <= 0) return {};
    std::u16string out(static_cast<size_t>(n), u'\0');
    codepage::narrowToWide(codepage::kCodePageUtf8, utf8, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

const wchar_t* asWin(const std::u16string& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}

// Appends within this process are serialised: an append handle writes at the end of the file,
// but a second thread's write can otherwise land between the end being found and the bytes
// being written on some file systems, and a sharing violation would lose the line.
std::mutex g_appendLock;

}  // namespace

std::string executablePath() {
    // Long paths (\\?\ prefixes, deep folders) are longer than MAX_PATH: grow until it fits.
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            const auto* w = reinterpret_cast<const char16_t*>(buf.data());
            const int len = static_cast<int>(n);
            const int bytes = codepage::wideToNarrow(codepage::kCodePageUtf8, w, len, nullptr, 0);
            std::string out(static_cast<size_t>(bytes), '\0');
            codepage::wideToNarrow(codepage::kCodePageUtf8, w, len, out.data(), bytes);
            return out;
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

bool directoryExists(const char* path) {
    const std::u16string w = toWide(path);
    if (w.empty()) return false;
    const DWORD attrs = GetFileAttributesW(asWin(w));
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool appendToFile(const char* path, const char* data, size_t len) {
    const std::u16string w = toWide(path);
    if (w.empty()) return false;
    std::lock_guard g(g_appendLock);
    // Other processes may hold the same day's file open: share it for reading and writing.
    const HANDLE h = CreateFileW(asWin(w), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    size_t done = 0;
    while (done < len) {
        const size_t chunk = len - done > 0x40000000u ? 0x40000000u : len - done;
        DWORD written = 0;
        if (!WriteFile(h, data + done, static_cast<DWORD>(chunk), &written, nullptr) ||
            written == 0) {
            ok = false;
            break;
        }
        done += written;
    }
    CloseHandle(h);
    return ok;
}

unsigned long raiseOpenFileLimit() {
    // Sockets and files are kernel handles, limited only by the process's handle quota.
    return 16u * 1024u * 1024u;
}

namespace {
// Read the settings from the environment before any call can run. Winsock is not started here:
// WSAStartup may load further DLLs, which the loader lock forbids during DllMain.
__attribute__((constructor)) void onLoad() {
    codepage::reloadAnsiCodePage();
}
}  // namespace

}  // namespace quirn::platform

// The DLL's entry point (unused when the objects are linked into an executable). Winsock is
// stopped when the library is unloaded with FreeLibrary; when the whole process ends
// (reserved != nullptr) other threads are already gone and the system releases everything.
// Thread notifications stay on: the static C++ runtime destroys thread_local objects from them.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        quirn::platform::releaseThreadSlots();
        quirn::platform::stopSockets();
    }
    return TRUE;
}
