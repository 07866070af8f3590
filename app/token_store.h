#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/secret_protector.h"

namespace kelvora {

// The credential store. A credential is kept in agent.json in its stored form: standard Base64
// (with padding) of the bytes that the user's secret protection gives for its UTF-8 text.
Result<std::string> protectSecret(SecretProtector& protector, std::string_view bytes);
Result<std::string> unprotectSecret(SecretProtector& protector, std::string_view bytes);
// The stored form of a device token (or of any other credential).
Result<std::string> encodeDeviceToken(SecretProtector& protector, std::string_view token);
// The plain text of a stored form; an invalid Base64 text is an error.
Result<std::string> decodeDeviceToken(SecretProtector& protector, std::string_view stored);

// True when the text is a stored form, whether or not this user can unprotect it: a value in
// this form that does not decode must never be taken for a plain credential.
bool looksStored(std::string_view text);

}  // namespace kelvora
