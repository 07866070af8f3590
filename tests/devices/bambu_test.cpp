// Bambu printers: reports, command messages, the FTPS store, and the whole roads against mosquitto
// as the printer's broker and an in-process FTPS server on the printer's port 990.
#include "devices/bambu.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/http.h"
#include "base/json.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/tls.h"
#include "devices/ftps.h"
#include "devices/mqtt.h"
#include "devices/readers.h"
#include "devices/remote_print.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/bambu_peer.h"
#include "tests/peers/ftps_peer.h"
#include "tests/peers/vsftpd_peer.h"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

const std::string kHint = kBambuLanHint;

PrinterSetting printer(const std::string& baseUrl, const std::string& code, const std::string& id = "p-bambu") {
    PrinterSetting s;
    s.name = "X1C";
    s.printerId = id;
    s.agentType = "bambu";
    s.baseUrl = baseUrl;
    s.apiKey = code;
    return s;
}

// Each test keeps its pins in its own folder.
struct PinFolder {
    peers::TempDir dir;
    explicit PinFolder(std::string defaultCode = "") {
        BambuConfig c;
        c.configFolder = dir.path();
        if (!defaultCode.empty()) c.defaultAccessCode = [defaultCode] { return defaultCode; };
        setBambuConfig(c);
    }
    ~PinFolder() { setBambuConfig({}); }
    std::string file() const { return dir.file(kBambuPinFile); }
};

struct PayloadCase {
    const char* verb;
    const char* file;
    const char* payload;
};
// The command messages a printer receives for each verb, byte for byte.
const PayloadCase kVerbPayloads[] = {
    {"pause", "", R"({"print":{"command":"pause","sequence_id":"0"}})"},
    {"resume", "", R"({"print":{"command":"resume","sequence_id":"0"}})"},
    {"cancel", "", R"({"print":{"command":"stop","sequence_id":"0"}})"},
    {"start", "part.gcode", R"({"print":{"command":"gcode_file","param":"/sdcard/part.gcode","sequence_id":"0"}})"},
};

const char* kFull = R"({"print":{"gcode_state":"RUNNING","mc_percent":40,"nozzle_temper":219.5,"bed_temper":55,)"
                    R"("subtask_name":"benchy","command":"push_status"}})";

}  // namespace

TEST(BambuReport, StateWordsAndValues) {
    struct Case {
        const char* payload;
        const char* state;
    } cases[] = {
        {R"({"print":{"gcode_state":"RUNNING"}})", "printing"},
        {R"({"print":{"gcode_state":"PREPARE"}})", "printing"},
        {R"({"print":{"gcode_state":"pause"}})", "paused"},
        {R"({"print":{"gcode_state":"PAUSED"}})", "paused"},
        {R"({"print":{"gcode_state":"FAILED"}})", "error"},
        {R"({"print":{"gcode_state":"FINISH"}})", "idle"},
        {R"({"print":{"gcode_state":"IDLE"}})", "idle"},
        // P1 and A1 printers send only what changed: no state word, so the cached one stays.
        {R"({"print":{"mc_percent":41}})", ""},
        {R"({"info":{"command":"get_version"}})", ""},
    };
    for (const auto& c : cases) {
        auto r = parseBambuReport(c.payload);
        ASSERT_TRUE(r) << c.payload;
        EXPECT_TRUE(r->OK);
        EXPECT_EQ(r->State, c.state) << c.payload;
    }
    auto full = parseBambuReport(kFull);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->Progress, 40);
    EXPECT_EQ(full->NozzleTemp, 219.5);
    EXPECT_EQ(full->BedTemp, 55);
    EXPECT_EQ(full->Message, "benchy");
    auto bare = parseBambuReport(R"({"print":{"gcode_state":"IDLE"}})");
    EXPECT_FALSE(bare->Progress);
    EXPECT_FALSE(bare->NozzleTemp);
    EXPECT_FALSE(parseBambuReport(R"({"print":{"mc_percent":140}})")->Progress);

    for (const char* bad : {"not json", "[1,2]", R"({"print":{"mc_percent":"40"}})", R"({"print":"x"})"})
        EXPECT_FALSE(parseBambuReport(bad)) << bad;
}

TEST(BambuCommands, PayloadsAreByteExact) {
    std::vector<PayloadCase> cases(std::begin(kVerbPayloads), std::end(kVerbPayloads));
    cases.insert(
        cases.end(),
        {
            {"start", "Model.3MF",
             R"({"print":{"bed_leveling":true,"command":"project_file","flow_cali":false,"layer_inspect":false,)"
             R"("param":"Metadata/plate_1.gcode","sequence_id":"0","subtask_name":"Model.3MF","timelapse":false,)"
             R"("url":"file:///sdcard/Model.3MF","use_ams":true,"vibration_cali":false}})"},
            {"start", "dir/cube.3mf",
             R"({"print":{"bed_leveling":true,"command":"project_file","flow_cali":false,"layer_inspect":false,)"
             R"("param":"Metadata/plate_1.gcode","sequence_id":"0","subtask_name":"cube","timelapse":false,)"
             R"("url":"file:///sdcard/cube.3mf","use_ams":true,"vibration_cali":false}})"},
        });
    for (const auto& c : cases) {
        auto p = bambuControlPayload(c.verb, c.file, true);
        ASSERT_TRUE(p) << c.verb;
        EXPECT_EQ(*p, c.payload) << c.verb << " " << c.file;
    }
    auto bad = bambuControlPayload("home", "", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "bambu için home desteklenmiyor");
    EXPECT_TRUE(isBambu3MF("A.3Mf"));
    EXPECT_FALSE(isBambu3MF("a.gcode"));
}

TEST(BambuCommands, AccessCode) {
    auto ok = bambuAccessCode(printer("mqtt://127.0.0.9:1883/", "  1234 "));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, "127.0.0.9");
    EXPECT_EQ(ok->second, "1234");
    EXPECT_EQ(bambuAccessCode(printer("127.0.0.9", " ")).error().message, "Bambu erişim kodu girilmemiş");
    EXPECT_EQ(bambuAccessCode(printer("", "1")).error().message, "Bambu adresi tanımlı değil (IP gerekli)");
    EXPECT_EQ(readBambu(printer("", "1")).error().message, "Bambu adresi tanımlı değil (IP gerekli)");
    // Commands never fall back to the default access code of the status read.
    PinFolder pins("60917283");
    auto r = remoteControl("pause", "", printer("127.0.0.9", ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Bambu erişim kodu girilmemiş");
}

TEST(Ftps, PasvReplies) {
    struct Case {
        const char* line;
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,195,80).", 195 * 256 + 80},
        {"227 Entering Passive Mode (10,0,0,1, 4 , 1 )", 1025},
        {"227 (1,2,3,4,0,21)", 21},
        {"227 Entering Passive Mode 127,0,0,1,195,80", -1},
        {"227 )1,2,3,4,5,6(", -1},
        {"227 (1,2,3,4,5)", -1},
        {"227 (1,2,3,4,5,6,7)", -1},
        {"227 (1,2,3,4,x,6)", -1},
        {"227 (1,2,3,4,5,)", -1},
        // Each byte of the port is 0 to 255: anything else is no port (and no overflow).
        {"227 Entering Passive Mode (127,0,0,1,255,255)", 65535},
        {"227 Entering Passive Mode (127,0,0,1,8388608,0)", -1},
        {"227 Entering Passive Mode (127,0,0,1,2147483647,2147483647)", -1},
        {"227 Entering Passive Mode (127,0,0,1,256,0)", -1},
        {"227 Entering Passive Mode (127,0,0,1,0,256)", -1},
        {"227 Entering Passive Mode (127,0,0,1,-1,80)", -1},
        {"227 Entering Passive Mode (127,0,0,1,4,-80)", -1},
        {"227 Entering Passive Mode (127,0,0,1,99999999999999999999,1)", -1},
    };
    for (const auto& c : cases) {
        auto p = parsePASVPort(c.line);
        if (c.port < 0) {
            ASSERT_FALSE(p) << c.line;
            EXPECT_EQ(p.error().message, "PASV yanıtı çözülemedi");
        } else {
            ASSERT_TRUE(p) << c.line;
            EXPECT_EQ(*p, c.port) << c.line;
        }
    }
}

TEST(Ftps, StoresWithTheCommandOrderSessionReuseAndCloseNotify) {
    peers::FtpsPeer::Script script;
    script.greeting = {"220-Welcome to the printer", "220-second line", "220 ready"};
    script.userLogsIn = true;         // 230 after USER: PASS still follows
    script.pasvHost = "127.0.0.254";  // nothing listens there: the reply's address must be ignored
    script.requireReuse = true;       // 522 unless the data connection resumes the session
    peers::FtpsPeer ftp("code1234", script);
    ASSERT_TRUE(ftp.ok());
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    auto st = ftpsImplicitStore(ftp.address(), "bblp", "code1234", "/cube.3mf", content);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(ftp.commands(), (std::vector<std::string>{"USER bblp", "PASS ***", "TYPE I", "PBSZ 0", "PROT P", "PASV",
                                                        "STOR /cube.3mf", "QUIT"}));
    EXPECT_EQ(ftp.transferReplies(), std::vector<int>{226});
    ASSERT_EQ(ftp.stored().size(), 1u);
    EXPECT_EQ(ftp.stored()[0].first, "/cube.3mf");
    EXPECT_TRUE(ftp.stored()[0].second == content);
}

// Only a line that begins with three digits and a blank ends a reply: the text of a continuation
// line may begin with a sign and digits of its own.
TEST(Ftps, AContinuationLineThatLooksLikeACodeDoesNotEndTheReply) {
    peers::FtpsPeer::Script script;
    script.greeting = {"220-Welcome to the printer", "-12 C in the enclosure", "+5 jobs queued", "220 ready"};
    peers::FtpsPeer ftp("code1234", script);
    ASSERT_TRUE(ftp.ok());
    auto st = ftpsImplicitStore(ftp.address(), "bblp", "code1234", "/cube.3mf", "G28\n");
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(ftp.commands(), (std::vector<std::string>{"USER bblp", "PASS ***", "TYPE I", "PBSZ 0", "PROT P", "PASV",
                                                        "STOR /cube.3mf", "QUIT"}));
}

// A printer whose storage hangs mid-file stops reading the data connection: the upload ends
// after one stall window with a text that says so, not after its 600 s.
TEST(Ftps, AnUploadThatStopsMovingEnds) {
    devicetest::ShortStallWindow window;
    peers::FtpsPeer::Script script;
    script.stallAfter = 64 * 1024;
    peers::FtpsPeer ftp("code1234", script);
    ASSERT_TRUE(ftp.ok());
    // Larger than what the kernel buffers on both ends, so the sender waits on the printer.
    const std::string content(32u << 20, 'G');
    auto st = ftpsImplicitStore(ftp.address(), "bblp", "code1234", "/cube.3mf", content);
    ASSERT_FALSE(st);
    EXPECT_TRUE(devicetest::endedStalled(st.error())) << st.error().message;
    EXPECT_TRUE(ftp.stored().empty());
}

// A start that a cancel took back ends its upload between two pieces of the file: the printer
// keeps no file of it.
TEST(Ftps, ATransferStopEndsTheUploadBetweenPieces) {
    peers::FtpsPeer ftp("code1234", {});
    ASSERT_TRUE(ftp.ok());
    int asked = 0;
    TransferStop stop([&] { return ++asked > 3; });
    auto st = ftpsImplicitStore(ftp.address(), "bblp", "code1234", "/cube.3mf", std::string(1u << 20, 'G'));
    ASSERT_FALSE(st);
    EXPECT_EQ(asked, 4);
    EXPECT_TRUE(ftp.stored().empty());
    EXPECT_EQ(ftp.transferReplies(), std::vector<int>{426});
}

TEST(Ftps, FailureTexts) {
    peers::FtpsPeer::Script plain;
    peers::FtpsPeer::Script badPasv;
    badPasv.pasvReply = "227 Entering Passive Mode";
    peers::FtpsPeer::Script refuse;
    refuse.refuseStor = true;
    peers::FtpsPeer::Script greet;
    greet.greeting = {"421 Too many connections"};
    peers::FtpsPeer okPeer("right", plain), pasvPeer("right", badPasv), storPeer("right", refuse), busy("right", greet);
    ASSERT_TRUE(okPeer.ok() && pasvPeer.ok() && storPeer.ok() && busy.ok());

    struct Case {
        std::string address, password, path, error;
    } cases[] = {
        {okPeer.address(), "wrong", "/a.gcode", kHint + " (FTP: 530 Login incorrect.)"},
        {pasvPeer.address(), "right", "/a.gcode", "PASV yanıtı çözülemedi"},
        {storPeer.address(), "right", "/a.gcode", "FTP STOR reddedildi: 553 Could not create file."},
        {busy.address(), "right", "/a.gcode", "FTP beklenmeyen yanıt: 421 Too many connections"},
        {okPeer.address(), "right", "/a\r\nDELE x", "geçersiz dosya adı"},
        {okPeer.address(), "right", std::string("/a\0b", 4), "geçersiz dosya adı"},
    };
    for (const auto& c : cases) {
        auto st = ftpsImplicitStore(c.address, "bblp", c.password, c.path, "G28\n");
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error().message, c.error);
    }
    int closed = peers::freePort();
    auto refused = ftpsImplicitStore("127.0.0.1:" + std::to_string(closed), "bblp", "x", "/a", "G28\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind(kHint + " (FTPS bağlantısı: dial tcp 127.0.0.1:", 0), 0u)
        << refused.error().message;
}

TEST(Ftps, TheCertificateCheckRunsBeforeThePasswordLeaves) {
    peers::FtpsPeer ftp("right", {});
    ASSERT_TRUE(ftp.ok());
    auto vetoed = ftpsImplicitStore(ftp.address(), "bblp", "right", "/a.gcode", "G28\n",
                                    [](const std::string&) -> Status { return fail("vetoed"); });
    ASSERT_FALSE(vetoed);
    EXPECT_EQ(vetoed.error().message, "vetoed");
    EXPECT_TRUE(ftp.commands().empty());
    std::string seen;
    auto st = ftpsImplicitStore(ftp.address(), "bblp", "right", "/a.gcode", "G28\n", [&](const std::string& sha) {
        seen = sha;
        return Status{};
    });
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(seen, ftp.cert().sha256);
}

TEST(Ftps, ServerWithoutSessionReuseReportsItsReply) {
    // A server that cannot resume the control connection's session refuses the data connection
    // once its handshake is done and closes it unread; the upload then breaks on its way, and the
    // user reads the server's own reply to the transfer rather than the broken write's error. The
    // file is large enough that no socket buffer takes it whole before the refusal arrives.
    peers::FtpsPeer::Script s;
    s.resumesSessions = false;
    peers::FtpsPeer ftp("right", s);
    ASSERT_TRUE(ftp.ok());
    const std::string content(8u << 20, 'G');
    auto st = ftpsImplicitStore(ftp.address(), "bblp", "right", "/a.gcode", content);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "FTP beklenmeyen yanıt: 522 SSL connection failed: session reuse required");
    EXPECT_EQ(ftp.transferReplies(), std::vector<int>{522});
    EXPECT_TRUE(ftp.stored().empty());
}

namespace {

// An upload as a broken client makes it: the data connection dropped without close_notify, and
// with resume false a data connection that does not resume the control connection's session. The
// final reply code to STOR, or 0 when the exchange broke before it.
int brokenUpload(const std::string& host, int port, const std::string& password, bool resume) {
    auto setup = TlsSetup::make(host, 4);
    auto ctrl = TlsConn::dial(host, port, 5s, setup);
    if (!ctrl) return 0;
    Deadline d = deadlineIn(10s);
    auto reply = [&]() -> std::string {
        while (true) {
            auto line = ctrl->readLine(d);
            if (!line) return "";
            if (line->size() >= 4 && (*line)[3] == ' ') return *line;
        }
    };
    auto say = [&](const std::string& cmd) { return ctrl->writeAll(cmd + "\r\n", d) ? reply() : ""; };
    reply();
    for (const std::string& cmd :
         std::vector<std::string>{"USER bblp", "PASS " + password, "TYPE I", "PBSZ 0", "PROT P"})
        say(cmd);
    auto pasv = parsePASVPort(say("PASV"));
    if (!pasv) return 0;
    auto tcp = TcpConn::dial(host, *pasv, 5s);
    if (!tcp || !startsWith(say("STOR /cut.gcode"), "150")) return 0;
    auto data = TlsConn::wrap(std::move(*tcp), resume ? setup : TlsSetup::make(host, 1));
    if (!data) return 0;
    (void)data->writeAll(std::string(20000, 'G'), d);  // a server that refuses the session ends it here
    data->close();                                     // no close_notify
    std::string last = reply();
    return last.size() >= 3 ? std::atoi(last.substr(0, 3).c_str()) : 0;
}

}  // namespace

// In a chroot (as package builders build in), / is not a mount point and cannot be made private, so
// the peer cannot lay its user files over the system's without them reaching the host's namespace:
// it says so, and the tests skip.
TEST(Ftps, VsftpdSaysWhyItCannotRunInAChroot) {
    if (::access("/usr/sbin/vsftpd", X_OK) != 0) GTEST_SKIP() << "vsftpd is not installed";
    peers::TempDir root;
    std::string why;
    const int status = peers::runInChildSaying(
        [&](std::string& said) {
            // The chroot's mounts stay in the child's own namespace (without root, in a user
            // namespace in which the user is root, as the peer's vsftpd would be).
            if (!peers::enterOwnMountNamespace(&said)) return 77;
            // A root that holds the system's programs and an empty /tmp, on a folder that is no mount point.
            for (const char* d : {"usr", "bin", "sbin", "lib", "lib64"}) {
                const std::string from = std::string("/") + d, to = root.file(d);
                struct stat st {};
                if (::lstat(from.c_str(), &st) != 0) continue;
                char link[256] = {};
                if (S_ISLNK(st.st_mode)) {
                    if (::readlink(from.c_str(), link, sizeof link - 1) <= 0 || ::symlink(link, to.c_str()) != 0)
                        return 3;
                } else if (::mkdir(to.c_str(), 0755) != 0 ||
                           ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                    return 3;
                }
            }
            if (::mkdir(root.file("tmp").c_str(), 01777) != 0 || ::chroot(root.path().c_str()) != 0 ||
                ::chdir("/") != 0)
                return 3;
            ::unsetenv("TMPDIR");
            peers::VsftpdPeer ftp("code1234", "127.0.0.254");
            said = ftp.skipReason();
            return ftp.ok() ? 1 : 0;
        },
        std::chrono::seconds(60), &why);
    ASSERT_GE(status, 0) << "the child did not run to its end";
    if (status == 77) GTEST_SKIP() << "no mount namespace of the test's own: " << why;
    ASSERT_NE(status, 3) << "the chroot could not be made";
    ASSERT_EQ(status, 0) << "the peer took the chroot for a real root";
    EXPECT_TRUE(contains(why, "not a mount point")) << why;
}

TEST(Ftps, VsftpdStoresWithTheCommandOrderOfTheClient) {
    peers::VsftpdPeer ftp("code1234", "127.0.0.254");  // PASV names an address where nothing listens
    if (!ftp.ok()) GTEST_SKIP() << ftp.skipReason();
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    std::string seen;
    auto st = ftpsImplicitStore(ftp.address(), "bblp", "code1234", "/cube.3mf", content, [&](const std::string& sha) {
        seen = sha;
        return Status{};
    });
    ASSERT_TRUE(st) << st.error().message << "\n" << ftp.log();
    EXPECT_EQ(seen, ftp.cert().sha256);
    auto stored = ftp.stored("/cube.3mf");
    ASSERT_TRUE(stored) << ftp.log();
    EXPECT_TRUE(*stored == content);
    for (const char* line :
         {"\"USER bblp\"", "\"PASS <password>\"", "\"TYPE I\"", "\"PBSZ 0\"", "\"PROT P\"", "\"PASV\"",
          "\"227 Entering Passive Mode (127,0,0,254,", "\"STOR /cube.3mf\"", "\"226 Transfer complete.\""})
        EXPECT_TRUE(contains(ftp.log(), line)) << line << "\n" << ftp.log();

    auto wrong = ftpsImplicitStore(ftp.address(), "bblp", "wrong", "/a.gcode", "G28\n");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, kHint + " (FTP: 530 Login incorrect.)");
    EXPECT_FALSE(ftp.stored("/a.gcode"));
}

TEST(Ftps, BrokenClientsGetTheSameRepliesFromVsftpdAndTheFake) {
    peers::VsftpdPeer real("code1234", "127.0.0.254");
    if (!real.ok()) GTEST_SKIP() << real.skipReason();
    peers::FtpsPeer fake("code1234", {});
    ASSERT_TRUE(fake.ok());
    // Cut without close_notify: 426; a data connection without session reuse: 522.
    EXPECT_EQ(brokenUpload(real.host(), real.port(), "code1234", true), 426) << real.log();
    EXPECT_EQ(brokenUpload(fake.host(), fake.port(), "code1234", true), 426);
    EXPECT_EQ(brokenUpload(real.host(), real.port(), "code1234", false), 522) << real.log();
    EXPECT_EQ(brokenUpload(fake.host(), fake.port(), "code1234", false), 522);
    EXPECT_EQ(fake.transferReplies(), (std::vector<int>{426, 522}));
    EXPECT_TRUE(fake.stored().empty());
}

// When a printer may be asked for its full report again.
TEST(BambuFullReports, TheRightToAskFollowsTheAnswers) {
    using namespace std::chrono;
    BambuFullReports book;
    const Clock::Steady t0{};
    const std::string p = "p1";

    // One read asks at a time; a request that could not be published takes no right.
    ASSERT_TRUE(book.mayAsk(p, t0));
    EXPECT_FALSE(book.mayAsk(p, t0));
    book.notPublished(p);
    EXPECT_FALSE(book.awaitingFirst(p, t0));
    ASSERT_TRUE(book.mayAsk(p, t0 + 1s));

    // Unanswered: repeated after a minute; only the first one of a printer without a known state
    // is awaited.
    book.published(p, t0 + 1s);
    EXPECT_TRUE(book.awaitingFirst(p, t0 + 30s));
    EXPECT_FALSE(book.mayAsk(p, t0 + 60s));
    EXPECT_FALSE(book.awaitingFirst(p, t0 + 61s));
    ASSERT_TRUE(book.mayAsk(p, t0 + 61s));
    book.published(p, t0 + 61s);
    EXPECT_FALSE(book.awaitingFirst(p, t0 + 70s));
    ASSERT_TRUE(book.mayAsk(p, t0 + 121s));

    // Answered: the five minutes count from the answer.
    book.published(p, t0 + 121s);
    book.answered(p, t0 + 127s);
    EXPECT_FALSE(book.mayAsk(p, t0 + 127s + kBambuFullReportSpacing - 1s));
    ASSERT_TRUE(book.mayAsk(p, t0 + 127s + kBambuFullReportSpacing));
    book.published(p, t0 + 127s + kBambuFullReportSpacing);
    EXPECT_FALSE(book.awaitingFirst(p, t0 + 128s + kBambuFullReportSpacing));  // its state is known

    // Printers are apart; a state word seen without asking means no waiting either.
    ASSERT_TRUE(book.mayAsk("x1", t0));
    book.sawState("x1");
    book.published("x1", t0);
    EXPECT_FALSE(book.awaitingFirst("x1", t0 + 1s));
}

// ---- against mosquitto as the printer's broker ----

class BambuBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker = std::make_unique<peers::BambuBroker>("12345678", "01S00C123400001");
        if (!broker->ok()) GTEST_SKIP() << broker->skipReason();
        fake = std::make_unique<peers::FakeBambuPrinter>(*broker);
        ASSERT_TRUE(fake->connected());
    }
    PrinterSetting setting(const std::string& code = "12345678") const { return printer(broker->baseUrl(), code); }
    PinFolder pins{"12345678"};
    std::unique_ptr<peers::BambuBroker> broker;
    std::unique_ptr<peers::FakeBambuPrinter> fake;
};

TEST_F(BambuBrokerTest, ReadsFullAndDeltaReports) {
    fake->setReports({kFull});
    auto r = readBambu(setting());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->State, "printing");
    EXPECT_EQ(r->Progress, 40);
    EXPECT_EQ(r->NozzleTemp, 219.5);
    EXPECT_EQ(r->Message, "benchy");

    // Through the reader table and the cache: a delta report keeps the last known state.
    PrinterStateCache cache;
    PrinterState first = readPrinter(setting(), deviceReaders(), cache);
    ASSERT_TRUE(first.OK) << first.Reason;
    EXPECT_EQ(first.State, "printing");
    fake->setReports({R"({"print":{"mc_percent":55,"command":"push_status"}})"});
    PrinterState delta = readPrinter(setting(), deviceReaders(), cache);
    ASSERT_TRUE(delta.OK) << delta.Reason;
    EXPECT_EQ(delta.State, "printing");
    EXPECT_EQ(delta.Progress, 55);
    EXPECT_EQ(delta.NozzleTemp, 219.5);
    // The delta of a job's end names the new state word and not the heaters: they are unchanged,
    // not gone, while the job's values end with the job.
    fake->setReports({R"({"print":{"gcode_state":"FINISH","command":"push_status"}})"});
    PrinterState finished = readPrinter(setting(), deviceReaders(), cache);
    ASSERT_TRUE(finished.OK) << finished.Reason;
    EXPECT_EQ(finished.State, "idle");
    EXPECT_FALSE(finished.Progress);
    EXPECT_EQ(finished.NozzleTemp, 219.5);
    EXPECT_EQ(finished.BedTemp, 55);
}

// P1 and A1 printers send only what changed, the state word only when it changes: the reader asks
// for the full report when a report carries no state word, at most once every five minutes per
// printer, and from the first poll cycle on every reading has the printer's state.
TEST_F(BambuBrokerTest, P1PrinterThatSendsOnlyWhatChanged) {
    ManualClock clock;
    BambuConfig config;
    config.configFolder = pins.dir.path();
    config.clock = &clock;
    setBambuConfig(config);

    // An X1 sends everything every time: nothing to ask.
    fake->setReports({kFull});
    ASSERT_TRUE(readBambu(printer(broker->baseUrl(), "12345678", "x1")));
    EXPECT_EQ(fake->pushAllRequests(), 0);

    struct Case {
        const char* id;
        const char* status;
        const char* state;
        std::optional<double> progress;
        const char* message;
    };
    const Case cases[] = {
        {"p1-idle", R"({"gcode_state":"IDLE","mc_percent":0,"nozzle_temper":24.5,"bed_temper":23,"subtask_name":""})",
         "idle", 0, ""},
        {"p1-printing",
         R"({"gcode_state":"RUNNING","mc_percent":37,"nozzle_temper":219.5,"bed_temper":55,"subtask_name":"benchy"})",
         "printing", 37, "benchy"},
    };
    int asked = 0;
    PrinterStateCache cache;  // the agent's, beside the reader's own book
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        fake->setP1Status(c.status);
        const PrinterSetting s = printer(broker->baseUrl(), "12345678", c.id);
        for (int cycle = 0; cycle < 3; ++cycle) {
            PrinterState st = readPrinter(s, deviceReaders(), cache);
            ASSERT_TRUE(st.OK) << cycle << ": " << st.Reason;
            EXPECT_EQ(st.State, c.state) << cycle;
            EXPECT_EQ(st.Progress, c.progress) << cycle;
            EXPECT_EQ(st.Message, c.message) << cycle;
            clock.advance(15s);
        }
        EXPECT_EQ(fake->pushAllRequests(), ++asked);  // on the first cycle only
    }

    // The state word goes out once, when it changes, most likely while no reader is connected:
    // the reader asks again once the spacing allows, also after a failed read, never sooner.
    const PrinterSetting s = printer(broker->baseUrl(), "12345678", "p1-printing");
    fake->setP1State("PAUSE");
    EXPECT_FALSE(readPrinter(printer(broker->baseUrl(), "87654321", "p1-printing"), deviceReaders(), cache).OK);
    for (int cycle = 0; cycle < 2; ++cycle) {
        EXPECT_TRUE(readPrinter(s, deviceReaders(), cache).OK);
        clock.advance(60s);
    }
    EXPECT_EQ(fake->pushAllRequests(), asked);
    clock.advance(kBambuFullReportSpacing);
    PrinterState paused = readPrinter(s, deviceReaders(), cache);
    ASSERT_TRUE(paused.OK) << paused.Reason;
    EXPECT_EQ(paused.State, "paused");
    EXPECT_EQ(paused.Message, "benchy");
    EXPECT_EQ(fake->pushAllRequests(), ++asked);
    auto requests = fake->waitRequests(1, 1s);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), R"({"pushing":{"command":"pushall","push_target":1,"sequence_id":"0","version":1}})");
}

// A P1 that lets the first full-report request go unanswered (QoS 0 gives no delivery): the reads
// until the request may be repeated wait for it instead of failing, the repeat a minute later
// brings the state, and the five minutes until the next request count from that answer.
TEST_F(BambuBrokerTest, P1PrinterThatLeavesTheFirstRequestUnanswered) {
    ManualClock clock;
    BambuConfig config;
    config.configFolder = pins.dir.path();
    config.clock = &clock;
    setBambuConfig(config);
    fake->setP1Status(
        R"({"gcode_state":"RUNNING","mc_percent":37,"nozzle_temper":219.5,"bed_temper":55,"subtask_name":"benchy"})");
    fake->ignorePushAlls(1);
    const PrinterSetting s = printer(broker->baseUrl(), "12345678", "p1-unanswered");
    PrinterStateCache cache;

    std::chrono::seconds firstRight{-1}, t{0};
    for (; t <= 75s; t += 15s) {
        SCOPED_TRACE(t.count());
        PrinterState st = readPrinter(s, deviceReaders(), cache);
        if (st.OK) {
            EXPECT_EQ(st.State, "printing");
            EXPECT_EQ(st.Message, "benchy");
            if (firstRight < 0s) firstRight = t;
        } else {
            EXPECT_LT(firstRight, 0s) << "a read failed after the state was known: " << st.Reason;
            EXPECT_TRUE(st.Awaiting) << st.Reason;  // a failure, the poll cycle would count it
            EXPECT_EQ(st.Reason, "Bambu tam durum raporu bekleniyor");
        }
        clock.advance(15s);
    }
    EXPECT_EQ(firstRight, 60s);  // the repeat, a minute after the unanswered request
    EXPECT_EQ(fake->pushAllRequests(), 2);

    // The answer came at 60 s: no request before 60 s + 5 min, whatever the reads in between.
    clock.advance(60s + kBambuFullReportSpacing - 1s - t);
    EXPECT_TRUE(readPrinter(s, deviceReaders(), cache).OK);
    EXPECT_EQ(fake->pushAllRequests(), 2);
    clock.advance(1s);
    EXPECT_TRUE(readPrinter(s, deviceReaders(), cache).OK);
    EXPECT_EQ(fake->pushAllRequests(), 3);
}

TEST_F(BambuBrokerTest, SkipsMessagesThatAreNotReportsAndBadJSON) {
    // Many info/system messages around each report: a reader that took any message as a report
    // would return a reading without a state word most of the time.
    fake->setReports({R"({"info":{"command":"get_version","module":[]}})", "not json",
                      R"({"system":{"command":"ledctrl"}})", R"({"info":{"command":"get_version"}})", kFull});
    for (int i = 0; i < 3; ++i) {
        auto r = readBambu(setting());
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->State, "printing") << i;
    }
}

TEST_F(BambuBrokerTest, ConnectionFailures) {
    fake->setReports({kFull});
    auto wrong = readBambu(setting("87654321"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "Bambu MQTT-TLS bağlantısı kurulamadı: Connection Refused: Not Authorised");
    auto cmd = remoteControl("pause", "", setting("87654321"));
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().message, kHint + " (MQTT: Connection Refused: Not Authorised)");

    // An empty access code: the read logs in with the configured default.
    auto dflt = readBambu(setting(""));
    ASSERT_TRUE(dflt) << dflt.error().message;
    EXPECT_EQ(dflt->State, "printing");
}

TEST_F(BambuBrokerTest, SilentPrinter) {
    auto r = readBambu(setting());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Bambu durum raporu alınamadı (erişim kodu yanlış olabilir)");
    fake->setReports({"{broken"});
    auto bad = readBambu(setting());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid character in JSON reply");
}

TEST_F(BambuBrokerTest, CommandsReachTheRequestTopic) {
    fake->setReports({kFull});
    size_t n = 0;
    for (const auto& c : kVerbPayloads) {
        auto r = remoteControl(c.verb, c.file, setting(" 12345678 "));
        ASSERT_TRUE(r) << c.verb << ": " << r.error().message;
        EXPECT_EQ(*r, std::string(c.verb) + " uygulandı");
        auto got = fake->waitRequests(++n, 5s);
        ASSERT_EQ(got.size(), n) << broker->log();
        EXPECT_EQ(got.back(), c.payload);
    }
}

TEST_F(BambuBrokerTest, UploadsOverFtpsAndStarts) {
    fake->setReports({kFull});
    peers::FtpsPeer::Script s;
    s.bindHost = broker->host();
    s.bindPort = 990;
    s.cert = broker->cert();
    peers::FtpsPeer ftp("12345678", s);
    if (!ftp.ok()) {
        // Under 1024 the kernel asks for root before it looks whether the port is taken.
        if (!peers::mayListenOnPrivilegedPorts())
            GTEST_SKIP() << "port 990, the printer's FTPS port, needs root here (the system keeps ports under "
                            "1024 for root)";
        GTEST_SKIP() << "port 990 on " << broker->host() << " is not free";
    }

    auto up = remoteUpload("Cube.3mf", "PK\x03\x04 3mf", true, setting());
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(*up, "Cube.3mf yüklendi (8 B) ve baskı başlatıldı");
    auto gc = remoteUpload("part.gcode", std::string(4096, 'G'), false, setting());
    ASSERT_TRUE(gc) << gc.error().message;
    EXPECT_EQ(*gc, "part.gcode yüklendi (4 KB, başlatılmadı)");

    // A cancel that comes while the file goes to the printer keeps the print from starting: here it
    // says stop as the printer has taken the whole file, so only the start is left to hold back.
    {
        TransferStop stop([&] { return ftp.stored().size() == 3; });
        auto late = remoteUpload("late.3mf", "PK\x03\x04 late", true, setting());
        ASSERT_FALSE(late) << *late;
    }

    auto files = ftp.stored();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].first, "/Cube.3mf");
    EXPECT_EQ(files[0].second, "PK\x03\x04 3mf");
    EXPECT_EQ(files[1].first, "/part.gcode");
    EXPECT_EQ(files[1].second, std::string(4096, 'G'));
    auto req = fake->waitRequests(1, 5s);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0],
              R"({"print":{"bed_leveling":true,"command":"project_file","flow_cali":false,"layer_inspect":false,)"
              R"("param":"Metadata/plate_1.gcode","sequence_id":"0","subtask_name":"Cube","timelapse":false,)"
              R"("url":"file:///sdcard/Cube.3mf","use_ams":true,"vibration_cali":false}})");
    // The next request the printer gets is the next command's, not the held-back start.
    ASSERT_TRUE(remoteControl("pause", "", setting()));
    req = fake->waitRequests(2, 5s);
    ASSERT_EQ(req.size(), 2u);
    EXPECT_NE(req[1].find(R"("command":"pause")"), std::string::npos) << req[1];
}

TEST_F(BambuBrokerTest, UploadsToVsftpdAndStarts) {
    fake->setReports({kFull});
    peers::VsftpdPeer ftp("12345678", "127.0.0.254", broker->host(), broker->cert());
    if (!ftp.ok()) GTEST_SKIP() << ftp.skipReason();
    auto up = remoteUpload("Cube.3mf", "PK\x03\x04 3mf", true, setting());
    ASSERT_TRUE(up) << up.error().message << "\n" << ftp.log();
    auto gc = remoteUpload("part.gcode", std::string(4096, 'G'), false, setting());
    ASSERT_TRUE(gc) << gc.error().message;
    EXPECT_EQ(ftp.stored("/Cube.3mf"), std::optional<std::string>("PK\x03\x04 3mf"));
    EXPECT_EQ(ftp.stored("/part.gcode"), std::optional<std::string>(std::string(4096, 'G')));
    auto req = fake->waitRequests(1, 5s);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_TRUE(contains(req[0], R"("url":"file:///sdcard/Cube.3mf")")) << req[0];
}

TEST_F(BambuBrokerTest, PinsTheCertificateOnFirstUse) {
    fake->setReports({kFull});
    ASSERT_TRUE(readBambu(setting()));
    auto pinned = parseJson(*readFile(pins.file()));
    ASSERT_TRUE(pinned);
    EXPECT_EQ((*pinned)["p-bambu"][std::to_string(broker->port())], broker->cert().sha256);

    // Another device answers on the printer's address: nothing with the access code goes to it.
    fake.reset();
    ASSERT_TRUE(broker->swapCertificate());
    fake = std::make_unique<peers::FakeBambuPrinter>(*broker);
    fake->setReports({kFull});
    const std::string refusal =
        "Bambu sertifikası değişti; yeni yazıcıysa kabul için bambu-pins.json içinden \"p-bambu\" kaydını silin";
    auto r = readBambu(setting());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, refusal);
    EXPECT_LE(r.error().message.size(), 160u);
    auto cmd = remoteControl("pause", "", setting());
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().message, refusal);
    EXPECT_EQ(broker->log().find("as kv-agent"), std::string::npos) << broker->log();
    EXPECT_TRUE(fake->waitRequests(1, 100ms).empty());

    // Deleting the entry, as the text says, accepts the new certificate.
    (*pinned).erase("p-bambu");
    ASSERT_TRUE(writeFileAtomic(pins.file(), dumpJson(*pinned)));
    auto again = readBambu(setting());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->State, "printing");
}

TEST_F(BambuBrokerTest, NoOtherLocalProgramTakesTheRelaysPlace) {
    // Paho speaks to the printer through a relay on loopback. Another program of this computer
    // connects to the relay's port first; it must be turned away and get nothing, and Paho's own
    // connection must still reach the printer.
    fake->setReports({kFull});
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    pid_t foreign = -1;
    MqttOptions o;
    o.host = broker->host();
    o.port = broker->port();
    o.tls = true;
    o.clientId = "kv-relay-test";
    o.user = "bblp";
    o.password = "12345678";
    o.relayListening = [&](int port) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        foreign = ::fork();
        if (foreign == 0) {
            // Another process: system calls only. Tells when it is connected, then what it got
            // before the relay closed the connection: "<bytes> <closed>".
            ::close(ready[0]);
            ::close(result[0]);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            char c = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            size_t got = 0;
            bool closed = false;
            for (int i = 0; i < 100 && !closed; ++i) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[512];
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0)
                    closed = true;
                else
                    got += static_cast<size_t>(n);
            }
            char text[32];
            int len = std::snprintf(text, sizeof text, "%zu %d", got, closed ? 1 : 0);
            (void)!::write(result[1], text, static_cast<size_t>(len));
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 0;
        (void)!::read(ready[0], &c, 1);  // connected before Paho is
        ::close(ready[0]);
    };
    auto reports = std::make_shared<OnePlace<std::string>>();
    MqttClient client(o, [reports](const std::string& topic, const std::string& payload) {
        if (topic.find("/report") != std::string::npos) reports->offer(payload);
    });
    auto conn = client.connect(5s);
    EXPECT_TRUE(conn.ok()) << (conn.error ? conn.error->message : "");
    if (conn.ok()) {
        EXPECT_TRUE(client.subscribe("device/+/report", 3s).ok());
        EXPECT_EQ(reports->take(5s), std::optional<std::string>(kFull));
    }
    client.disconnect(100ms);
    ::close(result[1]);
    ASSERT_GT(foreign, 0);
    std::string said;
    char buf[64];
    for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(result[0]);
    int st = 0;
    ::waitpid(foreign, &st, 0);
    EXPECT_EQ(said, "0 1") << "bytes the other program received, and whether the relay closed it";
}

TEST(BambuUpload, TheAccessCodeGoesOnlyToThePrintersPinnedCertificate) {
    // The printer's own port 990 in a network namespace of this test's child process (a port below
    // 1024 is free to take there); the printer's broker certificate is already pinned.
    std::string failures, why;
    const int status = peers::runInOwnNetworkNamespaceSaying(
        [](std::string& failed) {
            auto expect = [&](bool ok, const std::string& what) {
                if (!ok) failed += what + "\n";
            };
            PinFolder pins;
            const peers::PeerCert printerCert =
                peers::makeSelfSignedCert(pins.dir.path(), "printer", "01S00C123400001", "127.0.0.1");
            expect(!printerCert.sha256.empty(), "no certificate");
            Json pinned = Json::object();
            pinned["p-bambu"]["8883"] = printerCert.sha256;
            expect(static_cast<bool>(writeFileAtomic(pins.file(), dumpJson(pinned))), "pin file");
            const PrinterSetting s = printer("127.0.0.1", "12345678");
            peers::FtpsPeer::Script on990;
            on990.bindHost = "127.0.0.1";
            on990.bindPort = 990;
            {
                peers::FtpsPeer impostor("12345678", on990);
                expect(impostor.ok(), "the impostor did not start");
                auto up = bambuUpload("part.gcode", "G28\n", false, s);
                expect(!up, "an upload to another certificate succeeded");
                if (!up)
                    expect(up.error().message ==
                               "Bambu sertifikası değişti; yeni yazıcıysa kabul için bambu-pins.json içinden "
                               "\"p-bambu\" kaydını silin",
                           "refusal text: " + up.error().message);
                expect(impostor.commands().empty(), "the impostor was sent " + join(impostor.commands(), ", "));
            }
            on990.cert = printerCert;
            peers::FtpsPeer ftp("12345678", on990);
            expect(ftp.ok(), "the printer's FTPS did not start");
            auto up = bambuUpload("part.gcode", "G28\n", false, s);
            expect(static_cast<bool>(up), up ? "" : "upload to the printer: " + up.error().message);
            expect(ftp.stored() == std::vector<std::pair<std::string, std::string>>{{"/part.gcode", "G28\n"}},
                   "not stored");
            return failed.empty() ? 0 : 1;
        },
        std::chrono::seconds(120), &failures, &why);
    if (status == -1) GTEST_SKIP() << why;
    EXPECT_EQ(status, 0) << failures;
}

TEST(BambuRefusingBroker, RefusedSubscription) {
    PinFolder pins;
    peers::RefusingBroker broker("12345678");
    if (!broker.ok()) GTEST_SKIP() << broker.skipReason();
    auto r = readBambu(printer(broker.baseUrl(), "12345678"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Bambu aboneliği başarısız: subscription refused (SUBACK 0x80)");
    auto cmd = remoteControl("pause", "", printer(broker.baseUrl(), "12345678"));
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().message, kHint + " (abonelik: subscription refused (SUBACK 0x80))");
}
