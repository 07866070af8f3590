// The OPC UA binary encoding, the node-id text forms, the text of read values and the key
// derivation, against byte vectors worked out from the encoding rules of the OPC UA binary
// protocol (little-endian integers, length-prefixed strings, the node-id and variant masks).
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "base/strings.h"
#include "devices/opcua/binary.h"
#include "devices/opcua/client.h"
#include "devices/opcua/crypto.h"
#include "devices/opcua/messages.h"
#include "tests/peers/recorded.h"

namespace kelvora::opcua {
namespace {

std::string hex(std::string_view s) { return hexEncode(s); }

std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

TEST(OpcuaNodeId, TextFormsAndTheirEncoding) {
    struct Case {
        const char* text;
        const char* wire;  // hex of the binary encoding
        const char* back;  // the text written back
    };
    const Case cases[] = {
        {"i=13", "000d", "i=13"},                         // two-byte form
        {"ns=2;i=1025", "01020104", "ns=2;i=1025"},       // four-byte form
        {"i=2258", "0100d208", "i=2258"},                 // four-byte form in namespace 0
        {"i=70000", "020000_70110100", "i=70000"},        // numeric form (id above 65535)
        {"ns=300;i=5", "022c01_05000000", "ns=300;i=5"},  // namespace above 255
        {"ns=2;s=Machine.State", "030200_0d0000004d616368696e652e5374617465", "ns=2;s=Machine.State"},
        {"s=a=b;c", "030000_05000000613d623b63", "s=a=b;c"},  // "=" and ";" belong to the identifier
        {"ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a", "040100_757e08095e8e9b49954ff2a9603db28a",
         "ns=1;g=09087E75-8E5E-499B-954F-F2A9603DB28A"},
        {"ns=1;b=AQID", "050100_03000000010203", "ns=1;b=AQID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = parseNodeId(c.text);
        ASSERT_TRUE(id) << id.error().message;
        Writer w;
        w.nodeId(*id);
        std::string wire = c.wire;
        wire.erase(std::remove(wire.begin(), wire.end(), '_'), wire.end());
        EXPECT_EQ(hex(w.out), wire);
        EXPECT_EQ(nodeIdText(*id), c.back);
        Reader r(w.out);
        EXPECT_EQ(r.nodeId(), *id);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.remaining(), 0u);
    }
    for (const char* bad : {"", "Machine.State", "ns=2", "ns=x;i=1", "ns=70000;i=1", "i=-1", "i=4294967296", "i=abc",
                            "s=", "g=1234", "b=%%%", "x=1", "nsu=urn:x;s=A"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseNodeId(bad));
    }
}

TEST(OpcuaBinary, ReadsVariantsAsGoPrintsThem) {
    struct Case {
        const char* wire;
        const char* text;
    };
    const Case cases[] = {
        {"0101", "true"},
        {"0100", "false"},
        {"02ff", "-1"},
        {"03ff", "255"},
        {"0400 80", "-32768"},
        {"06 feffffff", "-2"},
        {"07 ffffffff", "4294967295"},
        {"08 0000000000000080", "-9223372036854775808"},
        {"0a 0000003f", "0.5"},          // Float
        {"0a cdcccc3d", "0.1"},          // Float 0.1 prints as float32, not 0.10000000149011612
        {"0b 0000000000c07c40", "460"},  // Double
        {"0b 000000000000f03f", "1"},
        {"0b 00000000006a4841", "3.2e+06"},  // Go's %v takes the exponent form from 1e6 on
        {"0b 2d431cebe2361a3f", "0.0001"},
        {"0c 07000000 52756e6e696e67", "Running"},
        {"0c ffffffff", ""},                // a null string
        {"0f 03000000 010203", "[1 2 3]"},  // ByteString
        {"13 00003480", "BadNodeIdUnknown (0x80340000)"},
        {"15 02 03000000 4f6666", "Off"},  // LocalizedText with only a text
        {"15 03 02000000 656e 03000000 4f6666", "Off"},
        {"86 03000000 01000000 02000000 03000000", "[1 2 3]"},  // Int32 array
        {"8c 02000000 01000000 61 01000000 62", "[a b]"},
        {"00", "<nil>"},
    };
    for (const auto& c : cases) {
        std::string wire = c.wire;
        wire.erase(std::remove(wire.begin(), wire.end(), ' '), wire.end());
        SCOPED_TRACE(wire);
        const std::string bytes = unhex(wire);
        Reader r(bytes);
        Variant v = r.variant();
        ASSERT_TRUE(r.ok()) << r.why();
        EXPECT_EQ(r.remaining(), 0u);
        EXPECT_EQ(v.text(), c.text);
    }
    // 2024-03-01 12:30:45.5 UTC in 100 ns ticks since 1601.
    Writer w;
    w.u8(DateTime);
    w.i64(133537698455000000LL);
    Reader r(w.out);
    EXPECT_EQ(r.variant().text(), "2024-03-01 12:30:45.5 +0000 UTC");
    // The smallest and largest ticks on the wire still print.
    for (int64_t ticks : {INT64_MIN, int64_t{0}, INT64_MAX}) {
        Writer e;
        e.u8(DateTime);
        e.i64(ticks);
        Reader er(e.out);
        EXPECT_FALSE(er.variant().text().empty());
    }
}

TEST(OpcuaBinary, RefusesTruncatedOversizedAndDeepInput) {
    // A string that claims more bytes than there are, an array longer than the message, an unknown
    // type, and variants nested past the depth limit.
    for (const char* wire : {"0c 10000000 6162", "86 ffffff7f 01000000", "86 00000001", "3f", "0c feffffff"}) {
        std::string w = wire;
        w.erase(std::remove(w.begin(), w.end(), ' '), w.end());
        SCOPED_TRACE(w);
        const std::string bytes = unhex(w);
        Reader r(bytes);
        r.variant();
        EXPECT_FALSE(r.ok());
    }
    std::string deep;
    for (int i = 0; i < 10000; ++i) deep += static_cast<char>(VariantType);
    deep += "\x01\x01";
    Reader r(deep);
    r.variant();
    EXPECT_FALSE(r.ok());
    std::string diag(10000, '\x40');
    Reader d(diag);
    d.skipDiagnosticInfo();
    EXPECT_FALSE(d.ok());
}

TEST(OpcuaBinary, DataValueMaskSkipsTimestamps) {
    // Value, status, source timestamp, source picoseconds, server timestamp, server picoseconds.
    std::string wire = unhex(
        "3f"
        "0601000000"
        "00003480"
        "0100000000000000"
        "0200"
        "0300000000000000"
        "0400");
    Reader r(wire);
    DataValue dv = r.dataValue();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    ASSERT_TRUE(dv.value);
    EXPECT_EQ(dv.value->text(), "1");
    EXPECT_EQ(dv.status, 0x80340000u);
    EXPECT_FALSE(statusGood(dv.status));
    EXPECT_EQ(statusText(0x801F0000), "BadUserAccessDenied (0x801F0000)");
    EXPECT_EQ(statusText(0x80AB1234), "BadInvalidArgument (0x80AB1234)");
}

TEST(OpcuaBinary, EndpointDescriptionDecodes) {
    Writer w;
    w.str("opc.tcp://plc:4840");
    w.str("urn:plc");
    w.str("urn:product");
    w.u8(0x02);
    w.str("PLC");
    w.u32(0);
    w.nullStr();
    w.nullStr();
    w.i32(0);
    w.str("CERT");
    w.u32(3);
    w.str("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    w.i32(2);
    for (auto [id, type, uri] :
         {std::tuple{"anon", 0u, ""}, std::tuple{"user", 1u, "http://opcfoundation.org/UA/SecurityPolicy#Basic256"}}) {
        w.str(id);
        w.u32(type);
        w.nullStr();
        w.nullStr();
        w.str(uri);
    }
    w.str("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    w.u8(7);
    Reader r(w.out);
    EndpointDescription e = decodeEndpoint(r);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(e.endpointUrl, "opc.tcp://plc:4840");
    EXPECT_EQ(e.serverCertificate, "CERT");
    EXPECT_EQ(e.securityMode, MessageSecurityMode::SignAndEncrypt);
    ASSERT_EQ(e.userIdentityTokens.size(), 2u);
    EXPECT_EQ(e.userIdentityTokens[1].tokenType, UserTokenType::UserName);
    EXPECT_EQ(e.userIdentityTokens[1].securityPolicyUri, "http://opcfoundation.org/UA/SecurityPolicy#Basic256");
    EXPECT_EQ(e.securityLevel, 7);
}

TEST(OpcuaCrypto, KeyDerivationAndPasswordSecret) {
    // The P_SHA256 vector published for the TLS 1.2 pseudo-random function (secret, "test label" + seed).
    const std::string secret = unhex("9bbe436ba940f017b17652849a71db35");
    const std::string seed = "test label" + unhex("a0ba9f936cda311827a6f796ffd5198c");
    EXPECT_EQ(hex(pSha(Hash::Sha256, secret, seed, 100)),
              "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa0"
              "22f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
    // Key lengths per policy: signing key, encrypting key and a 16-byte IV.
    struct Lens {
        const char* policy;
        size_t sig, enc;
    };
    for (const auto& l : {Lens{"Basic128Rsa15", 16, 16}, Lens{"Basic256", 24, 32}, Lens{"Basic256Sha256", 32, 32},
                          Lens{"Aes128_Sha256_RsaOaep", 32, 16}, Lens{"Aes256_Sha256_RsaPss", 32, 32}}) {
        SCOPED_TRACE(l.policy);
        const SecurityPolicy* p = policyByName(l.policy);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(policyByUri(std::string("http://opcfoundation.org/UA/SecurityPolicy#") + l.policy), p);
        ChannelKeys k = deriveKeys(*p, "secret-nonce", "seed-nonce");
        EXPECT_EQ(k.signing.size(), l.sig);
        EXPECT_EQ(k.encrypting.size(), l.enc);
        EXPECT_EQ(k.iv.size(), 16u);
        // The three keys are consecutive pieces of one P_SHA output.
        EXPECT_EQ(k.signing + k.encrypting + k.iv,
                  pSha(p->keyDerivation, "secret-nonce", "seed-nonce", l.sig + l.enc + 16));
    }
    EXPECT_EQ(policyByName("basic256sha256"), nullptr);
    EXPECT_EQ(hex(passwordSecret("pw", "NONCE")), "07000000" + hex("pw") + hex("NONCE"));
}

TEST(OpcuaCrypto, AesRoundTripNeedsWholeBlocks) {
    const std::string key(32, 'k'), iv(16, 'i'), data(48, 'd');
    auto enc = aesCbc(true, key, iv, data);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->size(), 48u);
    EXPECT_NE(*enc, data);
    auto dec = aesCbc(false, key, iv, *enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, data);
    EXPECT_FALSE(aesCbc(true, key, iv, std::string(47, 'd')));
}

// The largest reply the client takes (4 MiB) decodes into at most a fixed factor of its size:
// values of one wire byte each (Booleans, empty data values, nested empty variants) would each
// cost a structure of a hundred bytes, so such a reply is refused, while the same size of plain
// text, or a short array, decodes whole.
TEST(OpcuaBinary, DecodedMemoryIsBoundedByTheMessage) {
    constexpr size_t kMessage = 4u << 20;
    auto readAnswer = [&](uint8_t elementType, size_t elementBytes, bool asResults) {
        Writer w;
        if (asResults) {
            const size_t n = (kMessage - 8) / elementBytes;
            w.i32(static_cast<int32_t>(n));
            w.out.append(n * elementBytes, '\0');  // data values with no fields
        } else {
            w.i32(1);
            w.u8(0x01);  // a value only
            w.u8(0x80 | elementType);
            const size_t n = (kMessage - w.out.size() - 8) / elementBytes;
            w.i32(static_cast<int32_t>(n));
            w.out.append(n * elementBytes, '\1');
        }
        w.i32(0);  // no diagnostics
        return w.out;
    };
    struct Case {
        const char* name;
        std::string body;
    };
    const Case hostile[] = {
        {"Boolean array", readAnswer(Boolean, 1, false)},
        {"Byte array", readAnswer(Byte, 1, false)},
        {"Int32 array", readAnswer(Int32, 4, false)},
        {"empty results", readAnswer(0, 1, true)},
        {"null variants in a variant array", readAnswer(VariantType, 1, false)},
    };
    for (const auto& c : hostile) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.body.size(), kMessage);
        EXPECT_GE(c.body.size(), kMessage - 16);
        auto r = decodeReadFields(c.body);
        ASSERT_FALSE(r);
        EXPECT_TRUE(contains(r.error().message, "decoded message exceeds 8 times its size")) << r.error().message;
    }
    // The same size as one text decodes whole.
    Writer text;
    text.i32(1);
    text.u8(0x01);
    text.u8(String);
    text.str(std::string(kMessage - 32, 'x'));
    text.i32(0);
    auto t = decodeReadFields(text.out);
    ASSERT_TRUE(t) << t.error().message;
    ASSERT_EQ(t->size(), 1u);
    EXPECT_EQ((*t)[0].value->items[0].s.size(), kMessage - 32);
    // A short array costs more than its bytes, within the floor.
    Writer counters;
    counters.i32(1);
    counters.u8(0x01);
    counters.u8(0x80 | Int32);
    counters.i32(2000);
    for (int k = 0; k < 2000; ++k) counters.i32(k);
    counters.i32(0);
    auto a = decodeReadFields(counters.out);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ((*a)[0].value->items.size(), 2000u);
}

// CreateSession's endpoint list against GetEndpoints': what an edit of the unsecured list
// changes is caught; what a server may leave out of the second list, or the addresses it lists
// only in the first, is not.
TEST(OpcuaBinary, EndpointListsCompareAsServersGiveThem) {
    const std::string none = "http://opcfoundation.org/UA/SecurityPolicy#None";
    const std::string b256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
    auto ep = [&](std::string url, MessageSecurityMode mode, std::string policy, uint8_t level) {
        EndpointDescription e;
        e.endpointUrl = std::move(url);
        e.applicationUri = "urn:plc";
        e.serverCertificate = "CERT";
        e.securityMode = mode;
        e.securityPolicyUri = std::move(policy);
        e.transportProfileUri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
        e.securityLevel = level;
        e.userIdentityTokens = {{"anonymous", UserTokenType::Anonymous, "", "", ""},
                                {"username_basic256Sha256", UserTokenType::UserName, b256, "", ""}};
        return e;
    };
    const std::vector<EndpointDescription> listed = {ep("opc.tcp://plc:4840", MessageSecurityMode::None, none, 1),
                                                     ep("opc.tcp://plc:4840", MessageSecurityMode::Sign, b256, 6)};
    auto edited = [&](auto change) {
        auto copy = listed;
        change(copy);
        return copy;
    };
    struct Case {
        const char* name;
        std::vector<EndpointDescription> discovered, session;
        bool same;
    };
    const std::vector<Case> cases = {
        {"identical", listed, listed, true},
        {"certificates and application left out of the second", listed, edited([](auto& l) {
             for (auto& e : l) e.serverCertificate.clear(), e.applicationUri.clear();
         }),
         true},
        {"password policy edited to None",
         edited([&](auto& l) { l[0].userIdentityTokens[1].securityPolicyUri = none; }), listed, false},
        {"token policy dropped", edited([](auto& l) { l[0].userIdentityTokens.pop_back(); }), listed, false},
        {"policy id changed", edited([](auto& l) { l[1].userIdentityTokens[0].policyId = "anon"; }), listed, false},
        {"endpoint dropped", edited([](auto& l) { l.pop_back(); }), listed, false},
        {"order changed", edited([](auto& l) { std::swap(l[0], l[1]); }), listed, false},
        {"security level changed", edited([](auto& l) { l[1].securityLevel = 0; }), listed, false},
        {"mode changed", edited([](auto& l) { l[1].securityMode = MessageSecurityMode::SignAndEncrypt; }), listed,
         false},
        {"every address in the first list, the session's in the second", edited([&](auto& l) {
             for (auto e : listed) l.push_back((e.endpointUrl = "opc.tcp://plc.lan:4840", e));
         }),
         listed, true},
        {"an edited endpoint at the session's address beside the others", edited([&](auto& l) {
             l.push_back(ep("opc.tcp://plc.lan:4840", MessageSecurityMode::None, none, 1));
             l[0].userIdentityTokens[1].securityPolicyUri = none;
         }),
         listed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sameEndpoints(c.discovered, c.session), c.same);
    }
}


// Replies of a real asyncua server (tests/peers/recorded/asyncua-2.0.1-13, whose README says how it
// was set up): each file is one message chunk as the server sent it, in hex.
const char* const kAsyncua = "asyncua-2.0.1-13";
const std::string kPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#";

std::string asyncuaChunk(const std::string& name) {
    std::string text = peers::recordedFile(kAsyncua, name + ".hex");
    std::erase_if(text, [](char c) { return c == '\n' || c == ' '; });
    return unhex(text);
}

// The service message of a MSG chunk: after the message, channel, token and sequence headers, and
// before the signature of a signing channel.
std::string_view serviceMessage(const std::string& chunk, size_t signature = 0) {
    return std::string_view(chunk).substr(24, chunk.size() - 24 - signature);
}

std::vector<EndpointDescription> asyncuaEndpoints(const std::string& name) {
    const std::string chunk = asyncuaChunk(name);
    auto fields = serviceResponseFields(serviceMessage(chunk), kGetEndpointsResponse);
    if (!fields) return {};
    auto eps = decodeGetEndpointsFields(*fields);
    return eps ? *eps : std::vector<EndpointDescription>{};
}

// asyncua lists one endpoint per policy and mode with three token policies each, and names every
// token's policy itself: a user name goes encrypted by the channel's policy on Sign, in clear
// inside the channel on SignAndEncrypt (policy None), and on the None endpoint by the first
// SignAndEncrypt policy of the server's list.
TEST(OpcuaRecordedAsyncua, EndpointsAndTokenPolicies) {
    const auto all = asyncuaEndpoints("get-endpoints-all-policies");
    ASSERT_EQ(all.size(), 11u);
    using M = MessageSecurityMode;
    struct Case {
        const char* policy;
        MessageSecurityMode mode;
        const char* userNamePolicy;
        bool encrypted;
    };
    const Case cases[] = {
        {"None", M::None, "Basic128Rsa15", true},
        {"Basic128Rsa15", M::Sign, "Basic128Rsa15", true},
        {"Basic128Rsa15", M::SignAndEncrypt, "None", false},
        {"Basic256", M::Sign, "Basic256", true},
        {"Basic256", M::SignAndEncrypt, "None", false},
        {"Basic256Sha256", M::Sign, "Basic256Sha256", true},
        {"Basic256Sha256", M::SignAndEncrypt, "None", false},
        {"Aes128_Sha256_RsaOaep", M::Sign, "Aes128_Sha256_RsaOaep", true},
        {"Aes128_Sha256_RsaOaep", M::SignAndEncrypt, "None", false},
        {"Aes256_Sha256_RsaPss", M::Sign, "Aes256_Sha256_RsaPss", true},
        {"Aes256_Sha256_RsaPss", M::SignAndEncrypt, "None", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " " + std::to_string(static_cast<int>(c.mode)));
        auto e = std::find_if(all.begin(), all.end(), [&](const EndpointDescription& d) {
            return d.securityPolicyUri == kPolicyUri + c.policy && d.securityMode == c.mode;
        });
        ASSERT_NE(e, all.end());
        // Its own URL with the host and port that the request named (the relay's, see the README).
        EXPECT_EQ(e->endpointUrl, "opc.tcp://127.0.0.1:5840/freeopcua/server/");
        EXPECT_TRUE(checkApplicationUri(e->serverCertificate, e->applicationUri));
        ASSERT_EQ(e->userIdentityTokens.size(), 3u);
        const UserTokenPolicy* user = userTokenFor(*e, UserTokenType::UserName);
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(user->policyId, "username");
        EXPECT_EQ(user->securityPolicyUri, kPolicyUri + c.userNamePolicy);
        EXPECT_EQ(encryptsToken(*user, e->securityPolicyUri), c.encrypted);
        const UserTokenPolicy* anonymous = userTokenFor(*e, UserTokenType::Anonymous);
        ASSERT_NE(anonymous, nullptr);
        EXPECT_EQ(anonymous->policyId, "anonymous");
    }
    // asyncua's own default list: no Basic128Rsa15 or Basic256, and the None endpoint's user name
    // is encrypted by Basic256Sha256.
    const auto defaults = asyncuaEndpoints("get-endpoints-default-policies");
    ASSERT_EQ(defaults.size(), 7u);
    for (const auto& e : defaults) {
        EXPECT_NE(e.securityPolicyUri, kPolicyUri + "Basic128Rsa15");
        EXPECT_NE(e.securityPolicyUri, kPolicyUri + "Basic256");
    }
    ASSERT_EQ(defaults[0].securityMode, M::None);
    const UserTokenPolicy* user = userTokenFor(defaults[0], UserTokenType::UserName);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->securityPolicyUri, kPolicyUri + "Basic256Sha256");
}

// A None channel and an anonymous session with asyncua, and its refusals.
TEST(OpcuaRecordedAsyncua, ChannelSessionReadAndRefusals) {
    const std::string ack = asyncuaChunk("ack");
    auto limits = decodeAcknowledge(std::string_view(ack).substr(8));
    ASSERT_TRUE(limits) << limits.error().message;
    EXPECT_EQ(limits->receiveBufferSize, 65535u);  // not a multiple of the AES block
    EXPECT_EQ(limits->sendBufferSize, 65535u);

    const std::string opn = asyncuaChunk("open-secure-channel-none");
    auto asym = decodeAsymmetricHeader(std::string_view(opn).substr(8));
    ASSERT_TRUE(asym) << asym.error().message;
    EXPECT_EQ(asym->policyUri, kPolicyUri + "None");
    const std::string_view payload = std::string_view(opn).substr(8 + asym->size);
    ASSERT_TRUE(decodeSequenceHeader(payload));
    auto opnFields = serviceResponseFields(payload.substr(8), kOpenSecureChannelResponse);
    ASSERT_TRUE(opnFields) << opnFields.error().message;
    auto opened = decodeOpenSecureChannelFields(*opnFields);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_NE(opened->channelId, 0u);
    EXPECT_EQ(opened->serverNonce, "");

    // CreateSession lists the same endpoints as GetEndpoints did (the client closes the session
    // when they differ), with the certificate of its endpoints.
    const std::string cs = asyncuaChunk("create-session-none");
    auto csFields = serviceResponseFields(serviceMessage(cs), kCreateSessionResponse);
    ASSERT_TRUE(csFields) << csFields.error().message;
    auto session = decodeCreateSessionFields(*csFields);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->serverNonce.size(), 32u);
    const auto listed = asyncuaEndpoints("get-endpoints-all-policies");
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(session->serverCertificate, listed[0].serverCertificate);
    EXPECT_TRUE(sameEndpoints(listed, session->endpoints));

    for (const auto& [name, type] : {std::pair{"activate-session-anonymous", kActivateSessionResponse},
                                     std::pair{"close-session", kCloseSessionResponse}}) {
        const std::string chunk = asyncuaChunk(name);
        EXPECT_TRUE(serviceResponseFields(serviceMessage(chunk), type)) << name;
    }

    // asyncua sends both timestamps although the read asks for none.
    const std::string read = asyncuaChunk("read-state-progress-alarm");
    auto readFields = serviceResponseFields(serviceMessage(read), kReadResponse);
    ASSERT_TRUE(readFields) << readFields.error().message;
    auto values = decodeReadFields(*readFields);
    ASSERT_TRUE(values) << values.error().message;
    ASSERT_EQ(values->size(), 3u);
    const char* texts[] = {"1", "0.5", "Spindle overload"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(statusGood((*values)[i].status));
        ASSERT_TRUE((*values)[i].value);
        EXPECT_EQ((*values)[i].value->text(), texts[i]);
    }
    const std::string unknown = asyncuaChunk("read-unknown-state");
    auto unknownFields = serviceResponseFields(serviceMessage(unknown), kReadResponse);
    ASSERT_TRUE(unknownFields) << unknownFields.error().message;
    auto unknownValues = decodeReadFields(*unknownFields);
    ASSERT_TRUE(unknownValues) << unknownValues.error().message;
    ASSERT_EQ(unknownValues->size(), 2u);
    // BadNodeIdUnknown with a Null variant (node-opcua leaves the value out).
    EXPECT_EQ((*unknownValues)[0].status, 0x80340000u);
    ASSERT_TRUE((*unknownValues)[0].value);
    EXPECT_TRUE((*unknownValues)[0].value->empty());
    ASSERT_TRUE((*unknownValues)[1].value);
    EXPECT_EQ((*unknownValues)[1].value->text(), "0.5");

    // Refusals come as service faults: a wrong password at ActivateSession, and a client
    // certificate that the server does not trust at CreateSession (over a Basic256Sha256 Sign
    // channel, whose chunks end in a 32-byte signature).
    struct Refusal {
        const char* name;
        uint32_t type;
        size_t signature;
        const char* text;
    };
    const Refusal refusals[] = {
        {"activate-session-wrong-password", kActivateSessionResponse, 0, "BadUserAccessDenied (0x801F0000)"},
        {"create-session-untrusted-sign", kCreateSessionResponse, 32, "BadCertificateUntrusted (0x801A0000)"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const std::string chunk = asyncuaChunk(r.name);
        auto fields = serviceResponseFields(serviceMessage(chunk, r.signature), r.type);
        ASSERT_FALSE(fields);
        EXPECT_NE(fields.error().message.find(r.text), std::string::npos) << fields.error().message;
    }
}

}  // namespace
}  // namespace kelvora::opcua
