#include "tests/peers/test_ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kelvora::peers {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void die(const char* what) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    std::fprintf(stderr, "test CA: %s: %s\n", what, buf);
    std::abort();
}

Key newKey() {
    Key k(EVP_EC_gen("P-256"));
    if (!k) die("EC key");
    return k;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) die("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey) {
    Cert c(X509_new());
    if (!c) die("X509_new");
    X509_set_version(c.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kelvora test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    if (!issuer) {
        addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExt(c.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
        addExt(c.get(), signer, NID_subject_alt_name,
               "IP:127.0.0.1,DNS:localhost,DNS:svc.localhost,DNS:*.svc.localhost");
        addExt(c.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (X509_sign(c.get(), issuerKey, EVP_sha256()) == 0) die("sign");
    return c;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) die("open pem");
    bool ok =
        cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (std::fclose(f) != 0 || !ok) die("write pem");
}

struct Holder {
    TestCA ca;
    ~Holder() {
        std::error_code ec;
        if (!ca.dir.empty()) std::filesystem::remove_all(ca.dir, ec);
    }
};

}  // namespace

const TestCA& testCA() {
    static Holder holder;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-ca-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) die("mkdtemp");
        TestCA& ca = holder.ca;
        ca.dir = tmpl;
        ca.caFile = tmpl + "/ca.pem";
        ca.certFile = tmpl + "/server.pem";
        ca.keyFile = tmpl + "/server.key";
        Key caKey = newKey();
        Cert caCert = newCert(caKey.get(), "Kelvora test CA", nullptr, caKey.get());
        Key srvKey = newKey();
        Cert srvCert = newCert(srvKey.get(), "localhost", caCert.get(), caKey.get());
        writePem(ca.caFile, caCert.get(), nullptr);
        writePem(ca.certFile, srvCert.get(), nullptr);
        writePem(ca.keyFile, nullptr, srvKey.get());
    });
    return holder.ca;
}

}  // namespace kelvora::peers
