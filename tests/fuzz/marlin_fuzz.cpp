// libFuzzer target: what a Marlin printer answers on its serial port, through an in-memory port
// that hands out the input in pieces and then reports the port gone: one exchange (M105) whose
// lines are read as temperatures and SD progress, then a short numbered stream with its resend
// requests, lost oks, temperature reports and faults.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "devices/marlin.h"

namespace {

class ScriptedPort : public kelvora::SerialPort {
public:
    ScriptedPort(std::string_view replies, size_t piece) : replies_(replies), piece_(piece) {}
    kelvora::Status write(std::string_view, std::chrono::milliseconds) override { return {}; }
    kelvora::Result<std::string> read(size_t max, std::chrono::milliseconds) override {
        if (replies_.empty())
            return kelvora::fail(kelvora::Error("read /dev/fuzz: hang-up", kelvora::Error(kelvora::kSerialGone)));
        std::string_view got = replies_.substr(0, std::min({max, piece_, replies_.size()}));
        replies_.remove_prefix(got.size());
        return std::string(got);
    }
    const std::string& path() const override { return path_; }

private:
    std::string_view replies_;
    size_t piece_;
    std::string path_ = "/dev/fuzz";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    if (size == 0) return 0;
    const std::string_view replies(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t piece = 1 + data[0] % 64;
    {
        MarlinLink link(std::make_unique<ScriptedPort>(replies, piece));
        if (auto lines = marlinExchange(link, "M105", std::chrono::seconds(4)))
            for (const auto& l : *lines) {
                (void)parseM105(l);
                (void)parseM27(l);
            }
    }
    // The scripted port never falls quiet: no banner to wait out before the stream's M110.
    marlinTimings().streamStart = std::chrono::milliseconds(0);
    MarlinLink link(std::make_unique<ScriptedPort>(replies, piece));
    MarlinStreamHooks hooks;
    hooks.progress = [](int, int) {};
    hooks.temps = [](const MarlinTemps&) {};
    (void)marlinStreamLines(link, "G28\nG1 X10 Y10\nM104 S200\nG1 X20\n", hooks);
    return 0;
}
