#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// A Moonraker server in front of Klipper (also what Creality printers run), checked against the
// real replies in recorded/moonraker-0.10.0-31. GET /printer/objects/query answers, like Klipper's
// webhooks, every object and attribute that the query names (an object named without attributes
// gets all of them; an attribute or object Klipper lacks answers null, an object it lacks named
// without attributes {}). Printer objects start as an idle Klipper printer's. As Klipper's Status Reference
// (docs/Status_Reference.md) describes them: print_stats has no "progress"; its total_duration is
// the time since the print started, pauses included, and print_duration the time spent printing;
// virtual_sdcard.progress is the file position over the file size; display_status exists only
// when the printer's config has a [display] (or [display_status]) section, and its progress is
// that of the last M73, else virtual_sdcard.progress (klippy/extras/display_status.py). With an
// API key set, a request without that "X-Api-Key" header gets 401 with Moonraker's JSON error and
// traceback; while Klippy is not connected the query and job control answer 503. Moonraker answers the query with 200
// whatever state Klipper is in; webhooks carries that state (klippy/webhooks.py, klippy/klippy.py:
// "ready", "startup", "shutdown", "error" and its state_message). A shutdown stops
// virtual_sdcard's work, which print_stats notes as "paused" (klippy/extras/virtual_sdcard.py,
// klippy/extras/print_stats.py); a config error leaves only klippy's early objects. A new job
// resets print_stats, while display_status keeps the last M117 text across jobs
// (klippy/extras/display_status.py).
class FakeMoonraker : public FakeHttpDevice {
public:
    explicit FakeMoonraker(std::string apiKey = "");
    ~FakeMoonraker() override { stop(); }

    // Replaces one printer object (for example "print_stats") with these attributes.
    void setObject(const std::string& name, const nlohmann::json& attributes);
    void setAttribute(const std::string& object, const std::string& attribute, const nlohmann::json& value);
    void removeAttribute(const std::string& object, const std::string& attribute);
    nlohmann::json object(const std::string& name) const;
    void setApiKey(std::string key);
    void setKlippyReady(bool ready);
    // Klipper's webhooks state ("ready", "startup", "shutdown", "error") and its state_message.
    void setKlippyState(const std::string& state, const std::string& message);
    // Whether Klipper has a display_status object (a [display] or [display_status] section).
    void setHasDisplayStatus(bool has);
    // The progress of an M73 command (a fraction), or none: display_status then shows the file's.
    void setM73Progress(std::optional<double> fraction);
    // Names of the files stored under the "gcodes" root.
    std::vector<std::string> files() const;
    // [file_manager] queue_gcode_uploads: an upload to print that cannot start goes on the job queue.
    void setQueueUploads(bool queue);
    std::vector<std::string> queuedJobs() const;

private:
    // Upload and job-control routes, answering as the real server does.
    void addJobRoutes();
    nlohmann::json objects_;
    std::string apiKey_;
    bool klippyReady_ = true;
    bool hasDisplayStatus_ = true;
    std::optional<double> m73_;
    std::vector<std::string> files_;
    bool queueUploads_ = false;
    std::vector<std::string> queued_;
};

}  // namespace kelvora::peers
