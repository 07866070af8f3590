#include "platform/os_arch.h"

namespace kelvora {

std::string osArch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "windows/amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "windows/arm64";
#else
    return "windows/386";
#endif
}

}  // namespace kelvora
