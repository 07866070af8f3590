#pragma once

#include <string>

namespace kelvora {

// The running system as "os/arch" in Go's names ("linux/amd64"), sent with the pairing request.
std::string osArch();

}  // namespace kelvora
