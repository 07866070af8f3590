#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "devices/readers_extra.h"
#include "tests/peers/peers.h"
#include "tests/peers/snapmaker_peer.h"

using namespace kelvora;
using kelvora::peers::SnapmakerPeer;

namespace {

PrinterSetting snapmaker(const std::string& baseUrl, const std::string& token = "") {
    PrinterSetting s;
    s.name = "A350";
    s.printerId = "p-sm";
    s.agentType = "snapmaker";
    s.baseUrl = baseUrl;
    s.apiKey = token;
    return s;
}

std::string failure(const Result<PrinterState>& r) { return r ? std::string("(no error)") : r.error().message; }

nlohmann::json runningStatus() {
    return {{"status", "RUNNING"},
            {"progress", 0.5},
            {"fileName", "bracket.gcode"},
            {"nozzleTemperature", 205.3},
            {"nozzleTargetTemperature", 210},
            {"heatedBedTemperature", 59.5},
            {"heatedBedTargetTemperature", 60},
            {"elapsedTime", 1800},
            {"remainingTime", 1700},
            {"estimatedTime", 3500},
            {"toolHead", "TOOLHEAD_3DPRINTING_1"},
            {"x", 10.2}};
}

}  // namespace

TEST(ReadSnapmaker, ApprovalTokenLifecycle) {
    SnapmakerPeer printer;
    printer.setStatus(runningStatus());
    const auto setting = snapmaker("http://" + printer.address() + "/");

    // The user has not allowed the agent on the touch screen yet.
    EXPECT_EQ(failure(readSnapmaker(setting)),
              "Snapmaker bağlantı onayı bekleniyor (HTTP 204) — makine ekranında izin ver");
    EXPECT_EQ(printer.requestsTo("/api/v1/connect").back().header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(snapmakerTokens().get(printer.address()));

    // Allowed: the read obtains a token, confirms it, keeps it and reads the status with it.
    printer.setApproval(SnapmakerPeer::Approval::Approved);
    auto first = readSnapmaker(setting);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->State, "printing");
    EXPECT_EQ(printer.connectCalls(), 3);
    EXPECT_EQ(printer.connectsWithToken(), 1);
    auto token = snapmakerTokens().get(printer.address());
    ASSERT_TRUE(token);
    EXPECT_EQ(printer.statusTokens().back(), *token);

    // The next read uses the kept token without asking again.
    ASSERT_TRUE(readSnapmaker(setting));
    EXPECT_EQ(printer.connectCalls(), 3);

    // The printer forgot the token: it is dropped, and the read after that asks again.
    printer.forgetTokens();
    printer.setApproval(SnapmakerPeer::Approval::Waiting);
    EXPECT_EQ(failure(readSnapmaker(setting)), "Snapmaker belirteci reddedildi (HTTP 401) — yeniden onay gerekebilir");
    EXPECT_FALSE(snapmakerTokens().get(printer.address()));
    EXPECT_EQ(failure(readSnapmaker(setting)),
              "Snapmaker bağlantı onayı bekleniyor (HTTP 204) — makine ekranında izin ver");
    EXPECT_EQ(printer.connectCalls(), 4);

    printer.setApproval(SnapmakerPeer::Approval::ApprovedWithoutToken);
    EXPECT_EQ(failure(readSnapmaker(setting)), "Snapmaker belirteç döndürmedi");
    EXPECT_FALSE(snapmakerTokens().get(printer.address()));
}

TEST(ReadSnapmaker, ConfiguredTokenIsUsedAsIs) {
    SnapmakerPeer printer;
    printer.setStatus(runningStatus());
    printer.acceptToken("tok en&=1");
    auto r = readSnapmaker(snapmaker(printer.address(), "  tok en&=1 "));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(printer.connectCalls(), 0);
    EXPECT_EQ(printer.statusTokens().back(), "tok en&=1");  // escaped on the way, intact on arrival
}

TEST(ReadSnapmaker, StatusFields) {
    SnapmakerPeer printer;
    printer.acceptToken("t");
    struct Case {
        const char* name;
        nlohmann::json patch;
        const char* state;
        std::optional<double> progress;
        std::optional<double> nozzle;
    } cases[] = {
        {"running", {}, "printing", 50, 205.3},
        {"idle keeps no progress", {{"status", "IDLE"}}, "idle", {}, 205.3},
        {"paused", {{"status", "PAUSED"}, {"progress", 42.5}}, "paused", 42.5, 205.3},
        {"no status", {{"status", nullptr}}, "", 50, 205.3},
        {"second nozzle only", {{"nozzleTemperature", nullptr}, {"nozzleTemperature1", 199}}, "printing", 50, 199},
        {"nozzle not a number", {{"nozzleTemperature", "hot"}, {"nozzleTemperature1", 198}}, "printing", 50, 198},
        {"finished", {{"status", "FINISHED"}}, "idle", {}, 205.3},
    };
    for (const auto& c : cases) {
        nlohmann::json st = runningStatus();
        for (auto it = c.patch.begin(); it != c.patch.end(); ++it) {
            if (it.value().is_null())
                st.erase(it.key());
            else
                st[it.key()] = it.value();
        }
        printer.setStatus(st);
        auto r = readSnapmaker(snapmaker(printer.address(), "t"));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->State, c.state) << c.name;
        EXPECT_EQ(r->Progress, c.progress) << c.name;
        EXPECT_EQ(r->NozzleTemp, c.nozzle) << c.name;
        EXPECT_EQ(r->NozzleTarget, 210) << c.name;
        EXPECT_EQ(r->BedTemp, 59.5) << c.name;
        EXPECT_EQ(r->BedTarget, 60) << c.name;
        EXPECT_EQ(r->ElapsedSec, 1800) << c.name;
        EXPECT_EQ(r->RemainingSec, 1700) << c.name;
        EXPECT_EQ(r->TotalSec, 3500) << c.name;
        EXPECT_EQ(r->Message, "bracket.gcode") << c.name;
    }
}

TEST(ReadSnapmaker, Failures) {
    SnapmakerPeer printer;
    printer.acceptToken("t");
    printer.setStatus(nlohmann::json::object());
    EXPECT_EQ(failure(readSnapmaker(snapmaker(printer.address(), "t"))), "Snapmaker /api/v1/status HTTP 200");
    EXPECT_EQ(failure(readSnapmaker(snapmaker("", "t"))), "cihaz adresi tanımlı değil");

    int dead = kelvora::peers::freePort();
    const std::string deadAddr = "127.0.0.1:" + std::to_string(dead);
    EXPECT_EQ(failure(readSnapmaker(snapmaker(deadAddr, "t"))), "Snapmaker /api/v1/status HTTP 0");
    // Without a token the first request is the connect, whose transport failure is returned.
    std::string refused = failure(readSnapmaker(snapmaker(deadAddr)));
    EXPECT_NE(refused.find(deadAddr), std::string::npos) << refused;
}

TEST(PostForm, EncodesFieldsAndReadsJson) {
    SnapmakerPeer printer;
    printer.setApproval(SnapmakerPeer::Approval::Approved);
    auto r = postForm(printer.base() + "/api/v1/connect", {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->first, 200);
    ASSERT_TRUE(r->second.contains("token"));
    std::string token = r->second["token"];
    auto confirm = postForm(printer.base() + "/api/v1/connect", {{"token", token}});
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->second["token"], token);
    auto refused = postForm(printer.base() + "/api/v1/connect", {{"token", "a b&c"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->first, 403);
    EXPECT_TRUE(refused->second.empty());
}
