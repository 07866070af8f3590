// libFuzzer target: the configuration file agent.json as the agent reads it at start (a stray
// byte replaced, a tolerant decode), then writes it back: what is written reads again as the
// same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/core.h"
#include "base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto j = parseJson(validUtf8(raw) ? std::string(raw) : sanitizeUtf8(raw));
    if (!j || !j->is_object()) return 0;
    AppConfigFile cfg;
    JsonIn in(*j, true);
    decodeFields(in, cfg);
    const std::string saved = dumpJson(encodeJson(cfg), 2);
    auto again = parseJson(saved);
    if (!again) std::abort();
    AppConfigFile reread;
    JsonIn in2(*again, true);
    decodeFields(in2, reread);
    if (dumpJson(encodeJson(reread), 2) != saved) std::abort();
    return 0;
}
