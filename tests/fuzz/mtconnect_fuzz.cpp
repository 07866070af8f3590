// libFuzzer target: an MTConnect agent's "current" document, read for the first machine and for a
// machine named by the address, and the address forms of the "current" request.
#include <cstddef>
#include <cstdint>

#include "devices/mtconnect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    std::string_view doc(reinterpret_cast<const char*>(data), size);
    if (auto s = parseMTConnectXML(doc)) (void)mtcState(*s);
    if (auto s = parseMTConnectXML(doc, {"Okuma", true})) (void)mtcState(*s);
    (void)mtcCurrentRequest(doc.substr(0, doc.find('\n')));
    return 0;
}
