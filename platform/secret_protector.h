#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora {

// Protection of secrets bound to the current user (the Windows data protection's role).
// The protected bytes are opaque; callers store them as Base64.
class SecretProtector {
public:
    virtual ~SecretProtector() = default;
    virtual Result<std::string> protect(std::string_view plain) = 0;
    virtual Result<std::string> unprotect(std::string_view blob) = 0;
    // Removes what an interrupted making of the protector's key left behind; the number removed.
    // Run at start, before the key is used.
    virtual int removeLeftovers() { return 0; }
};

// The current user's protector of this platform.
SecretProtector& userSecretProtector();

// Every protected blob begins with this header, so a protected value is told from a plain one
// even when it cannot be unprotected (another user's key, damage).
inline constexpr std::string_view kProtectedHeader = "KVSEC1";
bool looksProtected(std::string_view blob);

// AES-256-GCM under a random 32-byte key kept in an owner-only file. The file (and its folder)
// is created by the first protect; unprotect never creates it. Blob: header, 12-byte nonce,
// cipher text, 16-byte tag; the header is authenticated too.
class FileKeyProtector : public SecretProtector {
public:
    explicit FileKeyProtector(std::string keyFile);
    Result<std::string> protect(std::string_view plain) override;
    Result<std::string> unprotect(std::string_view blob) override;
    // The files a kill left while a new key file was being written beside it.
    int removeLeftovers() override;
    const std::string& keyFile() const { return keyFile_; }

private:
    Result<std::string> loadKey(bool create);

    std::string keyFile_;
    std::mutex mu_;
    std::string key_;  // cached once read or made
};

// The current user's key file: "KelvoraAgent-keys/secret.key" under the user's data folder,
// apart from the configuration folder so that a copied configuration does not carry its key.
// Empty when the user has no data folder.
std::string defaultSecretKeyFile();

// For tests: a reversible stand-in whose blobs carry the header and an owner name, so a blob
// made by one owner fails to unprotect under another (the "another user" case).
class FakeSecretProtector : public SecretProtector {
public:
    explicit FakeSecretProtector(std::string owner = "user") : owner_(std::move(owner)) {}
    Result<std::string> protect(std::string_view plain) override;
    Result<std::string> unprotect(std::string_view blob) override;
    // Make the next calls fail, as a broken system service would.
    void setFailing(bool on) { failing_ = on; }

private:
    std::string owner_;
    std::atomic<bool> failing_{false};
};

}  // namespace kelvora
