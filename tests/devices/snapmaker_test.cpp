#include "devices/snapmaker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "devices/readers.h"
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
    snapmakerTokens().drop(printer.address());  // a token kept for an earlier printer on this port is not this one's
    printer.setStatus(runningStatus());
    const auto setting = snapmaker("http://" + printer.address() + "/");
    const std::string waiting = "Snapmaker bağlantı onayı bekleniyor (HTTP 204) — makine ekranında izin ver";

    // The printer hands out a token at once; its status waits (204) until the user allows the
    // agent on the touch screen. The token is kept: later reads only ask the status again.
    auto first = readSnapmaker(setting);
    EXPECT_EQ(failure(first), waiting);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(kAwaitingUser));
    EXPECT_EQ(printer.requestsTo("/api/v1/connect").back().header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(printer.connectCalls(), 2);
    EXPECT_EQ(printer.connectsWithToken(), 1);
    auto token = snapmakerTokens().get(printer.address());
    ASSERT_TRUE(token);
    EXPECT_EQ(printer.statusTokens().back(), *token);
    EXPECT_EQ(failure(readSnapmaker(setting)), waiting);
    EXPECT_EQ(printer.connectCalls(), 2);

    // Allowed: the same token reads the status.
    printer.setApproval(SnapmakerPeer::Approval::Approved);
    auto allowed = readSnapmaker(setting);
    ASSERT_TRUE(allowed) << allowed.error().message;
    EXPECT_EQ(allowed->State, "printing");
    EXPECT_EQ(printer.connectCalls(), 2);
    EXPECT_EQ(printer.statusTokens().back(), *token);

    // The printer forgot the token: it is dropped, and the read after that asks again.
    printer.forgetTokens();
    printer.setApproval(SnapmakerPeer::Approval::Waiting);
    auto rejected = readSnapmaker(setting);
    EXPECT_EQ(failure(rejected), "Snapmaker belirteci reddedildi (HTTP 401) — yeniden onay gerekebilir");
    EXPECT_FALSE(rejected.error().is(kAwaitingUser));  // a real failure
    EXPECT_FALSE(snapmakerTokens().get(printer.address()));
    EXPECT_EQ(failure(readSnapmaker(setting)), waiting);
    EXPECT_EQ(printer.connectCalls(), 4);
    auto second = snapmakerTokens().get(printer.address());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *token);

    printer.forgetTokens();
    EXPECT_FALSE(readSnapmaker(setting));  // 401: the kept token goes
    printer.setApproval(SnapmakerPeer::Approval::ApprovedWithoutToken);
    EXPECT_EQ(failure(readSnapmaker(setting)), "Snapmaker belirteç döndürmedi");
    EXPECT_FALSE(snapmakerTokens().get(printer.address()));
}

TEST(ReadSnapmaker, WaitingForTheUserIsNoFailedRead) {
    SnapmakerPeer printer;
    snapmakerTokens().drop(printer.address());
    printer.setStatus(runningStatus());
    PrinterSetting s = snapmaker(printer.address());
    s.printerId = "p-sm-wait";
    PrinterStateCache cache;
    PrinterState waiting = readPrinter(s, deviceReaders(), cache);
    EXPECT_FALSE(waiting.OK);
    EXPECT_TRUE(waiting.Awaiting);
    EXPECT_EQ(waiting.Reason, "Snapmaker bağlantı onayı bekleniyor (HTTP 204) — makine ekranında izin ver");
    EXPECT_EQ(cache.size(), 0u);

    printer.setApproval(SnapmakerPeer::Approval::Approved);
    PrinterState allowed = readPrinter(s, deviceReaders(), cache);
    EXPECT_TRUE(allowed.OK) << allowed.Reason;
    EXPECT_FALSE(allowed.Awaiting);
    EXPECT_EQ(allowed.State, "printing");

    // Any other failure is one.
    printer.forgetTokens();
    PrinterState refused = readPrinter(s, deviceReaders(), cache);
    EXPECT_FALSE(refused.OK);
    EXPECT_FALSE(refused.Awaiting);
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
