/*
 * Builds the cryptography of the OPC UA security policies on OpenSSL: a fixed table of six
 * policies, SHA and HMAC, the P_SHA key derivation, unpadded AES-CBC, and RSA signing,
 * verification and block-wise encryption. deriveKeys runs pSha, which chains hmac; the RSA
 * functions share setPadding and setSignature to set up OpenSSL contexts for each policy's
 * algorithms. Failures come back as Result or Status with text from opensslError, which also
 * clears OpenSSL's error queue; only randomBytes aborts instead. The one piece of shared state is
 * the policy table, built once and handed out by pointer for the program's lifetime.
 */
#include "devices/opcua/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <vector>

namespace kelvora::opcua {
namespace {

const char* const kSha1Sig = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
const char* const kSha256Sig = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
const char* const kPssSig = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
const char* const kPkcs1Enc = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
const char* const kOaepEnc = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
const char* const kOaep256Enc = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// A function-local static, so the table is built on first use and its entries never move; the
// pointers from policyByName and policyByUri stay valid for the program's lifetime. Field order
// follows SecurityPolicy. Entry 0 must stay None, because nonePolicy returns it by index.
const std::array<SecurityPolicy, 6>& policies() {
    static const std::array<SecurityPolicy, 6> table = {{
        {"None", "http://opcfoundation.org/UA/SecurityPolicy#None", Hash::Sha1, 0, 0, AsymSignature::None,
         AsymEncryption::None, Hash::Sha1, 0, "", "", 0},
        {"Basic128Rsa15", "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", Hash::Sha1, 16, 16,
         AsymSignature::RsaPkcs1Sha1, AsymEncryption::RsaPkcs1, Hash::Sha1, 16, kSha1Sig, kPkcs1Enc, 1024},
        {"Basic256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256", Hash::Sha1, 24, 32,
         AsymSignature::RsaPkcs1Sha1, AsymEncryption::RsaOaepSha1, Hash::Sha1, 32, kSha1Sig, kOaepEnc, 1024},
        {"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", Hash::Sha256, 32, 32,
         AsymSignature::RsaPkcs1Sha256, AsymEncryption::RsaOaepSha1, Hash::Sha256, 32, kSha256Sig, kOaepEnc, 2048},
        {"Aes128_Sha256_RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", Hash::Sha256, 32,
         16, AsymSignature::RsaPkcs1Sha256, AsymEncryption::RsaOaepSha1, Hash::Sha256, 32, kSha256Sig, kOaepEnc, 2048},
        {"Aes256_Sha256_RsaPss", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", Hash::Sha256, 32,
         32, AsymSignature::RsaPssSha256, AsymEncryption::RsaOaepSha256, Hash::Sha256, 32, kPssSig, kOaep256Enc, 2048},
    }};
    return table;
}

// Anything other than Sha1 maps to SHA-256.
const EVP_MD* md(Hash h) { return h == Hash::Sha1 ? EVP_sha1() : EVP_sha256(); }

// One deleter with an overload for each OpenSSL context type held in a unique_ptr here.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// PKCS#1 v1.5 for RsaPkcs1 and OAEP for everything else. OpenSSL's OAEP defaults to SHA-1, so only
// RsaOaepSha256 needs its OAEP and MGF1 hashes set explicitly.
Status setPadding(EVP_PKEY_CTX* ctx, AsymEncryption enc) {
    int pad = enc == AsymEncryption::RsaPkcs1 ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, pad) <= 0) return fail(opensslError("RSA padding"));
    if (enc == AsymEncryption::RsaOaepSha256) {
        if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0)
            return fail(opensslError("RSA OAEP hash"));
    }
    return {};
}

// PSS uses a salt as long as the digest (32 bytes with SHA-256) and MGF1 over SHA-256. Every other
// algorithm gets PKCS#1 v1.5 padding.
Status setSignature(EVP_PKEY_CTX* ctx, AsymSignature alg) {
    if (alg == AsymSignature::RsaPssSha256) {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0)
            return fail(opensslError("RSA PSS"));
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) {
        return fail(opensslError("RSA padding"));
    }
    return {};
}

// Only RsaPkcs1Sha1 hashes with SHA-1; every other value, None included, gets SHA-256.
const EVP_MD* signatureHash(AsymSignature alg) {
    return alg == AsymSignature::RsaPkcs1Sha1 ? EVP_sha1() : EVP_sha256();
}

}  // namespace

std::string opensslError(const char* what) {
    // Takes the oldest queued error and discards the rest, so a later call does not report a stale
    // error. With an empty queue the result is just what.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

const SecurityPolicy* policyByName(std::string_view name) {
    for (const auto& p : policies())
        if (name == p.name) return &p;
    return nullptr;
}

const SecurityPolicy* policyByUri(std::string_view uri) {
    for (const auto& p : policies())
        if (uri == p.uri) return &p;
    return nullptr;
}

const SecurityPolicy& nonePolicy() { return policies()[0]; }

std::string sha1(std::string_view data) {
    unsigned char out[20];
    SHA1(u(data), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string sha256(std::string_view data) {
    unsigned char out[32];
    SHA256(u(data), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    // With n = 0 OpenSSL is not called and the result is an empty string.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        // The random source failing is not recoverable; an all-zero nonce would be worse than stopping.
        std::abort();
    }
    return out;
}

std::string hmac(Hash hash, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md(hash), key.data(), static_cast<int>(key.size()), u(data), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Each round adds one digest, 20 bytes for SHA-1 and 32 for SHA-256, and the last round is cut off
// at length. A length of 0 returns an empty string without computing any HMAC.
std::string pSha(Hash hash, std::string_view secret, std::string_view seed, size_t length) {
    // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output = HMAC(secret, A(i) + seed) for i = 1, 2, ...
    std::string out;
    std::string a(seed);
    while (out.size() < length) {
        // a carries A(i) from one round to the next; the seed is appended again for each output
        // block only.
        a = hmac(hash, secret, a);
        out += hmac(hash, secret, a + std::string(seed));
    }
    out.resize(length);
    return out;
}

// Splits one P_SHA stream into signing key, encrypting key and IV, in that order. For
// Basic256Sha256 that is 32 + 32 + 16 = 80 bytes: three SHA-256 rounds make 96, cut to 80. For
// Basic256 it is 24 + 32 + 16 = 72 bytes: four SHA-1 rounds make 80.
ChannelKeys deriveKeys(const SecurityPolicy& p, std::string_view secret, std::string_view seed) {
    const size_t sig = static_cast<size_t>(p.signingKeyLength), enc = static_cast<size_t>(p.encryptingKeyLength);
    std::string all = pSha(p.keyDerivation, secret, seed, sig + enc + SecurityPolicy::kBlockSize);
    return {all.substr(0, sig), all.substr(sig, enc), all.substr(sig + enc)};
}

Result<std::string> aesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data) {
    if (data.size() % SecurityPolicy::kBlockSize != 0) return fail("AES: data is not a whole number of blocks");
    if (iv.size() != SecurityPolicy::kBlockSize) return fail("AES: bad initialisation vector");
    // The cipher is chosen by key length alone: 16 bytes gives AES-128 and 32 gives AES-256, and
    // any other length is refused.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 32 ? EVP_aes_256_cbc() : nullptr;
    if (!cipher) return fail("AES: bad key length");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, u(key), u(iv), encrypt ? 1 : 0) != 1)
        return fail(opensslError("AES"));
    // Padding is off, so the output is exactly as long as the input. The buffer still reserves one
    // extra block because OpenSSL may write that far, and the resize trims it.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string out(data.size() + SecurityPolicy::kBlockSize, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n1, u(data), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
        return fail(opensslError("AES"));
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<PKey> publicKeyOfCert(std::string_view der) {
    const unsigned char* p = u(der);
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return fail(opensslError("certificate does not parse"));
    // X509_get_pubkey returns its own reference, so the certificate can be freed before the key is
    // used. A non-RSA key is refused here; freeing a null key does nothing.
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return fail("certificate has no RSA key");
    }
    return PKey(key);
}

Result<PKey> privateKeyFromPem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return fail(opensslError("key"));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return fail(opensslError("private key does not parse"));
    return PKey(key);
}

// For an RSA key this is the modulus in bytes, e.g. 256 for 2048 bits. A null key gives 0, which
// makes both rsaEncrypt and rsaDecrypt fail.
int keyBytes(EVP_PKEY* key) { return key ? EVP_PKEY_get_size(key) : 0; }

Status checkKeyLength(const SecurityPolicy& p, EVP_PKEY* key, const char* whose) {
    // A null key counts as 0 bits, so it only passes a policy whose minimum is 0 (None). A
    // 1024-bit key under Basic256Sha256 is refused because that policy needs 2048.
    const int bits = key ? EVP_PKEY_get_bits(key) : 0;
    if (bits < p.minAsymmetricKeyBits)
        return fail(std::string(whose) + " RSA key has " + std::to_string(bits) + " bits; " + p.name + " needs " +
                    std::to_string(p.minAsymmetricKeyBits) + " or more");
    return {};
}

std::vector<std::string> certificateUris(std::string_view der) {
    std::vector<std::string> out;
    const unsigned char* p = u(der);
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A certificate that does not parse yields an empty list rather than an error; its queued
    // OpenSSL error is dropped.
    if (!cert) {
        ERR_clear_error();
        return out;
    }
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // With no subject-alternative-name extension, names is null and the loop is skipped. Only URI
    // entries are kept, in certificate order.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type != GEN_URI) continue;
        const ASN1_IA5STRING* s = g->d.uniformResourceIdentifier;
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
    X509_free(cert);
    ERR_clear_error();
    return out;
}

// Subtracts the padding overhead: 11 bytes for PKCS#1 v1.5, and 2·hash+2 for OAEP (42 with SHA-1,
// 66 with SHA-256). For a 2048-bit key under OAEP SHA-1, 256 − 42 = 214.
int plainBlockSize(AsymEncryption enc, int keyBytes) {
    switch (enc) {
        case AsymEncryption::RsaPkcs1:
            return keyBytes - 11;
        case AsymEncryption::RsaOaepSha1:
            return keyBytes - 42;
        case AsymEncryption::RsaOaepSha256:
            return keyBytes - 66;
        case AsymEncryption::None:
            break;
    }
    return keyBytes;
}

Result<std::string> rsaSign(AsymSignature alg, EVP_PKEY* key, std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to the digest context and is freed with it. setSignature can only run after
    // init, because pctx is created there.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, signatureHash(alg), nullptr, key) != 1)
        return fail(opensslError("RSA sign"));
    if (auto s = setSignature(pctx, alg); !s) return fail(s.error());
    size_t len = 0;
    // The first call passes a null buffer only to learn the signature length; the second call
    // signs.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, u(data), data.size()) != 1) return fail(opensslError("RSA sign"));
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u(data), data.size()) != 1)
        return fail(opensslError("RSA sign"));
    sig.resize(len);
    return sig;
}

Status rsaVerify(AsymSignature alg, EVP_PKEY* key, std::string_view data, std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, signatureHash(alg), nullptr, key) != 1)
        return fail(opensslError("RSA verify"));
    if (auto s = setSignature(pctx, alg); !s) return fail(s.error());
    int r = EVP_DigestVerify(ctx.get(), u(signature), signature.size(), u(data), data.size());
    // A failed check leaves entries in OpenSSL's error queue, so it is cleared. Both a mismatch
    // (0) and an error (negative) are reported as one failure.
    ERR_clear_error();
    if (r != 1) return fail("signature does not verify");
    return {};
}

Result<std::string> rsaEncrypt(AsymEncryption enc, EVP_PKEY* key, std::string_view data) {
    const int kb = keyBytes(key);
    const int block = plainBlockSize(enc, kb);
    if (block <= 0) return fail("RSA key too small");
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) return fail(opensslError("RSA encrypt"));
    if (auto s = setPadding(ctx.get(), enc); !s) return fail(s.error());
    std::string out;
    // For 300 bytes under a 2048-bit OAEP SHA-1 key, the pieces are 214 and 86 bytes, giving two
    // 256-byte cipher blocks (512 bytes). The extra condition lets empty input still produce one
    // block, and the break ends the loop after that block.
    for (size_t off = 0; off < data.size() || (off == 0 && data.empty()); off += static_cast<size_t>(block)) {
        std::string_view piece = data.substr(off, static_cast<size_t>(block));
        size_t len = static_cast<size_t>(kb);
        std::string c(len, '\0');
        if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(c.data()), &len, u(piece), piece.size()) != 1)
            return fail(opensslError("RSA encrypt"));
        c.resize(len);
        out += c;
        if (data.empty()) break;
    }
    return out;
}

Result<std::string> rsaDecrypt(AsymEncryption enc, EVP_PKEY* key, std::string_view data) {
    const size_t kb = static_cast<size_t>(keyBytes(key));
    // Every cipher block is exactly keyBytes long, so the length must divide evenly. A null key
    // (kb = 0) is refused here before any division happens.
    if (kb == 0 || data.size() % kb != 0) return fail("RSA: data is not a whole number of blocks");
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return fail(opensslError("RSA decrypt"));
    if (auto s = setPadding(ctx.get(), enc); !s) return fail(s.error());
    std::string out;
    for (size_t off = 0; off < data.size(); off += kb) {
        size_t len = kb;
        std::string p(len, '\0');
        if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(p.data()), &len, u(data.substr(off, kb)),
                             kb) != 1)
            return fail(opensslError("RSA decrypt"));
        // Each block decrypts to a variable amount of plain text, so the pieces are trimmed before
        // they are joined.
        p.resize(len);
        out += p;
    }
    return out;
}

}  // namespace kelvora::opcua
