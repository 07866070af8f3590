#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

class DesktopApp;

// Detects a camera for every configured device without one (each device once per process) and
// reports the finds to the service as suggestions.
void AutoDetectCameras(DesktopApp& app);
// A working camera address for a device, or empty. deviceId: the device's id (for the Bambu
// camera's certificate pin).
std::string detectCamera(const std::string& agentType, const std::string& baseUrl, const std::string& apiKey,
                         const std::string& deviceId = "");
// The well-known camera addresses of a device family on the device's host.
std::vector<std::string> cameraCandidates(const std::string& agentType, const std::string& baseUrl);
// True when the address serves a usable JPEG (a still or a stream, more than 1 KiB).
bool validateCameraURL(const std::string& url);
// The body of a device API reply (first 1 MiB) for status 200, else empty.
std::string fetchBody(const std::string& url, const std::string& apiKey);
// A reference resolved against a base URL; empty when either does not parse.
std::string absolutize(const std::string& base, const std::string& ref);
std::vector<std::string> moonrakerSnapshotURLs(const std::string& base, std::string_view body);
std::vector<std::string> octoprintSnapshotURLs(const std::string& base, std::string_view body);

// WS-Discovery of ONVIF cameras: one probe to the multicast group, the distinct service
// addresses that answer within the listening time.
std::vector<std::string> onvifDiscover(std::chrono::milliseconds listen);
std::vector<std::string> parseOnvifXAddrs(std::string_view reply);
// The probe's text with the given message id (32 lower-case hex digits).
std::string onvifProbe(const std::string& messageId);

}  // namespace kelvora
