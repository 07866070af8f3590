#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <new>
#include <stdexcept>

#include "base/fileutil.h"
#include "base/strings.h"
#include "devices/readers.h"
#include "i18n/i18n.h"
#include "platform/log.h"
#include "service/diagnostics.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/test_agent.h"

namespace kelvora {
namespace {

using peers::Reply;
using peers::TestAgent;
using peers::TestService;

TEST(DiagLogTail, KeepsTheLastLinesOfTheRunLog) {
    peers::TempDir dir;
    EXPECT_TRUE(diagLogTail(dir.path(), 60).empty()) << "no run log, no lines";
    {
        std::ofstream f(dir.file("run.log"), std::ios::binary);
        for (int i = 1; i <= 500; ++i) f << "line " << i << (i % 2 ? "\r\n" : "\n");
        f << "last without newline";
    }
    auto tail = diagLogTail(dir.path(), 60);
    ASSERT_EQ(tail.size(), 60u);
    EXPECT_EQ(tail.front(), "line 442");
    EXPECT_EQ(tail[58], "line 500");
    EXPECT_EQ(tail.back(), "last without newline");
    {
        std::ofstream f(dir.file("run.log"), std::ios::binary);
        for (int i = 1; i <= 10; ++i) f << "l" << i << "\n";
        f << std::string((1u << 20) + 10, 'x') << "\nafter\n";
    }
    tail = diagLogTail(dir.path(), 60);
    ASSERT_EQ(tail.size(), 10u) << "a line over 1 MiB stops the reading";
    EXPECT_EQ(tail.back(), "l10");
}

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        setLang("tr");
        printer.start();
        svc.on("GET", "/api/agent/version", Reply::json({{"ok", true}, {"latest", "2099-01-01.1"}}));
    }
    std::string report(const std::string& json, const std::string& language = "tr") {
        agent = std::make_unique<TestAgent>(svc.origin(), json, language);
        auto path = RunDiagnostics(**agent);
        EXPECT_TRUE(path) << path.error().message;
        if (!path) return "";
        EXPECT_EQ(*path, agent->dir.file("diagnostics.txt"));
        struct stat st{};
        EXPECT_EQ(::stat(path->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        return readFile(*path).value_or("");
    }
    TestService svc;
    peers::FakeOctoPrint printer{"octo-key"};
    std::unique_ptr<TestAgent> agent;
};

TEST_F(Diagnostics, ListsEveryDeviceWithItsStateMaskedAndTheLogTail) {
    const std::string printerUrl = "http://admin:PRINTERPW@127.0.0.1:" + std::to_string(printer.port());
    const std::string machineUrl = "http://op:MACHINEPW@127.0.0.1:" + std::to_string(peers::freePort()) + "/status";
    std::string json = R"({"server":")" + svc.origin() + R"(","key":"wk-1","pollSeconds":300,"autoUpdate":false,
      "printers":[{"printerId":"p1","name":"","agentType":"octoprint","baseUrl":")" + printerUrl +
                       R"(","apiKey":"octo-key","secret":"s"}],
      "machines":[{"machineId":"m1","name":"CNC","agentType":"http","baseUrl":")" + machineUrl + R"("}]})";
    agent = std::make_unique<TestAgent>(svc.origin(), json);
    for (int i = 1; i <= 70; ++i) logf("satır %d", i);
    logf("cihaz okunamadı adres=%s", printerUrl);
    flushLog();
    auto path = RunDiagnostics(**agent);
    ASSERT_TRUE(path) << path.error().message;
    std::string text = readFile(*path).value_or("");
    auto lines = split(text, "\n");

    EXPECT_TRUE(startsWith(lines[0], "Kelvora Ajanı tanılama raporu — 20"));
    EXPECT_EQ(lines[1], "Ajan sürümü : 2026-12-11.2");
    EXPECT_TRUE(startsWith(lines[2], "Sistem      : linux/amd64, bilgisayar ")) << lines[2];
    EXPECT_EQ(lines[3], "Sunucu      : " + svc.origin());
    EXPECT_EQ(lines[4], "Anahtar     : kayıtlı");
    EXPECT_EQ(lines[5], "Oto. güncelleme: false · okuma aralığı: 5m0s");
    EXPECT_EQ(lines[6], "");
    EXPECT_TRUE(startsWith(lines[7], "[OK]   Sunucu erişimi " + svc.origin() + " (")) << lines[7];
    EXPECT_TRUE(endsWith(lines[7], " ms) — YENİ SÜRÜM VAR: 2099-01-01.1")) << lines[7];
    EXPECT_EQ(lines[8], "");
    const std::string maskedPrinter = "http://***@127.0.0.1:" + std::to_string(printer.port());
    EXPECT_TRUE(startsWith(lines[9], "[OK]   Yazıcı  (octoprint, " + maskedPrinter + ") → idle (")) << lines[9];
    EXPECT_TRUE(startsWith(lines[10], "[HATA] Makine CNC (http, http://***@127.0.0.1:")) << lines[10];
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12], "---- run.log son 60 satır ----");
    EXPECT_EQ(lines.size(), 13u + 60u + 1u) << "60 log lines, then the final line feed";
    EXPECT_TRUE(endsWith(lines[71], "satır 70"));
    EXPECT_TRUE(endsWith(lines[72], "cihaz okunamadı adres=" + maskedPrinter)) << lines[72];
    for (const char* secret : {"PRINTERPW", "MACHINEPW", "octo-key", "wk-1"})
        EXPECT_FALSE(contains(text, secret)) << secret << " reached the report";
    EXPECT_TRUE(endsWith(text, "\n"));
}

TEST_F(Diagnostics, NoDevicesNoServiceAndEnglish) {
    svc.on("GET", "/api/agent/version", Reply::text("down", 502));
    std::string text = report(R"({"server":")" + svc.origin() + R"("})", "en");
    setLang("tr");
    auto lines = split(text, "\n");
    EXPECT_TRUE(startsWith(lines[0], "Kelvora Agent diagnostics report — "));
    EXPECT_EQ(lines[4], "Key           : NONE");
    EXPECT_EQ(lines[5], "Auto update: true · poll interval: 15s");
    EXPECT_EQ(lines[7], "[FAIL] Server access: " + svc.origin() + "/api/agent/version HTTP 502");
    EXPECT_EQ(lines[9], "No registered devices.");
    EXPECT_EQ(lines[11], "---- run.log, last 60 lines ----");
}

TEST_F(Diagnostics, AReaderThatThrowsGetsItsLineAndTheOthersTheirs) {
    DeviceReaders readers = defaultDeviceReaders();
    readers.printers["broken"] = [](const PrinterSetting&) -> Result<PrinterState> {
        throw std::runtime_error("json: bozuk belge");
    };
    readers.machines["broken"] = {MachineRoad::Native,
                                  [](const MachineSetting&) -> Result<MachineState> { throw std::bad_alloc(); }};
    const std::string printerUrl = "http://127.0.0.1:" + std::to_string(printer.port());
    std::string json = R"({"server":")" + svc.origin() + R"(","key":"wk-1",
      "printers":[{"printerId":"p0","name":"Bad","agentType":"broken","baseUrl":"http://127.0.0.9"},
                  {"printerId":"p1","name":"Ender","agentType":"octoprint","baseUrl":")" + printerUrl +
                       R"(","apiKey":"octo-key"}],
      "machines":[{"machineId":"m1","name":"CNC","agentType":"broken","baseUrl":"tcp://127.0.0.9:23"}]})";
    agent = std::make_unique<TestAgent>(svc.origin(), json);
    (*agent)->readers = &readers;
    auto path = RunDiagnostics(**agent);
    ASSERT_TRUE(path) << path.error().message;
    auto lines = split(readFile(*path).value_or(""), "\n");
    ASSERT_GT(lines.size(), 11u);
    EXPECT_TRUE(startsWith(lines[9], "[HATA] Yazıcı Bad (broken, http://127.0.0.9) → beklenmeyen hata (")) << lines[9];
    EXPECT_TRUE(startsWith(lines[10], "[OK]   Yazıcı Ender (octoprint, ")) << lines[10];
    EXPECT_TRUE(startsWith(lines[11], "[HATA] Makine CNC (broken, tcp://127.0.0.9:23) → beklenmeyen hata ("))
        << lines[11];
    const std::string log = agent->runLog();
    const std::string line = "tanılama okuması: beklenmeyen hata: json: bozuk belge";
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("json: bozuk belge", first + line.size()), std::string::npos) << "logged once\n" << log;
    EXPECT_TRUE(contains(log, "tanılama okuması: beklenmeyen hata: std::bad_alloc")) << log;
}

TEST_F(Diagnostics, ASecondReportReplacesTheFirstAndAnUnwritableFolderFails) {
    std::string first = report("");
    ASSERT_FALSE(first.empty());
    auto again = RunDiagnostics(**agent);
    ASSERT_TRUE(again);
    EXPECT_EQ(split(readFile(*again).value_or(""), "\n").size(), split(first, "\n").size() + 0u + 1u)
        << "the second report holds the log line of the first";
    (**agent).dir = agent->dir.file("diagnostics.txt/below");
    EXPECT_FALSE(RunDiagnostics(**agent));
}

}  // namespace
}  // namespace kelvora
