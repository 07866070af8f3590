#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace kelvora {

class DesktopApp;

// The reply of GET "/api/agent/version".
struct versionInfo {
    bool ok = false;
    std::string latest;
    std::string installerVersion;
    std::string url;
    std::string sha256;
};
class JsonIn;
void decodeFields(JsonIn& in, versionInfo& v);

inline constexpr const char* kUpdateUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";
inline constexpr size_t kMaxInstallerBytes = 209715200;

struct VersionAnswer {
    versionInfo info;
    std::string base;  // the origin that answered
};

// The version question: "server" first, then the built-in origin when they differ.
Result<VersionAnswer> fetchVersionInfo(DesktopApp& app);
// Whether the installer may come from this address: https only, on the built-in origin's host
// (or "www." of it), or on the host of the origin that answered the version question.
bool updateURLAllowed(const std::string& address, const std::string& base, const std::string& defaultServer);
// Downloads the installer into the user's private update folder and keeps it only when its
// SHA-256 is the expected one; the installer's path.
Result<std::string> downloadVerified(DesktopApp& app, const std::string& address, const std::string& expected,
                                     const std::string& version);
// -1, 0 or 1: fields split at "-" and ".", numbers compared as numbers, words as bytes.
int compareAgentVersions(const std::string& a, const std::string& b);

// One update check (single-flight): a message for the person, or an error. A newer, verified
// installer is started and the agent ends with exit code 0.
Result<std::string> CheckUpdate(DesktopApp& app, bool manual);

// The folder the installer is downloaded into: owner-only, created when missing.
Result<std::string> updateFolder(DesktopApp& app);

// How the agent ends after starting the installer; tests replace it (nullptr restores exitProcess).
void setUpdateExit(std::function<void(int)> fn);

}  // namespace kelvora
