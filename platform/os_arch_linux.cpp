#include "platform/os_arch.h"

namespace kelvora {

std::string osArch() {
#if defined(__x86_64__)
    const char* arch = "amd64";
#elif defined(__aarch64__)
    const char* arch = "arm64";
#elif defined(__i386__)
    const char* arch = "386";
#elif defined(__arm__)
    const char* arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    const char* arch = "riscv64";
#else
    const char* arch = "unknown";
#endif
    return std::string("linux/") + arch;
}

}  // namespace kelvora
