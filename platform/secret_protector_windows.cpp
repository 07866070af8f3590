// The user's secrets under Windows data protection (current user, no prompt, no extra entropy).
// The stored form matches the other systems': the fixed header, then the protected bytes.
#include <windows.h>
#include <dpapi.h>

#include "platform/secret_protector.h"
#include "base/win_text.h"

namespace kelvora {
namespace {

class DataProtection : public SecretProtector {
public:
    Result<std::string> protect(std::string_view plain) override {
        DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
        DATA_BLOB out{};
        if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            return fail("CryptProtectData: " + windowsErrorText(GetLastError()));
        std::string blob(kProtectedHeader);
        blob.append(reinterpret_cast<const char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
        return blob;
    }

    Result<std::string> unprotect(std::string_view blob) override {
        if (!looksProtected(blob)) return fail("korumalı biçimde değil");
        blob.remove_prefix(kProtectedHeader.size());
        DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
        DATA_BLOB out{};
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            return fail("korumalı veri çözülemedi (başka bir kullanıcının anahtarı ya da bozuk veri)");
        std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return plain;
    }
};

}  // namespace

bool looksProtected(std::string_view blob) { return blob.substr(0, kProtectedHeader.size()) == kProtectedHeader; }

// Windows keeps the key itself: there is no key file.
std::string defaultSecretKeyFile() { return ""; }

SecretProtector& userSecretProtector() {
    static DataProtection protector;
    return protector;
}

}  // namespace kelvora
