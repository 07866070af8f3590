#include "bench/heap_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
std::atomic<long> liveBytes{0};
std::atomic<long> peakBytes{0};

void noteAlloc(void* p) {
    if (!p) return;
    allocations.fetch_add(1, std::memory_order_relaxed);
    long now = liveBytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed) +
               static_cast<long>(malloc_usable_size(p));
    long peak = peakBytes.load(std::memory_order_relaxed);
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
void noteFree(void* p) {
    if (p) liveBytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

namespace kelvora::bench {
long heapAllocations() { return allocations.load(); }
long heapLiveBytes() { return liveBytes.load(); }
void resetHeapPeak() { peakBytes.store(liveBytes.load()); }
long heapPeakBytes() { return peakBytes.load(); }
}  // namespace kelvora::bench

void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    noteAlloc(p);
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    noteFree(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
