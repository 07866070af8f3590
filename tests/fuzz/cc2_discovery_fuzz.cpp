// libFuzzer target: the answer datagram of an Elegoo CC2 to its UDP query on 52700 (also the
// scan's probe of port 1883), and the MQTT password chosen from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "devices/elegoo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    auto d = parseCC2Discovery(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!d) return 0;
    if (d->sn.empty()) std::abort();
    const std::string password = cc2Password(*d, " 123456 ");
    if (password != (d->token_status == 1 ? "123456" : kDefaultElegooPasswordText)) std::abort();
    return 0;
}
