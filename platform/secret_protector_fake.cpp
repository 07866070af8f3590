#include "platform/secret_protector.h"

namespace kelvora {
namespace {
// Flips every byte so the blob never shows the plain text, which keeps tests honest about
// where protected values are expected.
std::string flip(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
    return out;
}
}  // namespace

Result<std::string> FakeSecretProtector::protect(std::string_view plain) {
    if (failing_) return fail("protect failed (fake)");
    return std::string(kProtectedHeader) + owner_ + ":" + flip(plain);
}

Result<std::string> FakeSecretProtector::unprotect(std::string_view blob) {
    if (failing_) return fail("unprotect failed (fake)");
    std::string prefix = std::string(kProtectedHeader) + owner_ + ":";
    if (blob.substr(0, prefix.size()) != prefix) return fail("korumalı veri çözülemedi (fake)");
    return flip(blob.substr(prefix.size()));
}

}  // namespace kelvora
