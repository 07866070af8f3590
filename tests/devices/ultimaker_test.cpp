#include "devices/ultimaker.h"

#include <gtest/gtest.h>

#include "devices/http.h"
#include "devices/readers.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/fake_ultimaker.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace kelvora::devicetest;
using nlohmann::json;

TEST(UltiMaker, JobStateTable) {
    struct Case {
        std::string printer, job, want;
    };
    const std::vector<Case> cases = {
        {"printing", "pre_print", "printing"},
        {"error", "", "error"},
        {"idle", "paused", "paused"},
        {"printing", "pausing", "paused"},
        {"idle", "resuming", "printing"},
        {"idle", "post_print", "printing"},
        {"idle", "PRINTING", "printing"},
        {"printing", "wait_cleanup", "printing"},
        {"ERROR", "none", "error"},
        {"maintenance", "", "idle"},
        {"booting", "", "idle"},
        {"error", "printing", "printing"},
    };
    for (const auto& c : cases) EXPECT_EQ(ultimakerJobState(c.printer, c.job), c.want) << c.printer << "/" << c.job;
}

TEST(UltiMaker, Reads) {
    FakeUltiMaker dev;
    dev.start();
    dev.setPrinterStatus("printing");
    dev.setJob(FakeUltiMaker::job("pre_print", 0.5, "UM_bracket", 600, 3600));
    auto st = readUltimaker(setting("ultimaker", dev.baseUrl() + "/"));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "printing");
    EXPECT_EQ(st->Progress, 50);
    EXPECT_EQ(st->Message, "UM_bracket");
    EXPECT_EQ(st->ElapsedSec, 600);
    EXPECT_EQ(st->TotalSec, 3600);
    EXPECT_EQ(st->RemainingSec, 3000);

    dev.setJob(FakeUltiMaker::job("printing", 0.123456, "late", 700, 600));
    st = readUltimaker(setting("ultimaker", dev.baseUrl()));
    ASSERT_TRUE(st);
    EXPECT_DOUBLE_EQ(*st->Progress, 12.3456);  // not rounded
    EXPECT_FALSE(st->RemainingSec);

    // No job: 404, the state from the printer status alone, no job fields.
    dev.setPrinterStatus("error");
    dev.setJob(std::nullopt);
    st = readUltimaker(setting("ultimaker", dev.baseUrl()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "error");
    EXPECT_FALSE(st->Progress);
    EXPECT_FALSE(st->ElapsedSec);
    EXPECT_EQ(st->Message, "");
    dev.setPrinterStatus("idle");
    EXPECT_EQ(readUltimaker(setting("ultimaker", dev.baseUrl()))->State, "idle");
}

TEST(UltiMaker, Failures) {
    EXPECT_EQ(readUltimaker(setting("ultimaker", "")).error().message, "UltiMaker adresi gerekli");
    EXPECT_EQ(readUltimaker(setting("ultimaker", "///")).error().message, "UltiMaker adresi gerekli");

    FakeUltiMaker dev;
    dev.start();
    dev.setRawPrinterStatus(503, "{\"message\":\"booting\"}");
    EXPECT_EQ(readUltimaker(setting("ultimaker", dev.baseUrl())).error().message,
              "UltiMaker yerel API yanıt vermedi (HTTP 503): 503 Service Unavailable");
    dev.setRawPrinterStatus(200, "{\"status\":\"idle\"}");
    auto notText = readUltimaker(setting("ultimaker", dev.baseUrl()));
    ASSERT_FALSE(notText);
    EXPECT_TRUE(startsWithText(notText.error().message, "UltiMaker yerel API yanıt vermedi (HTTP 200): json: "))
        << notText.error().message;
    auto refused = readUltimaker(setting("ultimaker", closedURL()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(startsWithText(refused.error().message, "UltiMaker yerel API yanıt vermedi (HTTP 0): GET 127.0.0.1:"))
        << refused.error().message;
}
