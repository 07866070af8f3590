/*
 * Converts a credential to its stored form and back. encodeDeviceToken protects the text with the
 * given SecretProtector and Base64-encodes the result, and decodeDeviceToken undoes both steps in
 * reverse order. looksStored recognises the form with no protector at all.
 */
#include "app/token_store.h"

#include "base/strings.h"

namespace kelvora {

Result<std::string> protectSecret(SecretProtector& protector, std::string_view bytes) {
    return protector.protect(bytes);
}

Result<std::string> unprotectSecret(SecretProtector& protector, std::string_view bytes) {
    return protector.unprotect(bytes);
}

Result<std::string> encodeDeviceToken(SecretProtector& protector, std::string_view token) {
    auto blob = protectSecret(protector, token);
    if (!blob) return fail(blob.error());
    return base64Encode(*blob);
}

Result<std::string> decodeDeviceToken(SecretProtector& protector, std::string_view stored) {
    auto blob = base64Decode(stored);
    // The decoder's own error is replaced by one fixed message, while a protector failure passes
    // through unchanged.
    if (!blob) return fail("illegal base64 data");
    return unprotectSecret(protector, *blob);
}

bool looksStored(std::string_view text) {
    auto blob = base64Decode(text);
    // Text that is not Base64 is never taken for a stored form, so looksProtected only ever sees
    // decoded bytes.
    return blob && looksProtected(*blob);
}

}  // namespace kelvora
