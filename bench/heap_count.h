#pragma once

// The heap of a benchmark: heap_count.cpp replaces operator new and delete of the program so that
// every allocation is counted, with the live bytes and their peak.
namespace kelvora::bench {

long heapAllocations();
long heapLiveBytes();
// Restarts the peak at the bytes live now.
void resetHeapPeak();
long heapPeakBytes();

// What one measured stretch asked of the heap.
struct HeapWindow {
    long allocs0 = heapAllocations();
    long live0 = (resetHeapPeak(), heapLiveBytes());
    long allocs() const { return heapAllocations() - allocs0; }
    long peakAbove() const { return heapPeakBytes() - live0; }
};

}  // namespace kelvora::bench
