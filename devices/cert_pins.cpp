#include "devices/cert_pins.h"

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"

namespace kelvora {

Status CertPins::check(const std::string& device, int port, const std::string& sha256, const char* refusal) {
    return checkPin(device, port, sha256, refusal, false);
}

Status CertPins::checkShared(const std::string& device, int port, const std::string& sha256, const char* refusal) {
    return checkPin(device, port, sha256, refusal, true);
}

Status CertPins::checkPin(const std::string& device, int port, const std::string& sha256, const char* refusal,
                          bool shared) {
    if (sha256.empty()) return fail("TLS sertifikası okunamadı");
    std::lock_guard<std::mutex> lock(mu_);
    std::string text = memory_;
    if (!path_.empty() && fileExists(path_)) {
        auto t = readFile(path_);
        if (!t) return fail(t.error());
        text = *t;
    }
    auto j = parseJson(text);
    // A damaged pin file must not turn into "first use" for every printer: refuse until it is fixed.
    if (!j || !j->is_object())
        return fail(strf("%s okunamadı (geçersiz JSON)", path_.empty() ? "sertifika kaydı" : path_));
    const std::string portKey = std::to_string(port);
    Json& entry = (*j)[device];
    if (!entry.is_object()) entry = Json::object();
    auto refuse = [&] {
        std::string file = path_.empty() ? "sertifika kaydı" : path_.substr(path_.find_last_of('/') + 1);
        return fail(strf(refusal, file, device));
    };
    if (auto it = entry.find(portKey); it != entry.end()) {
        if (it->is_string() && it->get<std::string>() == sha256) return {};
        return refuse();
    }
    if (shared && !entry.empty()) {
        bool known = false;
        for (const auto& [otherPort, pin] : entry.items()) known = known || (pin.is_string() && pin == sha256);
        if (!known) return refuse();
    }
    entry[portKey] = sha256;
    std::string out = dumpJson(*j, 2) + "\n";
    if (path_.empty()) {
        memory_ = out;
        return {};
    }
    if (auto slash = path_.find_last_of('/'); slash != std::string::npos && slash > 0) {
        if (auto d = makeDirs(path_.substr(0, slash), 0700); !d) return d;
    }
    return writeFileAtomic(path_, out, 0600);
}

}  // namespace kelvora
