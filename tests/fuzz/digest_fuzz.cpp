// libFuzzer target: the WWW-Authenticate challenge of a PrusaLink printer (HTTP Digest, RFC
// 7616), answered as the agent answers it. The answer is one header value for the given user:
// nothing in the challenge can split the request it goes into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/http.h"
#include "base/strings.h"
#include "devices/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    const std::string_view challenge(reinterpret_cast<const char*>(data), size);
    auto auth =
        digestAuthorizationWithCnonce(challenge, "GET", "/api/v1/status", "maker", "Pr1nt3r", "0a1b2c3d4e5f6a7b");
    if (!auth) return 0;
    if (!startsWith(*auth, "Digest username=\"maker\", realm=\"")) std::abort();
    if (headerValueSafe(challenge) && !headerValueSafe(*auth)) std::abort();
    return 0;
}
