// libFuzzer target: an Elegoo printer's answer to one piece of an upload: the SDCP (CC1) answer
// {"code":"000000",...} and the CC2 answer {"error_code":0}. The first byte picks the HTTP
// status the answer came with; a piece is taken or refused in words, never both, never neither.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "devices/elegoo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    if (size == 0) return 0;
    static const long statuses[] = {200, 200, 200, 200, 201, 401, 403, 429, 500, 502};
    HttpResponse resp;
    resp.status = statuses[data[0] % 10];
    resp.gotStatus = true;
    resp.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    const PrinterReply reply = asPrinterReply(resp);

    const SdcpUploadPart part{.offset = 1048576, .length = 1048576};
    Status sdcp = sdcpUploadAnswer(reply, part, 3 << 20);
    if (!sdcp && sdcp.error().message.empty()) std::abort();
    if (sdcp && resp.status >= 300) std::abort();

    const CC2UploadPiece piece{.offset = 0, .length = 1048576};
    Status cc2 = cc2UploadAnswer(reply, piece, 3 << 20);
    if (!cc2 && cc2.error().message.empty()) std::abort();
    if (cc2 && resp.status >= 300) std::abort();
    return 0;
}
