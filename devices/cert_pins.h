#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace kelvora {

// Device certificates pinned on first use. Devices on the workshop network present self-signed
// certificates that no CA can vouch for, so the first certificate seen for a device (per service
// port) is kept, as the lower-case hex SHA-256 of the leaf, and a later different one is refused:
// a password then never goes to another machine than the first one. The file is a JSON object
// {"<device>": {"<port>": "<sha256>"}}, written whole to a temporary file and renamed; an empty
// path keeps the pins in memory for the run.
class CertPins {
public:
    explicit CertPins(std::string path) : path_(std::move(path)) {}
    // Accepts the certificate when it is the pinned one or the first one seen (then pins it).
    // refusal: the format of the refusal text, with %[1]s the file name and %[2]q the device key.
    Status check(const std::string& device, int port, const std::string& sha256, const char* refusal);
    // The same for a service of a device that shows one certificate on all its ports: a port seen
    // for the first time must show a certificate already pinned on another port of the device,
    // when the device has any pin.
    Status checkShared(const std::string& device, int port, const std::string& sha256, const char* refusal);
    const std::string& path() const { return path_; }

private:
    Status checkPin(const std::string& device, int port, const std::string& sha256, const char* refusal, bool shared);
    std::mutex mu_;
    std::string path_;
    std::string memory_ = "{}";
};

}  // namespace kelvora
