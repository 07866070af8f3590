#include <windows.h>

#include <string>

#include "base/win_text.h"
#include "platform/registry.h"

namespace kelvora {
namespace {

HKEY rootKey(RegistryRoot r) { return r == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

class Key {
public:
    Key(RegistryRoot root, const std::string& path) {
        auto w = toWide(path);
        if (!w || RegOpenKeyExW(rootKey(root), w->c_str(), 0, KEY_READ, &h_) != ERROR_SUCCESS) h_ = nullptr;
    }
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

class WindowsRegistry : public RegistryView {
public:
    Result<std::vector<std::string>> subkeys(RegistryRoot root, const std::string& path) override {
        Key key(root, path);
        if (!key.get()) return fail("kayıt anahtarı açılamadı");
        std::vector<std::string> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD len = 256;
            LONG rc = RegEnumKeyExW(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) return fail("kayıt anahtarı listelenemedi");
            names.push_back(fromWide(std::wstring_view(name, len)));
        }
        return names;
    }

    Result<std::map<std::string, std::string>> textValues(RegistryRoot root, const std::string& path,
                                                          const std::vector<std::string>& names) override {
        Key key(root, path);
        if (!key.get()) return fail("kayıt anahtarı açılamadı");
        std::map<std::string, std::string> out;
        for (const auto& n : names) {
            auto w = toWide(n);
            if (!w) continue;
            const std::wstring& wn = *w;
            DWORD type = 0, bytes = 0;
            if (RegQueryValueExW(key.get(), n.empty() ? nullptr : wn.c_str(), nullptr, &type, nullptr, &bytes) !=
                    ERROR_SUCCESS ||
                (type != REG_SZ && type != REG_EXPAND_SZ) || bytes > (1u << 20))
                continue;
            std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
            if (RegQueryValueExW(key.get(), n.empty() ? nullptr : wn.c_str(), nullptr, &type,
                                 reinterpret_cast<BYTE*>(buf.data()), &bytes) != ERROR_SUCCESS)
                continue;
            size_t len = bytes / sizeof(wchar_t);
            while (len > 0 && buf[len - 1] == L'\0') --len;
            out[n] = fromWide(std::wstring_view(buf.data(), len));
        }
        return out;
    }
};

}  // namespace

RegistryView& systemRegistry() {
    static WindowsRegistry registry;
    return registry;
}

}  // namespace kelvora
