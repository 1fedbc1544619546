/*
 * Gives each thread its own object per slot, using Windows fiber-local storage. threadObject
 * allocates the slot's index on first use and builds the calling thread's object when it has none;
 * the system runs cleanUp on that object when the thread ends. Allocated slots are listed so that
 * releaseThreadSlots can free them before the library's code goes away.
 */
#include "platform/per_thread.h"

#include <windows.h>

#include <mutex>
#include <new>
#include <vector>

namespace quirn::platform {
namespace {

// What a slot holds for one thread: the object and how to destroy it.
struct Held {
    void* object;
    ThreadObjectCleanup destroy;
};

void WINAPI cleanUp(void* value) {
    auto* held = static_cast<Held*>(value);
    if (held == nullptr) return;
    held->destroy(held->object);
    delete held;
}

std::mutex g_slotsLock;
std::vector<ThreadSlot*> g_slots;

}  // namespace

void* threadObject(ThreadSlot& slot, ThreadObjectFactory make, ThreadObjectCleanup destroy) {
    DWORD index = slot.index.load(std::memory_order_acquire);
    // The index is tested again under the lock, so two threads meeting a new slot allocate only
    // one.
    if (index == FLS_OUT_OF_INDEXES) {
        std::lock_guard g(g_slotsLock);
        index = slot.index.load(std::memory_order_relaxed);
        if (index == FLS_OUT_OF_INDEXES) {
            index = FlsAlloc(cleanUp);
            if (index == FLS_OUT_OF_INDEXES) throw std::bad_alloc();
            g_slots.push_back(&slot);
            slot.index.store(index, std::memory_order_release);
        }
    }
    if (auto* held = static_cast<Held*>(FlsGetValue(index))) return held->object;
    auto* held = new Held{make(), destroy};
    if (!FlsSetValue(index, held)) {
        // The system did not take the object, so it must be destroyed here.
        cleanUp(held);
        throw std::bad_alloc();
    }
    return held->object;
}

void releaseThreadSlots() {
    std::lock_guard g(g_slotsLock);
    for (ThreadSlot* slot : g_slots) {
        FlsFree(slot->index.exchange(FLS_OUT_OF_INDEXES));  // cleans up what is still held
    }
    g_slots.clear();
}

}  // namespace quirn::platform
