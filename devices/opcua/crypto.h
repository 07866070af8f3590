#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

// The cryptography of the OPC UA security policies, over OpenSSL.
namespace kelvora::opcua {

enum class AsymSignature { None, RsaPkcs1Sha1, RsaPkcs1Sha256, RsaPssSha256 };
enum class AsymEncryption { None, RsaPkcs1, RsaOaepSha1, RsaOaepSha256 };
enum class Hash { Sha1, Sha256 };

// One security policy: its algorithms and key sizes, as the OPC UA security profiles list them.
struct SecurityPolicy {
    const char* name;  // "Basic256Sha256"
    const char* uri;
    Hash symmetricHash;       // HMAC of symmetric signatures
    int signingKeyLength;     // derived HMAC key
    int encryptingKeyLength;  // derived AES key (16 or 32)
    AsymSignature asymmetricSignature;
    AsymEncryption asymmetricEncryption;
    Hash keyDerivation;  // P_SHA1 or P_SHA256
    int nonceLength;
    const char* asymmetricSignatureUri;
    const char* asymmetricEncryptionUri;
    int minAsymmetricKeyBits;  // the shortest RSA key the policy allows (its profile's range starts there)

    bool isNone() const { return asymmetricSignature == AsymSignature::None; }
    int symmetricSignatureSize() const { return symmetricHash == Hash::Sha1 ? 20 : 32; }
    static constexpr int kBlockSize = 16;  // AES
};

// None, Basic128Rsa15, Basic256, Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss;
// nullptr for any other name (exact) or URI.
const SecurityPolicy* policyByName(std::string_view name);
const SecurityPolicy* policyByUri(std::string_view uri);
const SecurityPolicy& nonePolicy();

// The text of OpenSSL's last error after what failed; the error queue is cleared.
std::string opensslError(const char* what);

std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string randomBytes(size_t n);

// P_SHA1 or P_SHA256 of the TLS 1.0 pseudo-random function, cut to length bytes.
std::string pSha(Hash hash, std::string_view secret, std::string_view seed, size_t length);

// The symmetric keys of one side of a channel.
struct ChannelKeys {
    std::string signing;
    std::string encrypting;
    std::string iv;
};
// Keys derived from the secret and the seed: the client's are (server nonce, client nonce), the
// server's (client nonce, server nonce).
ChannelKeys deriveKeys(const SecurityPolicy& p, std::string_view secret, std::string_view seed);

std::string hmac(Hash hash, std::string_view key, std::string_view data);
// AES-CBC without padding (the message carries its own); data is a whole number of blocks.
Result<std::string> aesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data);

struct PKeyFree {
    void operator()(EVP_PKEY* k) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The public key of a DER certificate.
Result<PKey> publicKeyOfCert(std::string_view der);
// A private key from PEM text (PKCS #1 or PKCS #8).
Result<PKey> privateKeyFromPem(std::string_view pem);
// The RSA modulus size in bytes.
int keyBytes(EVP_PKEY* key);
// Refuses an RSA key shorter than the policy allows; below it the padding sizes of the asymmetric
// messages do not even fit. whose names the key in the error ("the server's").
Status checkKeyLength(const SecurityPolicy& p, EVP_PKEY* key, const char* whose);
// The URIs among a DER certificate's subject alternative names.
std::vector<std::string> certificateUris(std::string_view der);
// How many plain bytes one RSA block of this key carries under the padding.
int plainBlockSize(AsymEncryption enc, int keyBytes);

Result<std::string> rsaSign(AsymSignature alg, EVP_PKEY* privateKey, std::string_view data);
Status rsaVerify(AsymSignature alg, EVP_PKEY* publicKey, std::string_view data, std::string_view signature);
// Encrypts block by block (the data need not fill the last block).
Result<std::string> rsaEncrypt(AsymEncryption enc, EVP_PKEY* publicKey, std::string_view data);
// Decrypts a whole number of key-sized blocks.
Result<std::string> rsaDecrypt(AsymEncryption enc, EVP_PKEY* privateKey, std::string_view data);

}  // namespace kelvora::opcua
