// The namespace that scans and multicast tests run in: their body runs in a child process of its
// own, and what happens there is the test's result.
#include "tests/discovery/namespace_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelvora {
namespace {

using namespace std::chrono_literals;

TEST(TestNamespace, TheBodysFailuresSkipsAndCrashesAreTheTests) {
    const testns::ChildResult passed = testns::runInNamespace([] { EXPECT_FALSE(testns::seesDefaultRoute()); });
    if (!passed.skip.empty()) GTEST_SKIP() << passed.skip;
    EXPECT_FALSE(passed.failed) << passed.failure;

    // The child prints this failure; the test passes only if it reached the parent.
    const testns::ChildResult failed =
        testns::runInNamespace([] { ADD_FAILURE() << "(the failure that this test expects to see reported)"; });
    EXPECT_TRUE(failed.failed);
    EXPECT_TRUE(failed.skip.empty()) << failed.skip;

    const testns::ChildResult skipped = testns::runInNamespace([] { GTEST_SKIP() << "no responder"; });
    EXPECT_FALSE(skipped.failed) << skipped.failure;
    EXPECT_EQ(skipped.skip, "no responder");

    const testns::ChildResult crashed = testns::runInNamespace([] { ::raise(SIGKILL); });
    EXPECT_TRUE(crashed.failed);
}

// Wherever a child process can make a network namespace (without root: where the kernel allows
// user namespaces), the test gets one, also while other threads of the test process run.
TEST(TestNamespace, MadeWhereverAChildProcessCanMakeOne) {
    std::string why;
    if (peers::runInOwnNetworkNamespace([] { return 0; }, 30s, &why) == -1) GTEST_SKIP() << why;
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) std::this_thread::sleep_for(10ms);
    });
    const testns::ChildResult r = testns::runInNamespace([] {
        EXPECT_FALSE(testns::seesDefaultRoute());
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "198.51.100.1", &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "198.51.100.1 is on loopback";
        ::close(fd);
    });
    stop = true;
    other.join();
    EXPECT_TRUE(r.skip.empty()) << r.skip;
    EXPECT_FALSE(r.failed) << r.failure;
}

}  // namespace
}  // namespace kelvora
