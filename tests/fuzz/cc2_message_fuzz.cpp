// libFuzzer target: the messages a CC2's broker delivers to the agent, each a topic line and its
// payload, ended by a line "----". The status reader merges them (method 1002 answers, 6000
// pushes) and a command waits in them for the answer to its method and id; whatever comes, the
// merged reading stays a valid one and the answer's outcome is success or a refusal in words.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "devices/elegoo.h"
#include "tests/fuzz/input_parts.h"

namespace {

void checkNumber(const std::optional<double>& v) {
    if (v && !std::isfinite(*v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    CC2Read read;
    int messages = 0;
    for (std::string_view message : fuzz::inputParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
        if (messages++ == 64) break;
        auto nl = message.find('\n');
        const std::string topic(message.substr(0, nl));
        const std::string payload(nl == std::string_view::npos ? std::string_view() : message.substr(nl + 1));
        read.onMessage(topic, payload);
        // A pause (method 1021) sent with id 1.
        if (auto result = cc2AnswerResult(topic, payload, 1021, 1)) {
            Status st = cc2AnswerStatus(*result);
            if (!st && st.error().message.empty()) std::abort();
        }
    }
    std::lock_guard<std::mutex> lock(read.mu);
    const PrinterState& m = read.merged;
    if (!m.State.empty() && m.State != "printing" && m.State != "paused" && m.State != "idle" && m.State != "error")
        std::abort();
    if (m.StateKnown && m.State.empty()) std::abort();
    if (m.Progress && !(*m.Progress >= 0 && *m.Progress <= 100)) std::abort();
    for (const auto* v : {&m.NozzleTemp, &m.BedTemp, &m.NozzleTarget, &m.BedTarget, &m.ElapsedSec, &m.RemainingSec,
                          &m.TotalSec, &m.LayerCurrent})
        checkNumber(*v);
    if (read.answer && !read.mergedAny) std::abort();
    return 0;
}
