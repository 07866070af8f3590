#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/http.h"
#include "base/records.h"

namespace kelvora {

class DesktopApp;

// One camera to capture, built per call.
struct cameraTarget {
    std::string ID;  // the printer id, or "m:" and the machine id
    std::string Name;
    std::string URL;
    int64_t IntervalMin = 0;
    std::string UploadPath;
    std::string APIKey;
    std::string AgentType;
    std::string BaseURL;
};
cameraTarget printerCameraTarget(const PrinterSetting& p);
cameraTarget machineCameraTarget(const MachineSetting& m);

inline constexpr size_t kSnapshotLimit = 2u << 20;

// Whether a snapshot is due: at the end of a job (printing to anything but offline), and while
// printing once per interval (5 minutes when none is set).
bool cameraShouldCapture(const std::string& previous, const std::string& now,
                         std::optional<std::chrono::steady_clock::time_point> lastCapture, int64_t intervalMin,
                         std::chrono::steady_clock::time_point at);
// An http(s) camera address, or "bambu://" with a host.
bool validCameraTarget(std::string_view text);

// The capture after a state push of a printer or machine is DesktopApp::maybeCaptureCamera and
// maybeCaptureMachineCamera (declared with the agent object, defined in camera.cpp).
void maybeCaptureTarget(DesktopApp& app, const std::string& previous, const std::string& now, const cameraTarget& t);

// One JPEG image of the target's camera, by its kind (Elegoo, Bambu, or an HTTP address).
Result<std::string> fetchTargetSnapshot(const cameraTarget& t);
// The first complete JPEG of an HTTP snapshot or MJPEG stream (10 s, at most 2 MiB read).
Result<std::string> fetchSnapshot(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Finds the first complete JPEG image in a growing buffer. The end of the image is found by
// walking its marker segments up to the scan data, so an image embedded in a segment (an EXIF
// thumbnail) does not end the outer one; bytes that are not a well-formed marker sequence fall
// back to the first end marker after the start. Each call resumes where the last one stopped.
class JpegFrameFinder {
public:
    // [begin, end) of the first complete image in buf (which only ever grows), or nothing yet.
    std::optional<std::pair<size_t, size_t>> find(std::string_view buf);
    // Bytes looked at by all calls so far: linear in the buffer, however it was cut into pieces.
    size_t examined() const { return examined_; }

private:
    enum class Stage { Start, Markers, Entropy, Plain };
    Stage stage_ = Stage::Start;
    size_t soi_ = 0;
    size_t pos_ = 0;
    size_t examined_ = 0;
};
std::optional<std::string> firstJPEGFrame(std::string_view bytes);

// Reads the pieces of a stream until they hold a complete image; the image or why there is none.
class FirstJpegReader {
public:
    explicit FirstJpegReader(size_t limit = kSnapshotLimit) : limit_(limit) {}
    // False once the reading should stop (an image was found or the limit passed).
    bool add(std::string_view piece);
    // After the stream ended (or was stopped): the image, or the failure.
    Result<std::string> finish(const std::optional<Error>& readError);

private:
    size_t limit_;
    std::string buf_;
    JpegFrameFinder finder_;
    std::optional<std::pair<size_t, size_t>> frame_;
};

// One GET that reads the body only up to its first complete JPEG (at most 2 MiB): the reply's
// status and headers, and the image or why there is none.
struct JpegFetch {
    HttpResponse resp;
    Result<std::string> image;
};
JpegFetch getFirstJpeg(const std::string& url, std::chrono::milliseconds timeout);

// Fetches one snapshot and uploads it to the service.
Status captureAndUpload(DesktopApp& app, const cameraTarget& t);
// The camera test of one device ("printer" or any other word for a machine): "URL · N KB JPEG".
Result<std::string> TestCamera(DesktopApp& app, const std::string& target, const std::string& id);

}  // namespace kelvora
