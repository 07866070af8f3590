#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/paths.h"
#include "platform/secret_protector.h"

namespace kelvora {
namespace {

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// A new key file is written as keyFile + this + 16 hex digits, then linked into place.
constexpr std::string_view kNewKeyMark = ".new-";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Result<std::string> readKeyFile(const std::string& path) {
    // Never blocks on a FIFO put in its place; only a regular file is a key file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(Error(strf("anahtar dosyası okunamadı: %s", std::strerror(errno))));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("anahtar dosyası okunamadı: düzenli bir dosya değil");
    }
    std::string key(kKeyLen + 1, '\0');
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != kKeyLen) {
        OPENSSL_cleanse(key.data(), key.size());
        return fail("anahtar dosyası bozuk");
    }
    key.resize(kKeyLen);
    return key;
}

// Writes a fresh key beside its final name and links it into place, so two processes that race
// end up with the same key and nobody ever reads a half-written file.
Result<std::string> createKeyFile(const std::string& path) {
    std::string dir = dirOf(path);
    if (auto made = makeDirs(dir, 0700); !made) return fail(Error("anahtar klasörü oluşturulamadı", made.error()));
    std::string key(kKeyLen, '\0');
    if (RAND_bytes(bytes(key), static_cast<int>(kKeyLen)) != 1) return fail("rastgele anahtar üretilemedi");
    std::string salt(8, '\0');
    if (RAND_bytes(bytes(salt), static_cast<int>(salt.size())) != 1) return fail("rastgele anahtar üretilemedi");
    std::string tmp = path + std::string(kNewKeyMark) + hexEncode(salt);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error(strf("anahtar dosyası yazılamadı: %s", std::strerror(errno))));
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    ::unlink(tmp.c_str());
    if (!ok) {
        OPENSSL_cleanse(key.data(), key.size());
        if (err == EEXIST) return readKeyFile(path);
        return fail(Error(strf("anahtar dosyası yazılamadı: %s", std::strerror(err))));
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return key;
}

}  // namespace

bool looksProtected(std::string_view blob) { return startsWith(blob, kProtectedHeader); }

int FileKeyProtector::removeLeftovers() {
    if (keyFile_.empty()) return 0;
    const auto slash = keyFile_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : keyFile_.substr(0, slash == 0 ? 1 : slash);
    const std::string mark = keyFile_.substr(slash == std::string::npos ? 0 : slash + 1) + std::string(kNewKeyMark);
    return kelvora::removeLeftovers(dir, [&](std::string_view name) {
        if (!startsWith(name, mark) || name.size() != mark.size() + 16) return false;
        for (char c : name.substr(mark.size()))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    });
}

FileKeyProtector::FileKeyProtector(std::string keyFile) : keyFile_(std::move(keyFile)) {}

Result<std::string> FileKeyProtector::loadKey(bool create) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!key_.empty()) return key_;
    if (keyFile_.empty()) return fail("anahtar dosyası için kullanıcı klasörü yok");
    // A key file that exists but cannot be read is never replaced: that would orphan every stored secret.
    auto key = create && !fileExists(keyFile_) ? createKeyFile(keyFile_) : readKeyFile(keyFile_);
    if (!key) return key;
    key_ = *key;
    return key_;
}

Result<std::string> FileKeyProtector::protect(std::string_view plain) {
    auto key = loadKey(true);
    if (!key) return fail(key.error());
    std::string out(kProtectedHeader);
    std::string nonce(kNonceLen, '\0');
    if (RAND_bytes(bytes(nonce), static_cast<int>(kNonceLen)) != 1) return fail("rastgele sayı üretilemedi");
    out += nonce;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string cipher(plain.size() + kTagLen, '\0');
    int len = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kProtectedHeader),
                          static_cast<int>(kProtectedHeader.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(cipher), &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(cipher) + len, &fin) != 1)
        return fail("şifreleme başarısız");
    cipher.resize(static_cast<size_t>(len + fin));
    std::string tag(kTagLen, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
        return fail("şifreleme başarısız");
    out += cipher;
    out += tag;
    return out;
}

Result<std::string> FileKeyProtector::unprotect(std::string_view blob) {
    if (!looksProtected(blob)) return fail("korumalı biçimde değil");
    if (blob.size() < kProtectedHeader.size() + kNonceLen + kTagLen) return fail("korumalı veri bozuk");
    auto key = loadKey(false);
    if (!key) return fail(Error("korumalı veri çözülemedi", key.error()));
    std::string_view nonce = blob.substr(kProtectedHeader.size(), kNonceLen);
    std::string_view body = blob.substr(kProtectedHeader.size() + kNonceLen);
    std::string_view cipher = body.substr(0, body.size() - kTagLen);
    std::string tag(body.substr(body.size() - kTagLen));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(cipher.size() + kTagLen, '\0');
    int len = 0, fin = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kProtectedHeader),
                          static_cast<int>(kProtectedHeader.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &fin) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("korumalı veri çözülemedi (başka bir kullanıcının anahtarı ya da bozuk veri)");
    }
    plain.resize(static_cast<size_t>(len + fin));
    return plain;
}

std::string defaultSecretKeyFile() {
    std::string data = userDataHome();
    if (data.empty()) return "";
    return joinPath(joinPath(data, "KelvoraAgent-keys"), "secret.key");
}

SecretProtector& userSecretProtector() {
    static FileKeyProtector protector(defaultSecretKeyFile());
    return protector;
}

}  // namespace kelvora
