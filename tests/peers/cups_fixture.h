#pragma once

// A test fixture with a private CUPS scheduler that the CUPS client of this process talks to.
// Header-only: only tests that link CUPS include it.

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "tests/peers/cups_peer.h"

namespace kelvora::peers {

class CupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cups_.skipReason().empty()) GTEST_SKIP() << cups_.skipReason();
        ASSERT_TRUE(cups_.running()) << cups_.errorLog();
        cupsSetServer(cups_.server().c_str());
    }
    void TearDown() override { cupsSetServer(nullptr); }
    CupsPeer cups_;
};

}  // namespace kelvora::peers
