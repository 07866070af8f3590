#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora {

// Protection of secrets bound to the current user (the Windows data protection's role).
// The protected bytes are opaque; callers store them as Base64.
class SecretProtector {
public:
    virtual ~SecretProtector() = default;
    virtual Result<std::string> protect(std::string_view plain) = 0;
    virtual Result<std::string> unprotect(std::string_view blob) = 0;
};

// The current user's protector of this platform.
SecretProtector& userSecretProtector();

}  // namespace kelvora
