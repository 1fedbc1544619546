// One object per thread, made on first use and destroyed when its thread ends.
#pragma once

#if defined(_WIN32)
#include <atomic>
#endif

namespace quirn::platform {

#if defined(_WIN32)
// MinGW runs the destructors of thread_local objects after it has freed the thread's storage
// of thread_local variables, so such a destructor reads freed memory. Windows keeps the object
// in the system's fiber-local storage instead, whose callback runs while the thread is whole.
struct ThreadSlot {
    std::atomic<unsigned long> index{0xFFFFFFFFul};  // the system's slot, allocated on first use
};
using ThreadObjectFactory = void* (*)();
using ThreadObjectCleanup = void (*)(void*);
void* threadObject(ThreadSlot& slot, ThreadObjectFactory make, ThreadObjectCleanup destroy);
// Gives the slots back when the library is unloaded, so that no later thread end calls into
// code that is gone.
void releaseThreadSlots();
#endif

template <typename T>
T& perThread() {
#if defined(_WIN32)
    static ThreadSlot slot;
    return *static_cast<T*>(threadObject(
        slot, []() -> void* { return new T(); }, [](void* p) { delete static_cast<T*>(p); }));
#else
    thread_local T object;
    return object;
#endif
}

}  // namespace quirn::platform
