// The whole scan inside the test's network namespace: fake devices of every kind on the
// documentation network 198.51.100.0/24 (given to loopback there), on their devices' own ports,
// some announced by a real DNS-SD responder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "discovery/scan.h"
#include "tests/discovery/device_zoo.h"
#include "tests/discovery/namespace_fixture.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

TEST(Discover, FindsAndIdentifiesEveryKindOfDevice) {
    DiscoverResult got;
    std::string skip;
    std::vector<std::string> expected;
    KELVORA_IN_NAMESPACE([&] {
        peers::TempDir dir;
        testns::DeviceZoo zoo(dir);
        skip = zoo.skipReason();
        if (!skip.empty()) return;
        expected = zoo.expectedRows();
        got = discover(testns::DeviceZoo::networks(), discoverPorts(), 3s, 400ms, 1500ms);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
    std::vector<std::string> rows;
    for (const auto& e : got.entries) rows.push_back(testns::entryRow(e));
    EXPECT_TRUE(got.warnings.empty());
    EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace kelvora
