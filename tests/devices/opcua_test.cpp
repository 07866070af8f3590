// The OPC UA machine reader against real node-opcua servers on loopback, and its client certificate.
#include "devices/opcua.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/fileutil.h"
#include "base/net.h"
#include "base/strings.h"
#include "devices/readers.h"
#include "platform/log.h"
#include "tests/peers/opcua_peer.h"
#include "tests/peers/peers.h"
#include "tests/peers/process_peer.h"

namespace kelvora {
namespace {

using peers::OpcuaPeer;
using peers::TempDir;

const char* const kPolicies[] = {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss", "Basic256",
                                 "Basic128Rsa15"};

MachineSetting machine(int port, const std::string& query, const std::string& apiKey = "",
                       const std::string& id = "m1") {
    MachineSetting s;
    s.machineId = id;
    s.agentType = "opcua";
    s.baseUrl = "opc.tcp://127.0.0.1:" + std::to_string(port) + "?" + query;
    s.apiKey = apiKey;
    return s;
}

OPCUAEnv envIn(const TempDir& dir) {
    OPCUAEnv env;
    env.configDir = dir.path();
    return env;
}

#define NEED_PEER(peer) \
    if (!(peer).skipReason().empty()) GTEST_SKIP() << (peer).skipReason()

unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// The OPC UA tests skip when their server cannot start, and node-opcua cannot on a Node.js older
// than 20.19 (Debian 12 has 18): there scripts/test gives the peers a pinned one, so that they run.
TEST(OpcuaPeerNode, NewEnoughForNodeOpcua) {
    const std::string node = peers::nodeProgram();
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    if (!peers::nodeOpcuaInstalled()) GTEST_SKIP() << "node-opcua is not installed (scripts/test installs it)";
    peers::TempDir dir;
    ASSERT_EQ(peers::runProgram({node, "-p", "process.versions.node"}, dir.file("version")), 0) << node;
    const std::string version = trimSpace(peers::readTextFile(dir.file("version")));
    int major = 0, minor = 0;
    const char* end = version.data() + version.size();
    auto m = std::from_chars(version.data(), end, major);
    ASSERT_TRUE(m.ec == std::errc() && m.ptr < end && *m.ptr == '.') << version;
    ASSERT_EQ(std::from_chars(m.ptr + 1, end, minor).ec, std::errc()) << version;
    EXPECT_TRUE(major > 20 || (major == 20 && minor >= 19)) << node << " is Node.js " << version;
}

// Every mode, policy and identity that the address and apiKey can ask for, with the state,
// progress and alarm rules on values of different types.
TEST(OpcuaReader, ReadsEveryModePolicyAndIdentity) {
    OpcuaPeer peer;
    NEED_PEER(peer);
    TempDir dir;
    const OPCUAEnv env = envIn(dir);
    struct Row {
        std::string security;  // query part
        std::string apiKey;
    };
    std::vector<Row> rows = {{"", ""}, {"", "operator:s3cret"}, {"mode=none", "operator:s3cret"}};
    for (const char* mode : {"sign", "encrypt"}) {
        for (const char* policy : kPolicies) {
            for (const char* key : {"", "operator:s3cret"}) {
                // The default policy is also reached without naming it.
                const std::string p =
                    std::string(policy) == "Basic256Sha256" && *key ? "" : std::string("&policy=") + policy;
                rows.push_back({std::string("mode=") + mode + p, key});
            }
        }
    }
    rows.push_back({"mode=SignAndEncrypt&policy=Basic256Sha256", "operator:s3cret"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.security + " apiKey=" + row.apiKey);
        const std::string sec = row.security.empty() ? "" : "&" + row.security;
        auto r = readOPCUA(
            machine(
                peer.port(),
                "state=ns=1;s=Machine.StateInt&progress=ns=1;s=Machine.Progress&alarm=ns=1;s=Machine.AlarmZero" + sec,
                row.apiKey),
            env);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->OK);
        EXPECT_EQ(r->State, "printing");
        ASSERT_TRUE(r->Progress);
        EXPECT_DOUBLE_EQ(*r->Progress, 0.5);
        EXPECT_EQ(r->Message, "");
    }
    // Every identity token named a policy of its endpoint: the peer refuses any other.
    EXPECT_FALSE(peer.logged("identity token refused")) << peer.output();
}

TEST(OpcuaReader, StateProgressAndAlarmRules) {
    OpcuaPeer peer;
    NEED_PEER(peer);
    TempDir dir;
    const OPCUAEnv env = envIn(dir);
    struct Case {
        std::string query;
        std::string state;
        std::optional<double> progress;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"state=ns=1;s=Machine.StateBool", "printing", {}, ""},
        {"state=ns=1;s=Machine.StatePaused", "paused", {}, ""},
        {"state=ns=1;s=Machine.StateText", "error", {}, ""},
        {"state=ns=1;s=Machine.StateRunning&progress=ns=1;s=Machine.ProgressFloat", "printing", 12.5, ""},
        {"state=ns=1;s=Machine.StateInt&progress=ns=1;s=Machine.ProgressRaw&scale=10", "printing", 45.5, ""},
        {"state=ns=1;s=Machine.StateIdle&progress=ns=1;s=Machine.Progress", "idle", {}, ""},
        {"state=ns=1;s=Machine.StateInt&alarm=ns=1;s=Machine.Alarm", "error", {}, "alarm: 17"},
        {"state=ns=1;s=Machine.StateInt&progress=ns=1;s=Machine.Progress&alarm=ns=1;s=Machine.AlarmText", "error", 0.5,
         "alarm: Spindle overload"},
        {"state=ns=1;s=Machine.StateInt&alarm=ns=1;s=Machine.AlarmFalse", "printing", {}, ""},
        // The value's text is cut where a character ends, never inside the letter across byte 160.
        {"state=ns=1;s=Machine.StateInt&alarm=ns=1;s=Machine.AlarmLong",
         "error",
         {},
         "alarm: " + std::string(159, 'x')},
        // A progress or alarm node that does not exist only leaves its field unset.
        {"state=ns=1;s=Machine.StateInt&progress=ns=1;s=Nope&alarm=ns=1;s=Nope", "printing", {}, ""},
        {"state=ns=1;s=Machine.StateInt&run=5", "idle", {}, ""},
        {"state=ns=1;s=Machine.Counters", "idle", {}, ""},
        // A reply far larger than one message chunk is reassembled.
        {"state=ns=1;s=Machine.Long", "printing", {}, ""},
        {"state=i=2259", "idle", {}, ""},  // the server's own state (Running is 0, an Int32 enumeration)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = readOPCUA(machine(peer.port(), c.query), env);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->State, c.state);
        EXPECT_EQ(r->Progress, c.progress);
        EXPECT_EQ(r->Message, c.message);
        EXPECT_TRUE(validUtf8(r->Message)) << r->Message;
    }
    // Through the dispatch: the reader is the one registered for "opcua".
    MachineState m = readMachine(machine(peer.port(), "state=ns=1;s=Machine.StateInt"));
    EXPECT_TRUE(m.OK) << m.Reason;
    EXPECT_EQ(m.State, "printing");
}

TEST(OpcuaReader, FailureTexts) {
    OpcuaPeer peer;
    NEED_PEER(peer);
    TempDir dir;
    OPCUAEnv env = envIn(dir);
    const std::string state = "state=ns=1;s=Machine.StateInt";
    struct Case {
        MachineSetting setting;
        std::string prefix;  // the whole text when it has no cause
        std::string cause;   // a part of the wrapped cause
    };
    const std::vector<Case> cases = {
        {machine(peer.port(), "progress=i=1"),
         "OPC UA eşlemesi eksik: opc.tcp://host:4840?state=<NodeId> biçiminde gir", ""},
        {machine(peer.port(), "state=ns=1;s=Unknown"), "OPC UA durum düğümü okunamadı", ""},
        {machine(peer.port(), "state=Machine.State"), "geçersiz NodeId \"Machine.State\": ", "node id"},
        {machine(peer.port(), state + "&alarm=ns=x;s=A"), "geçersiz NodeId \"ns=x;s=A\": ", "namespace"},
        {machine(peer.port(), state, "operator:wrong"), "OPC UA bağlantısı: ", "ActivateSession: Bad"},
        {machine(peer.port(), state + "&mode=sign", "nobody:s3cret"), "OPC UA bağlantısı: ", "ActivateSession: Bad"},
        {machine(peer.port(), state + "&mode=sign&policy=Basic192"), "sunucu Basic192/Sign güvenliğini sunmuyor", ""},
        {machine(peer.refusingPort(), state + "&mode=encrypt", "", "m2"),
         "OPC UA bağlantısı: ", "OpenSecureChannel: Bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.baseUrl + " " + c.setting.apiKey);
        auto r = readOPCUA(c.setting, env);
        ASSERT_FALSE(r);
        const std::string& text = r.error().message;
        if (c.cause.empty()) {
            EXPECT_EQ(text, c.prefix);
        } else {
            EXPECT_TRUE(startsWith(text, c.prefix)) << text;
            EXPECT_TRUE(contains(text, c.cause)) << text << "\n" << peer.output();
            ASSERT_TRUE(r.error().cause);
        }
        // The password never reaches a failure text.
        EXPECT_FALSE(contains(text, "s3cret"));
        EXPECT_FALSE(contains(text, "wrong"));
    }
}

// A server that takes the connection and never answers.
class SilentServer {
public:
    SilentServer() : port_(peers::freePort()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

private:
    int port_;
    int fd_ = -1;
};

TEST(OpcuaReader, SilentServerEndsAtItsTimeLimit) {
    SilentServer silent;
    TempDir dir;
    OPCUAEnv env = envIn(dir);
    env.requestTimeout = std::chrono::milliseconds(300);
    env.readLimit = std::chrono::milliseconds(2000);
    auto r = readOPCUA(machine(silent.port(), "state=i=2259"), env);
    ASSERT_FALSE(r);
    EXPECT_TRUE(startsWith(r.error().message, "OPC UA bağlantısı: ")) << r.error().message;
    // A secured read first asks for the endpoints.
    auto s = readOPCUA(machine(silent.port(), "state=i=2259&mode=sign"), env);
    ASSERT_FALSE(s);
    EXPECT_TRUE(startsWith(s.error().message, "OPC UA uç noktaları: ")) << s.error().message;
    // The whole read is bounded too, however long each step may take.
    env.requestTimeout = std::chrono::milliseconds(60000);
    env.readLimit = std::chrono::milliseconds(500);
    const auto t0 = std::chrono::steady_clock::now();
    auto u = readOPCUA(machine(silent.port(), "state=i=2259"), env);
    ASSERT_FALSE(u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

std::string certText(const std::string& der, int nid) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return "";
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
    X509_free(cert);
    return buf;
}

TEST(OpcuaClientCert, NewPairHasTheAgentsIdentity) {
    auto c = newOPCUACert();
    ASSERT_TRUE(c) << c.error().message;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c->der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(c->der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(certText(c->der, NID_commonName), "Kelvora Desktop Agent");
    EXPECT_EQ(certText(c->der, NID_organizationName), "Dunmaris");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_check_private_key(cert, c->key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(c->key.get()), 2048);
    // Self-signed, not a CA, with the key usages an OPC UA application certificate needs.
    EXPECT_EQ(X509_verify(cert, c->key.get()), 1);
    EXPECT_EQ(X509_check_ca(cert), 0);
    const uint32_t ku = X509_get_key_usage(cert);
    EXPECT_TRUE(ku & KU_DIGITAL_SIGNATURE);
    // asyncua's validator (its KEY_USAGE check) refuses a client certificate without non-repudiation
    // with BadCertificateUseNotAllowed, trusted or not.
    EXPECT_TRUE(ku & KU_NON_REPUDIATION);
    EXPECT_TRUE(ku & KU_KEY_ENCIPHERMENT);
    EXPECT_TRUE(ku & KU_DATA_ENCIPHERMENT);
    EXPECT_TRUE(ku & KU_KEY_CERT_SIGN);
    const uint32_t xku = X509_get_extended_key_usage(cert);
    EXPECT_TRUE(xku & XKU_SSL_CLIENT);
    EXPECT_TRUE(xku & XKU_SSL_SERVER);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    bool uri = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_URI)
            uri = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.uniformResourceIdentifier))) ==
                  "urn:kelvora:desktop-agent";
    }
    GENERAL_NAMES_free(names);
    EXPECT_TRUE(uri);
    // Valid from an hour ago to ten years on.
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_GE(days, 3652);
    EXPECT_LE(days, 3653);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    EXPECT_LE(BN_num_bits(bn), 62);
    BN_free(bn);
    X509_free(cert);
}

TEST(OpcuaClientCert, KeptAcrossReadsAndReplacedWhenBroken) {
    TempDir dir;
    const std::string folder = dir.file("opcua");
    auto first = opcuaClientCert(dir.path());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + "/client.der"), 0600u);
    EXPECT_EQ(modeOf(folder + "/client.key"), 0600u);
    auto pem = readFile(folder + "/client.key");
    ASSERT_TRUE(pem);
    EXPECT_TRUE(startsWith(*pem, "-----BEGIN RSA PRIVATE KEY-----")) << pem->substr(0, 40);
    EXPECT_EQ(*readFile(folder + "/client.der"), first->der);
    // Written through temporary files: nothing else is left in the folder.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(folder)) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);

    auto again = opcuaClientCert(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->der, first->der);

    // A key file that is not PEM: a new pair replaces both files.
    ASSERT_TRUE(writeFileAtomic(folder + "/client.key", "not a key"));
    auto fresh = opcuaClientCert(dir.path());
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->der, first->der);
    EXPECT_EQ(*readFile(folder + "/client.der"), fresh->der);

    // A key that belongs to another certificate (a crash between the two writes) is replaced too.
    auto other = newOPCUACert();
    ASSERT_TRUE(other);
    ASSERT_TRUE(writeFileAtomic(folder + "/client.der", other->der));
    auto mended = opcuaClientCert(dir.path());
    ASSERT_TRUE(mended);
    EXPECT_NE(mended->der, other->der);
    EXPECT_NE(mended->der, fresh->der);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(mended->der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(mended->der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_private_key(cert, mended->key.get()), 1);
    X509_free(cert);

    // A missing file: a new pair.
    std::filesystem::remove(folder + "/client.der");
    auto again2 = opcuaClientCert(dir.path());
    ASSERT_TRUE(again2);
    EXPECT_TRUE(fileExists(folder + "/client.der"));
}

TEST(OpcuaClientCert, ConcurrentFirstReadsAgreeOnOnePair) {
    TempDir dir;
    std::vector<std::string> ders(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ders.size(); ++i)
        threads.emplace_back([&, i] {
            auto c = opcuaClientCert(dir.path());
            if (c) ders[i] = c->der;
        });
    for (auto& t : threads) t.join();
    for (const auto& d : ders) EXPECT_EQ(d, ders[0]);
    EXPECT_FALSE(ders[0].empty());
}

TEST(OpcuaReader, ServerCertificateIsPinnedPerMachine) {
    OpcuaPeer peer;
    NEED_PEER(peer);
    TempDir dir;
    const OPCUAEnv env = envIn(dir);
    const std::string state = "state=ns=1;s=Machine.StateInt&mode=sign";
    auto first = readOPCUA(machine(peer.port(), state, "", "line-1"), env);
    ASSERT_TRUE(first) << first.error().message;
    // Another server (another certificate) behind the same machine is refused, with the way out.
    auto changed = readOPCUA(machine(peer.refusingPort(), state, "", "line-1"), env);
    ASSERT_FALSE(changed);
    const std::string& text = changed.error().message;
    EXPECT_TRUE(contains(text, "sunucu sertifikası değişti")) << text;
    std::string pin;
    for (auto& e : std::filesystem::directory_iterator(dir.file("opcua")))
        if (endsWith(e.path().string(), ".sha256")) pin = e.path().string();
    ASSERT_FALSE(pin.empty());
    EXPECT_EQ(modeOf(pin), 0600u);
    // The way out comes first, the new digest after it, and all of it fits a reading's reason
    // (which the service and run.log get): the pin file by its name, not a long path.
    const std::string name = pin.substr(pin.find_last_of('/') + 1);
    const std::string how =
        "OPC UA bağlantısı: sunucu sertifikası değişti; kabul etmek için " + name + " dosyasını sil (SHA-256 ";
    EXPECT_TRUE(startsWith(text, how)) << text;
    EXPECT_TRUE(endsWith(text, "…)")) << text;
    EXPECT_LE(text.size(), 160u) << text;
    MachineState read = readMachine(machine(peer.refusingPort(), state, "", "line-1"), [&] {
        DeviceReaders r;
        r.machines["opcua"] = {MachineRoad::NativeOrJSON, [&](const MachineSetting& m) { return readOPCUA(m, env); }};
        return r;
    }());
    EXPECT_EQ(read.Reason, text);
    // The first server still reads.
    EXPECT_TRUE(readOPCUA(machine(peer.port(), state, "", "line-1"), env));
    // A user name over a None channel is encrypted for the endpoint's certificate, so it is pinned too.
    auto userChanged =
        readOPCUA(machine(peer.refusingPort(), "state=ns=1;s=Machine.StateInt", "operator:s3cret", "line-1"), env);
    ASSERT_FALSE(userChanged);
    EXPECT_TRUE(startsWith(userChanged.error().message, how)) << userChanged.error().message;
    EXPECT_LE(userChanged.error().message.size(), 160u) << userChanged.error().message;
    // Deleting the pin accepts the new certificate (the refusing server then turns our certificate down itself).
    std::filesystem::remove(pin);
    auto after =
        readOPCUA(machine(peer.refusingPort(), "state=ns=1;s=Machine.StateInt", "operator:s3cret", "line-1"), env);
    EXPECT_TRUE(after) << after.error().message;
}

TEST(OpcuaReader, UserNameGoesWithAnEncryptingTokenPolicy) {
    OpcuaPeer peer;
    NEED_PEER(peer);
    TempDir dir;
    const OPCUAEnv env = envIn(dir);
    auto m = parseIndustrialURL("127.0.0.1:" + std::to_string(peer.port()) + "?state=i=2259", 4840);
    ASSERT_TRUE(m);
    auto o =
        opcuaOptions(deadlineIn(std::chrono::seconds(8)), "opc.tcp://" + m->address, "operator:s3cret", *m, env, "m");
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->identity.type, opcua::UserTokenType::UserName);
    const auto* p = opcua::policyByUri(o->identity.policy.securityPolicyUri);
    ASSERT_NE(p, nullptr) << o->identity.policy.securityPolicyUri;
    EXPECT_FALSE(p->isNone());
    // The channel itself stays unsecured, and the configured address is what gets dialled.
    EXPECT_EQ(o->client.mode, opcua::MessageSecurityMode::None);
    EXPECT_EQ(o->client.host, "127.0.0.1");
    EXPECT_EQ(o->client.port, peer.port());
    EXPECT_EQ(o->client.applicationUri, "urn:kelvora:desktop-agent");
    // An anonymous None read asks the server nothing before it connects.
    auto anon = parseIndustrialURL("127.0.0.1:1?state=i=2259", 4840);
    auto none = opcuaOptions(deadlineIn(std::chrono::seconds(8)), "opc.tcp://127.0.0.1:1", "", *anon, env, "m");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(none->identity.type, opcua::UserTokenType::Anonymous);
    EXPECT_FALSE(fileExists(dir.file("opcua/client.der")));
}

TEST(OpcuaReader, PicksAnEncryptingUserTokenPolicyFirst) {
    using opcua::UserTokenType;
    const std::string none = "http://opcfoundation.org/UA/SecurityPolicy#None";
    const std::string b256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
    auto endpoint = [](std::string channel, std::vector<opcua::UserTokenPolicy> tokens) {
        opcua::EndpointDescription e;
        e.securityPolicyUri = std::move(channel);
        e.userIdentityTokens = std::move(tokens);
        return e;
    };
    const opcua::UserTokenPolicy anon{"anon", UserTokenType::Anonymous, ""};
    const opcua::UserTokenPolicy plain{"plain", UserTokenType::UserName, none};
    const opcua::UserTokenPolicy inherit{"inherit", UserTokenType::UserName, ""};
    const opcua::UserTokenPolicy sealed{"sealed", UserTokenType::UserName, b256};
    struct Case {
        opcua::EndpointDescription e;
        UserTokenType kind;
        const char* want;  // policy id, or nullptr
    };
    const std::vector<Case> cases = {
        {endpoint(none, {anon, plain, sealed}), UserTokenType::UserName, "sealed"},
        {endpoint(none, {plain, inherit}), UserTokenType::UserName, "plain"},  // the None channel encrypts nothing
        {endpoint(b256, {plain, inherit}), UserTokenType::UserName, "inherit"},
        {endpoint(none, {anon, plain}), UserTokenType::UserName, "plain"},
        {endpoint(none, {anon, plain}), UserTokenType::Anonymous, "anon"},
        {endpoint(none, {anon}), UserTokenType::UserName, nullptr},
    };
    for (const auto& c : cases) {
        const opcua::UserTokenPolicy* got = opcuaUserToken(c.e, c.kind);
        if (!c.want) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr) << c.want;
            EXPECT_EQ(got->policyId, c.want);
        }
    }
}

// An attacker on the way edits the unsecured GetEndpoints reply so that every user-name policy
// asks for the password in clear. CreateSession's own list, on the channel, says otherwise: the
// session is closed before any credential leaves, whatever the mode.
TEST(OpcuaReader, EditedEndpointListIsRefusedBeforeTheLogin) {
    OpcuaPeer peer(OpcuaPeer::With::Attackers);
    NEED_PEER(peer);
    TempDir dir;
    const OPCUAEnv env = envIn(dir);
    const std::string state = "state=ns=1;s=Machine.StateInt";
    struct Case {
        std::string query;
        std::string apiKey;
    };
    const std::vector<Case> cases = {
        {state, "operator:s3cret"},
        {state + "&mode=sign", "operator:s3cret"},
        {state + "&mode=sign&policy=Basic256", "operator:s3cret"},
        {state + "&mode=encrypt", "operator:s3cret"},
        {state + "&mode=sign", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " " + c.apiKey);
        auto r = readOPCUA(machine(peer.editedPort(), c.query, c.apiKey, "edited-" + std::to_string(++n)), env);
        ASSERT_FALSE(r);
        EXPECT_TRUE(startsWith(r.error().message, "OPC UA bağlantısı: CreateSession: BadSecurityChecksFailed"))
            << r.error().message;
    }
    EXPECT_FALSE(peer.logged("CLEAR PASSWORD")) << peer.output();
    // The same server unedited, and the edited one where nothing is fetched first, still read.
    EXPECT_TRUE(readOPCUA(machine(peer.port(), state + "&mode=sign", "operator:s3cret", "plain-1"), env));
    EXPECT_TRUE(readOPCUA(machine(peer.editedPort(), state, "", "edited-anonymous"), env));
}

// Servers that offer a user name with the token policy None on SignAndEncrypt endpoints (the
// channel encrypts it) are common; the edited peer's endpoint list is one. The warning about a
// password in clear is for the channel that sends it so, None: over Sign the session refuses to
// send it, and a warning there would say the opposite of what happens.
TEST(OpcuaReader, PlainPasswordWarningOnlyWhereTheChannelDoesNotEncrypt) {
    OpcuaPeer peer(OpcuaPeer::With::Attackers);
    NEED_PEER(peer);
    TempDir dir;
    const OPCUAEnv env = envIn(dir);
    ASSERT_TRUE(openLog(dir.path()));
    struct Case {
        std::string security, id;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"&mode=encrypt", "warn-encrypt", false},
        {"&mode=encrypt&policy=Aes256_Sha256_RsaPss", "warn-encrypt-pss", false},
        {"&mode=sign", "warn-sign", false},
        {"", "warn-none", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.security);
        auto m =
            parseIndustrialURL("127.0.0.1:" + std::to_string(peer.editedPort()) + "?state=i=2259" + c.security, 4840);
        ASSERT_TRUE(m);
        auto o = opcuaOptions(deadlineIn(std::chrono::seconds(8)), "opc.tcp://" + m->address, "operator:s3cret", *m,
                              env, c.id);
        ASSERT_TRUE(o) << o.error().message;
        const auto* p = opcua::policyByUri(o->identity.policy.securityPolicyUri);
        ASSERT_NE(p, nullptr) << o->identity.policy.securityPolicyUri;
        EXPECT_TRUE(p->isNone());  // the token itself goes as the channel carries it
    }
    flushLog();
    const std::string log = peers::readTextFile(dir.file("run.log"));
    closeLog();
    const std::string address = "127.0.0.1:" + std::to_string(peer.editedPort());
    const std::string warning =
        "OPC UA " + address + ": sunucu şifreli kullanıcı girişi sunmuyor, parola açık gönderiliyor";
    size_t count = 0;
    for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++count;
    size_t want = 0;
    for (const auto& c : cases) want += c.warns ? 1 : 0;
    EXPECT_EQ(count, want) << log;
}

// A machine whose server has encrypted the password before (its certificate is pinned) is not
// talked into sending it in clear, even by an attacker who edits both lists of a None channel.
TEST(OpcuaReader, PinnedServerNeverGetsThePasswordInClear) {
    OpcuaPeer peer(OpcuaPeer::With::Attackers);
    NEED_PEER(peer);
    TempDir dir;
    const OPCUAEnv env = envIn(dir);
    const std::string state = "state=ns=1;s=Machine.StateInt";
    auto first = readOPCUA(machine(peer.port(), state, "operator:s3cret", "line-7"), env);
    ASSERT_TRUE(first) << first.error().message;
    auto edited = readOPCUA(machine(peer.editedPort(), state, "operator:s3cret", "line-7"), env);
    ASSERT_FALSE(edited);
    EXPECT_TRUE(contains(edited.error().message, "sunucu parolanın açık gönderilmesini istiyor"))
        << edited.error().message;
    EXPECT_FALSE(peer.logged("CLEAR PASSWORD")) << peer.output();
}

// The impostor shows the accepting server's certificate under another application URI.
TEST(OpcuaReader, ServerCertificateMustNameTheServersApplication) {
    OpcuaPeer peer(OpcuaPeer::With::Attackers);
    NEED_PEER(peer);
    TempDir dir;
    const OPCUAEnv env = envIn(dir);
    const std::string state = "state=ns=1;s=Machine.StateInt";
    for (const auto& [query, apiKey] : std::vector<std::pair<std::string, std::string>>{
             {state + "&mode=sign", ""}, {state + "&mode=encrypt", "operator:s3cret"}, {state, "operator:s3cret"}}) {
        SCOPED_TRACE(query + " " + apiKey);
        auto r = readOPCUA(machine(peer.impostorPort(), query, apiKey, "impostor-" + query + apiKey), env);
        ASSERT_FALSE(r);
        EXPECT_TRUE(contains(r.error().message, "BadCertificateUriInvalid")) << r.error().message;
        EXPECT_TRUE(contains(r.error().message, "urn:kelvora:test:opcua-impostor")) << r.error().message;
        // The genuine server with the same certificate reads.
        auto ok = readOPCUA(machine(peer.port(), query, apiKey, "genuine-" + query + apiKey), env);
        EXPECT_TRUE(ok) << ok.error().message;
    }
}

// A self-signed certificate with an RSA key of the given size, DER.
std::string certWithKeyBits(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(bits);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("weak"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// A server whose endpoint shows a key too short for the policy is refused in words before the
// asymmetric message is built (a 512-bit key leaves OAEP-SHA256 no room at all).
TEST(OpcuaClient, RefusesServerKeysTooShortForThePolicy) {
    OpcuaPeer peer;
    NEED_PEER(peer);
    auto mine = newOPCUACert();
    ASSERT_TRUE(mine);
    struct Case {
        int bits;
        const char* policy;
        const char* refusal;  // nullptr: the key passes (the server then refuses the stranger's certificate)
    };
    const Case cases[] = {
        {512, "Aes256_Sha256_RsaPss", "the server's RSA key has 512 bits; Aes256_Sha256_RsaPss needs 2048 or more"},
        {512, "Basic256Sha256", "the server's RSA key has 512 bits; Basic256Sha256 needs 2048 or more"},
        {512, "Basic128Rsa15", "the server's RSA key has 512 bits; Basic128Rsa15 needs 1024 or more"},
        {1024, "Basic256Sha256", "the server's RSA key has 1024 bits; Basic256Sha256 needs 2048 or more"},
        {1024, "Basic256", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " " + c.policy);
        opcua::ClientConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = peer.port();
        cfg.endpointUrl = "opc.tcp://127.0.0.1:" + std::to_string(peer.port());
        cfg.deadline = deadlineIn(std::chrono::seconds(8));
        cfg.policy = opcua::policyByName(c.policy);
        cfg.mode = opcua::MessageSecurityMode::Sign;
        cfg.clientCertificate = mine->der;
        cfg.clientKey = mine->key.get();
        cfg.serverCertificate = certWithKeyBits(c.bits);
        opcua::Client client(cfg);
        auto s = client.openChannel();
        client.close();
        ASSERT_FALSE(s);
        if (c.refusal) {
            EXPECT_EQ(s.error().message, c.refusal);
        } else {
            EXPECT_FALSE(contains(s.error().message, "RSA key")) << s.error().message;
        }
    }
}

// A TCP relay between the client and a server on loopback that hands each chunk the server sends
// to `edit`, which gives what goes on instead (none, the chunk, or more): an attacker on the way.
class ChunkRelay {
public:
    using Edit = std::function<std::vector<std::string>(const std::string& chunk, int msgIndex)>;
    ChunkRelay(int upstreamPort, Edit edit) : upstream_(upstreamPort), edit_(std::move(edit)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~ChunkRelay() {
        ::shutdown(listen_, SHUT_RDWR);
        for (int fd : {client_.load(), server_.load()})
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }

private:
    static bool readAll(int fd, char* p, size_t n) {
        while (n) {
            ssize_t k = ::recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    static void writeAll(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t k = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (k <= 0) return;
            off += static_cast<size_t>(k);
        }
    }
    void run() {
        const int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) return;
        client_ = c;
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(upstream_));
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            ::close(c);
            return;
        }
        server_ = s;
        std::thread up([&] {
            char buf[65536];
            while (true) {
                ssize_t k = ::recv(c, buf, sizeof buf, 0);
                if (k <= 0) break;
                writeAll(s, std::string(buf, static_cast<size_t>(k)));
            }
            ::shutdown(s, SHUT_WR);
        });
        int msgs = 0;
        while (true) {
            char header[8];
            if (!readAll(s, header, 8)) break;
            uint32_t size = 0;
            for (int k = 0; k < 4; ++k) size |= static_cast<uint32_t>(static_cast<uint8_t>(header[4 + k])) << (8 * k);
            if (size < 8 || size > (16u << 20)) break;
            std::string chunk(header, 8);
            chunk.resize(size);
            if (!readAll(s, chunk.data() + 8, size - 8)) break;
            const bool msg = chunk.compare(0, 3, "MSG") == 0;
            for (const auto& out : msg ? edit_(chunk, msgs) : std::vector<std::string>{chunk}) writeAll(c, out);
            msgs += msg;
        }
        ::shutdown(c, SHUT_WR);
        up.join();
        ::close(s);
        ::close(c);
    }

    int upstream_;
    Edit edit_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<int> client_{-1}, server_{-1};
    std::thread thread_;
};

// The sequence number of an unsecured MSG chunk (after the message, channel and token headers).
std::string withSequence(std::string chunk, uint32_t delta) {
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) n |= static_cast<uint32_t>(static_cast<uint8_t>(chunk[16 + k])) << (8 * k);
    n += delta;
    for (int k = 0; k < 4; ++k) chunk[16 + k] = static_cast<char>((n >> (8 * k)) & 0xFF);
    return chunk;
}

// Every chunk the server sends carries the number after the one before it; a skipped, repeated
// or replayed chunk ends the connection.
TEST(OpcuaReader, ServerSequenceNumbersFollowOneAnother) {
    OpcuaPeer peer;
    NEED_PEER(peer);
    TempDir dir;
    const OPCUAEnv env = envIn(dir);
    std::string first;  // the CreateSession answer, replayed later
    const std::vector<std::pair<std::string, ChunkRelay::Edit>> cases = {
        {"skipped",
         [](const std::string& c, int i) { return std::vector<std::string>{i == 1 ? withSequence(c, 1) : c}; }},
        {"repeated",
         [](const std::string& c, int i) {
             return i == 0 ? std::vector<std::string>{c, c} : std::vector<std::string>{c};
         }},
        {"replayed",
         [&first](const std::string& c, int i) {
             if (i == 0) first = c;
             return i == 1 ? std::vector<std::string>{first, c} : std::vector<std::string>{c};
         }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        ChunkRelay relay(peer.port(), edit);
        auto r = readOPCUA(machine(relay.port(), "state=ns=1;s=Machine.StateInt"), env);
        ASSERT_FALSE(r);
        EXPECT_TRUE(contains(r.error().message, "BadSecurityChecksFailed: the server's sequence number"))
            << r.error().message;
    }
    // Through the relay unedited, the read goes through.
    ChunkRelay relay(peer.port(), [](const std::string& c, int) { return std::vector<std::string>{c}; });
    auto ok = readOPCUA(machine(relay.port(), "state=ns=1;s=Machine.StateInt"), env);
    EXPECT_TRUE(ok) << ok.error().message;
}

}  // namespace
}  // namespace kelvora
