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
    // The object lives behind a plain pointer, and a second thread-local frees it when the
    // thread ends. A call made after that (from an atexit handler or a static destructor, which
    // run after the main thread's thread-locals are gone) gets a new object instead of a
    // destroyed one; that one is left to the end of the process.
    struct Reaper {
        T** object;
        ~Reaper() {
            delete *object;
            *object = nullptr;
        }
    };
    thread_local T* object = nullptr;
    if (object == nullptr) {
        object = new T();
        thread_local Reaper reaper{&object};
        (void)reaper;
    }
    return *object;
#endif
}

}  // namespace quirn::platform
