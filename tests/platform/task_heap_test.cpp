// Thread starts when memory runs out: this program replaces operator new so that one allocation of
// the calling thread, the n-th from a chosen moment, fails (an executable of its own for that).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "platform/task.h"

namespace {
// Allocations of this thread still to go before the one that fails; 0: none fails.
thread_local long failAfter = 0;
}  // namespace

void* operator new(size_t n) {
    if (failAfter > 0 && --failAfter == 0) throw std::bad_alloc();
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace kelvora {
namespace {

using namespace std::chrono_literals;

// Whichever allocation of a start fails (the thread's own state, the copy of its work, or the room
// to keep it once it runs), the start either runs the work or says it did not; the process goes on.
TEST(GuardedThreadsHeap, NoFailedAllocationOfAStartEndsTheProcess) {
    int failedStarts = 0;
    for (long n = 1; n <= 64; ++n) {
        std::atomic<int> ran{0};
        bool started[5];
        {
            GuardedThreads group;
            for (int i = 0; i < 4; ++i) started[i] = group.start("tarama görevi", [&] { ++ran; });
            // The fifth start needs more room for its thread than the group has.
            failAfter = n;
            started[4] = group.start("tarama görevi", [&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
            failAfter = 0;
        }
        int want = 0;
        for (bool s : started) want += s ? 1 : 0;
        EXPECT_EQ(ran.load(), want) << "allocation " << n;
        if (!started[4]) ++failedStarts;
    }
    EXPECT_GT(failedStarts, 0) << "no allocation of the start was made to fail";
}

}  // namespace
}  // namespace kelvora
