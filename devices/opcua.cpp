/*
 * Builds the connection settings for one OPC UA read and performs it, turning the mapped state,
 * progress and alarm nodes into a MachineState. A self-signed client certificate and its RSA key
 * are created once and kept as client.der and client.key in the configuration's opcua folder,
 * under a process-wide lock. opcuaOptions discovers the server's endpoints over an unsecured
 * channel, picks one that matches the configured policy and mode, fills in the login identity and
 * decides whether the server certificate is checked against a SHA-256 pin file kept for that
 * machine. readOPCUA then connects with those options, writes the pin only after the session has
 * opened, and reads every configured node in one request.
 */
#include "devices/opcua.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/strings.h"
#include "devices/http.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kelvora {
namespace {

using namespace opcua;

// Returned whenever the address yields no mapping or no state NodeId; the text shows the form that
// is expected.
const char* const kMappingMissing = "OPC UA eşlemesi eksik: opc.tcp://host:4840?state=<NodeId> biçiminde gir";
// The configured policy name is appended to this prefix, and the result must equal an endpoint's
// securityPolicyUri exactly.
const char* const kPolicyPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";
// Byte cap on the alarm text, not counting the "alarm: " prefix added in front of it.
constexpr size_t kMessageMax = 160;

// A function-local static exists from its first use onward; it serializes the reading and creation
// of the client certificate pair, so two reads running at once cannot write two different pairs.
std::mutex& certMu() {
    static std::mutex mu;
    return mu;
}

// Guards envConfigDir, which setOPCUAConfigDir writes and opcuaEnv reads; an empty value means the
// default folder is used.
std::mutex envMu;
std::string envConfigDir;

std::string opcuaFolder(const std::string& configDir) { return joinPath(configDir, "opcua"); }

// Passing one byte less than the zeroed buffer leaves a terminating zero even when gethostname
// truncates without one; on failure the empty name leaves the certificate without a DNS entry.
std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

// Lets a unique_ptr free an OpenSSL object with that object's own free function.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Turns a configuration text such as "critical,CA:FALSE" into an extension. The certificate serves
// as both issuer and subject, since it signs itself; X509_add_ext stores a copy, so the local
// extension is freed on both paths.
Status addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return fail(opensslError("certificate extension"));
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) return fail(opensslError("certificate extension"));
    return {};
}

// Holds the application URI as a URI name and, when the host name is known, the host as a DNS
// name. X509_add1_ext_i2d encodes its own copy, so the stack is freed whether or not the call
// succeeded.
Status addSubjectAltNames(X509* cert, const std::string& host) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    auto add = [&](int type, const std::string& value) {
        GENERAL_NAME* g = GENERAL_NAME_new();
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
        GENERAL_NAME_set0_value(g, type, s);
        sk_GENERAL_NAME_push(names, g);
    };
    add(GEN_URI, kOPCUAApplicationUri);
    if (!host.empty()) add(GEN_DNS, host);
    const int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
    if (ok != 1) return fail(opensslError("subject alternative names"));
    return {};
}

// The first PEM block's content read as a PKCS #1 RSA private key.
Result<PKey> pkcs1KeyFromPem(std::string_view pem) {
    // Only the first PEM block is read, whatever its label says, and its DER bytes are decoded as
    // an RSA key. The OpenSSL error queue is cleared on failure so that stale entries do not show
    // up in a later opensslError text.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        ERR_clear_error();
        return fail("key file holds no PEM block");
    }
    const unsigned char* p = data;
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!key) {
        ERR_clear_error();
        return fail("key file holds no PKCS #1 RSA key");
    }
    return PKey(key);
}

// The traditional format writes an RSA key as PKCS #1, the same form pkcs1KeyFromPem reads back.
// The memory BIO's bytes are copied out before the BIO is freed.
Result<std::string> pkcs1Pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(opensslError("key PEM"));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// True when the certificate parses and carries the public half of key.
bool certMatchesKey(const std::string& der, EVP_PKEY* key) {
    // The error queue is cleared on both outcomes, because a key that does not match leaves
    // entries there.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    bool ok = cert && X509_check_private_key(cert.get(), key) == 1;
    ERR_clear_error();
    return ok;
}

// One pin file per pinKey. The first 16 hex digits of the key's SHA-256 make any machine id or
// address usable as a file name, for example "server-" plus 16 hex digits plus ".sha256".
std::string pinPath(const std::string& configDir, const std::string& pinKey) {
    return joinPath(opcuaFolder(configDir), "server-" + hexEncode(sha256(pinKey)).substr(0, 16) + ".sha256");
}

// The pin file as the texts name it: its name alone (it lies in the OPC UA folder of the
// configuration), so that the way to accept a new certificate fits a reading's 160 bytes.
std::string pinName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Compares a server certificate with the pinned one; an unpinned certificate passes (it is
// pinned once the connection has succeeded).
Status checkPin(const std::string& path, const std::string& der) {
    // A missing pin file passes. A pin that cannot be read, or whose digest differs, fails;
    // trimSpace drops the newline that writePin adds.
    if (!fileExists(path)) return {};
    auto pinned = readFile(path, 4096);
    const std::string got = hexEncode(sha256(der));
    if (pinned && trimSpace(*pinned) == got) return {};
    // What to do first; the new digest's start after it, to compare with the server's own.
    return fail(strf("sunucu sertifikası değişti; kabul etmek için %s dosyasını sil (SHA-256 %s…)", pinName(path),
                     got.substr(0, 24)));
}

// An existing pin is never overwritten, so a new server certificate is accepted only after the
// user deletes the file. The folder is created with mode 0700, and the file is written atomically
// with mode 0600.
Status writePin(const std::string& path, const std::string& der) {
    if (fileExists(path)) return {};
    if (auto s = makeDirs(path.substr(0, path.rfind('/')), 0700); !s) return s;
    return writeFileAtomic(path, hexEncode(sha256(der)) + "\n", 0600);
}

// A plain password is logged once per machine and process, not on every poll.
void logPlainPasswordOnce(const std::string& pinKey, const std::string& address) {
    // The set grows by one entry for each distinct pinKey. The lock is released before logging,
    // and a failed insert means the key was already logged.
    static std::mutex mu;
    static std::set<std::string> seen;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!seen.insert(pinKey).second) return;
    }
    logf("OPC UA %s: sunucu şifreli kullanıcı girişi sunmuyor, parola açık gönderiliyor", address);
}

}  // namespace

const UserTokenPolicy* opcuaUserToken(const EndpointDescription& e, UserTokenType kind) {
    return userTokenFor(e, kind);
}

// Without a set directory, the default is KelvoraAgent under the user's configuration home, or
// under "." when that home is unknown. The value is copied while the lock is held.
OPCUAEnv opcuaEnv() {
    OPCUAEnv env;
    std::lock_guard<std::mutex> lock(envMu);
    if (!envConfigDir.empty()) {
        env.configDir = envConfigDir;
    } else {
        const std::string base = userConfigHome();
        env.configDir = joinPath(base.empty() ? "." : base, "KelvoraAgent");
    }
    return env;
}

void setOPCUAConfigDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(envMu);
    envConfigDir = dir;
}

Result<OPCUACert> newOPCUACert() {
    // PKey takes over the new key at once, so every early return below frees it.
    EVP_PKEY* raw = EVP_RSA_gen(2048);
    if (!raw) return fail(opensslError("RSA key"));
    PKey key(raw);
    X509Ptr cert(X509_new());
    if (!cert) return fail(opensslError("certificate"));
    // The value 2 means an X.509 v3 certificate, which the extensions added below require.
    X509_set_version(cert.get(), 2);

    unsigned char serialBytes[8];
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return fail(opensslError("serial number"));
    // Clearing the top bits keeps the DER integer positive while it still fits in 8 bytes.
    serialBytes[0] &= 0x3F;  // 0 .. 2^62 - 1
    BIGNUM* bn = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
        BN_free(bn);
        return fail(opensslError("serial number"));
    }
    BN_free(bn);

    // The issuer name is the subject name, as the certificate is signed with its own key.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Kelvora Desktop Agent"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Dunmaris"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);

    // notBefore lies an hour in the past, so a server whose clock runs a little behind still sees
    // the certificate as valid.
    const std::time_t now = std::time(nullptr);
    std::tm until{};
    gmtime_r(&now, &until);
    until.tm_year += 10;  // ten calendar years; 29 February becomes 1 March
    const std::time_t notAfter = timegm(&until);
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter))
        return fail(opensslError("validity"));
    // The public key must be in place before the subject key identifier "hash" extension is added,
    // because that value is a hash of this key.
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(opensslError("certificate key"));

    // Non-repudiation too: OPC UA asks it of an application instance certificate, and servers that
    // check key usage (asyncua's certificate validator) refuse a certificate without it.
    if (auto s = addExtension(cert.get(), NID_key_usage,
                              "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign");
        !s)
        return fail(s.error());
    if (auto s = addExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth"); !s) return fail(s.error());
    if (auto s = addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"); !s) return fail(s.error());
    if (auto s = addExtension(cert.get(), NID_subject_key_identifier, "hash"); !s) return fail(s.error());
    if (auto s = addSubjectAltNames(cert.get(), hostName()); !s) return fail(s.error());
    // Signing comes after every extension, because the signature covers them.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(opensslError("certificate signature"));

    // With a null output pointer, i2d_X509 allocates the buffer itself; the bytes are copied and
    // then freed.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) return fail(opensslError("certificate encoding"));
    OPCUACert out;
    out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    out.key = std::move(key);
    return out;
}

// The stored pair is reused only when both files read within 1 MiB, the key parses and the key
// matches the certificate. Otherwise a new pair is made and written, certificate first, all while
// certMu is held.
Result<OPCUACert> opcuaClientCert(const std::string& configDir) {
    std::lock_guard<std::mutex> lock(certMu());
    const std::string folder = opcuaFolder(configDir);
    const std::string certPath = joinPath(folder, "client.der");
    const std::string keyPath = joinPath(folder, "client.key");
    auto der = readFile(certPath, 1 << 20);
    auto pem = readFile(keyPath, 1 << 20);
    if (der && pem) {
        // A pair whose halves do not belong together (a crash between the two writes) is replaced,
        // or every later secured read would fail.
        if (auto key = pkcs1KeyFromPem(*pem); key && certMatchesKey(*der, key->get()))
            return OPCUACert{*der, std::move(*key)};
    }
    auto fresh = newOPCUACert();
    if (!fresh) return fail(fresh.error());
    auto keyPem = pkcs1Pem(fresh->key.get());
    if (!keyPem) return fail(keyPem.error());
    if (auto s = makeDirs(folder, 0700); !s) return fail(s.error());
    if (auto s = writeFileAtomic(certPath, fresh->der, 0600); !s) return fail(s.error());
    if (auto s = writeFileAtomic(keyPath, *keyPem, 0600); !s) return fail(s.error());
    return fresh;
}

// Security mode and policy come from the mapping, and the credentials from apiKey. The port falls
// back to the one in the address.
Result<OPCUAOptions> opcuaOptions(Deadline deadline, const std::string& endpointUrl, const std::string& apiKey,
                                  const industrialMap& m, const OPCUAEnv& env, const std::string& pinKey) {
    const auto [modeName, policyName] = m.opcuaSecurity();
    const auto creds = splitCredentials(apiKey);
    auto hp = splitHostPort(m.address);
    if (!hp) return fail("OPC UA adresi geçersiz: " + m.address);

    OPCUAOptions o;
    ClientConfig& c = o.client;
    c.host = hp->first;
    c.port = hp->second;
    c.endpointUrl = endpointUrl;
    c.dialTimeout = env.dialTimeout;
    c.requestTimeout = env.requestTimeout;
    c.deadline = deadline;
    c.applicationUri = kOPCUAApplicationUri;
    // With no channel security and no credentials, discovery is skipped and the session is
    // anonymous with the defaults.
    if (modeName == "None" && !creds) return o;

    MessageSecurityMode mode = MessageSecurityMode::None;
    // Any mode name other than None or Sign is treated as SignAndEncrypt.
    if (modeName != "None") {
        mode = modeName == "Sign" ? MessageSecurityMode::Sign : MessageSecurityMode::SignAndEncrypt;
        // c.clientKey borrows the key owned by o.clientKey, so it stays valid only as long as
        // these options live.
        auto cert = opcuaClientCert(env.configDir);
        if (!cert) return fail(errorf("OPC UA istemci sertifikası: %w", cert.error()));
        c.clientCertificate = cert->der;
        o.clientKey = std::move(cert->key);
        c.clientKey = o.clientKey.get();
    }

    std::vector<EndpointDescription> endpoints;
    {
        // GetEndpoints runs on a copy of the settings with no policy and mode None; the client is
        // closed before its result is checked.
        ClientConfig discovery = c;
        discovery.policy = nullptr;
        discovery.mode = MessageSecurityMode::None;
        Client client(discovery);
        auto eps = client.openChannel().and_then([&] { return client.getEndpoints(); });
        client.close();
        if (!eps) return fail(errorf("OPC UA uç noktaları: %w", eps.error()));
        endpoints = std::move(*eps);
    }

    // Only endpoints with exactly the wanted policy URI and mode count. Among them, one that
    // offers the login kind beats one that does not, and the higher securityLevel wins after that;
    // on a tie the earlier endpoint stays. With credentials, endpoint A at level 2 without a
    // UserName token loses to endpoint B at level 1 that offers one.
    const std::string wantUri = kPolicyPrefix + policyName;
    const UserTokenType kind = creds ? UserTokenType::UserName : UserTokenType::Anonymous;
    const EndpointDescription* chosen = nullptr;
    for (const auto& e : endpoints) {
        if (e.securityPolicyUri != wantUri || e.securityMode != mode) continue;
        // Among equals, one that offers this kind of login, then the highest security level.
        auto offers = [&](const EndpointDescription& d) {
            for (const auto& t : d.userIdentityTokens)
                if (t.tokenType == kind) return true;
            return false;
        };
        if (!chosen || (offers(e) && !offers(*chosen)) ||
            (offers(e) == offers(*chosen) && e.securityLevel > chosen->securityLevel))
            chosen = &e;
    }
    if (!chosen) return fail(strf("sunucu %s/%s güvenliğini sunmuyor", policyName, modeName));

    // The server certificate is taken from the endpoint that was chosen, and the full endpoint
    // list goes along with the client settings.
    c.policy = policyByUri(chosen->securityPolicyUri);
    c.mode = mode;
    c.serverCertificate = chosen->serverCertificate;
    c.discoveredEndpoints = endpoints;

    Identity& id = o.identity;
    id.type = kind;
    if (creds) {
        id.userName = creds->first;
        id.password = creds->second;
    }
    // When the chosen endpoint offers no token of this kind, the identity keeps its default
    // policy.
    const UserTokenPolicy* token = opcuaUserToken(*chosen, kind);
    if (token) id.policy = *token;
    // A user name whose token policy does not encrypt under the channel's policy would go out
    // readable.
    const bool plainPassword =
        token && kind == UserTokenType::UserName && !encryptsToken(*token, chosen->securityPolicyUri);

    // The server's certificate is pinned where it is used: by a secured channel or an encrypted
    // password. Once pinned, an endpoint without it, or a password in clear, is the downgrade that
    // an edited endpoint list would bring, and is refused.
    const std::string pin = pinPath(env.configDir, pinKey);
    // Pinning applies to a secured channel or an encrypted password. A missing server certificate
    // is refused only when a pin exists, and an unpinned certificate passes the check and is
    // pinned after the session opens. An anonymous session over mode None is never checked.
    if (mode != MessageSecurityMode::None || (token && kind == UserTokenType::UserName && !plainPassword)) {
        if (c.serverCertificate.empty() && fileExists(pin))
            return fail(strf(
                "sunucu sertifikası değişti (sertifika sunulmadı); yeni sertifikayı kabul etmek için %s dosyasını sil",
                pinName(pin)));
        o.pinFile = pin;
        c.checkServerCertificate = [path = o.pinFile](const std::string& der) { return checkPin(path, der); };
    } else if (plainPassword && fileExists(pin)) {
        return fail(
            strf("sunucu parolanın açık gönderilmesini istiyor, oysa sertifikası kayıtlı; kabul etmek için "
                 "%s dosyasını sil",
                 pinName(pin)));
    }
    // Inside a SignAndEncrypt channel the password is encrypted with everything else; servers
    // offer the token policy None there for that reason. Over a channel that only signs, the
    // session refuses to send it at all (ActivateSession fails): only a None channel sends it in clear.
    if (plainPassword && mode == MessageSecurityMode::None) logPlainPasswordOnce(pinKey, m.address);
    return o;
}

// Reads with the process environment: the configured or default directory and the default
// timeouts.
Result<MachineState> readOPCUA(const MachineSetting& s) { return readOPCUA(s, opcuaEnv()); }

Result<MachineState> readOPCUA(const MachineSetting& s, const OPCUAEnv& env) {
    // When the address carries no port, 4840 is used.
    auto m = parseIndustrialURL(s.baseUrl, 4840);
    if (!m || m->statePoint.empty()) return fail(kMappingMissing);
    const std::string endpointUrl = "opc.tcp://" + m->address;
    // One deadline covers discovery, the connection and the read together.
    const Deadline deadline = deadlineIn(env.readLimit);

    // Pins are kept per machine id, or per address when the machine has no id.
    auto opts = opcuaOptions(deadline, endpointUrl, s.apiKey, *m, env, s.machineId.empty() ? m->address : s.machineId);
    if (!opts) return fail(opts.error());
    Client client(opts->client);
    auto connected = client.openChannel().and_then([&] { return client.openSession(opts->identity); });
    if (!connected) return fail(errorf("OPC UA bağlantısı: %w", connected.error()));
    // The pin is written only after both the channel and the session have opened, so a failed
    // first contact pins nothing. A failed write is only logged, and the read goes on.
    if (!opts->pinFile.empty()) {
        if (auto p = writePin(opts->pinFile, opts->client.serverCertificate); !p)
            logf("OPC UA %s: sunucu sertifikası kaydedilemedi: %v", m->address, p.error());
    }

    // Values come back in the order state, progress, alarm, with empty points skipped. With no
    // progress point and an alarm point set, the values are state and alarm, and the alarm is read
    // at index 1 through next.
    std::vector<NodeId> nodes;
    for (const std::string* text : {&m->statePoint, &m->progressPoint, &m->alarmPoint}) {
        if (text->empty()) continue;
        auto id = parseNodeId(*text);
        if (!id) return fail(errorf("geçersiz NodeId %q: %w", *text, id.error()));
        nodes.push_back(*id);
    }
    // The client is closed before the result is checked, so it is closed on both outcomes.
    auto values = client.readValues(nodes);
    client.close();
    if (!values) return fail(errorf("OPC UA okuma: %w", values.error()));

    const DataValue& state = (*values)[0];
    // Without a good, non-empty state value there is no reading at all.
    if (!statusGood(state.status) || !state.value || state.value->empty()) return fail("OPC UA durum düğümü okunamadı");
    MachineState out;
    out.OK = true;
    out.State = m->classify(state.value->text());
    size_t next = 1;
    if (!m->progressPoint.empty()) {
        const DataValue& p = (*values)[next++];
        // Progress counts only when the machine is not idle and the number is finite. It is
        // divided by the mapping's progressDivisor, so 4250 with a divisor of 100 gives 42.5
        // before round1.
        if (statusGood(p.status) && p.value && !p.value->empty() && out.State != "idle") {
            auto v = parseDouble(p.value->text());
            if (v && std::isfinite(*v)) out.Progress = round1(*v / m->progressDivisor);
        }
    }
    if (!m->alarmPoint.empty()) {
        const DataValue& a = (*values)[next];
        if (statusGood(a.status) && a.value && !a.value->empty()) {
            const std::string text = a.value->text();
            const std::string lower = asciiLower(text);
            // Any alarm text other than empty, "0" or "false" (in any case) counts as an alarm,
            // and it overrides the state and the message. "FALSE" raises none; "12" gives the
            // state error.
            if (!lower.empty() && lower != "0" && lower != "false") {
                out.State = "error";
                // Cut where a character ends: a split one would reach the service as U+FFFD.
                out.Message = "alarm: " + truncateUtf8(text, kMessageMax);
            }
        }
    }
    return out;
}

}  // namespace kelvora
