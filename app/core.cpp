#include "app/core.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/quiet.h"
#include "app/token_store.h"
#include "app/version.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "devices/bambu.h"
#include "devices/elegoo.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kelvora {

DesktopApp* desktopApp = nullptr;

namespace {

// The stored credentials of one configuration, each with its slot name (see keptStored).
template <class F>
void forEachCredential(AppConfigFile& c, F&& f) {
    f(std::string("key"), c.key);
    for (auto& p : c.printers) {
        f("printers/" + p.printerId + "/secret", p.secret);
        f("printers/" + p.printerId + "/apiKey", p.apiKey);
    }
    for (auto& m : c.machines) {
        f("machines/" + m.machineId + "/secret", m.secret);
        f("machines/" + m.machineId + "/apiKey", m.apiKey);
    }
}

}  // namespace

std::string configDir() {
    std::string base = userConfigHome();
    return joinPath(base.empty() ? "." : base, "KelvoraAgent");
}

std::string configPath() { return joinPath(configDir(), "agent.json"); }

std::string deviceName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown-pc";
    return buf;
}

std::string displayLanguage() { return displayLanguageTurkish() ? "tr" : "en"; }

std::string DesktopApp::configFile() const { return joinPath(dir, "agent.json"); }

std::unique_ptr<DesktopApp> loadApp(const LoadOptions& o) {
    auto app = std::make_unique<DesktopApp>();
    app->dir = o.configDir.empty() ? configDir() : o.configDir;
    app->defaultServer = o.defaultServer.empty() ? std::string(builtinDefaultServer()) : o.defaultServer;
    app->http.caFile = o.caFile.empty() ? std::string(builtinServiceCa()) : o.caFile;
    app->http.client = std::make_shared<HttpClient>();
    app->protector = o.protector ? o.protector : &userSecretProtector();
    app->clock = o.clock ? o.clock : &systemClock();
    AppConfigFile& cfg = app->cfg;
    cfg.server = app->defaultServer;

    const std::string path = app->configFile();
    // What killed saves left behind: each is a full copy of its file, and nothing else removes them.
    for (const char* name : {"agent.json", "executed-commands.json", "icon.ico"})
        if (int n = removeAtomicLeftovers(joinPath(app->dir, name)); n > 0)
            logf("yarım kalmış %d geçici %s dosyası silindi", n, name);
    // A killed download into the download folder (an "open" command's copy, a dashboard file's
    // part), or a killed making of the key, leaves the same kind of copy, up to a whole print file.
    // Nothing of this process downloads yet.
    const std::string downloads = joinPath(app->dir, kDownloadsFolder);
    const int n = removeAtomicLeftoversIn(downloads) +
                  removeLeftovers(downloads, [](std::string_view name) { return startsWith(name, kDownloadPartMark); });
    if (n > 0) logf("yarım kalmış %d geçici %s dosyası silindi", n, kDownloadsFolder);
    if (int n = app->protector->removeLeftovers(); n > 0) logf("yarım kalmış %d geçici anahtar dosyası silindi", n);
    KeptJson kept = readKeptJson(path, kConfigFileMax);
    std::string why = kept.why;
    if (kept.doc && !kept.doc->is_object()) why = "JSON nesnesi değil";
    if (!why.empty()) {
        // The file may still hold the pairing and the device lists: keep it for the user.
        app->keepBadFile = true;
        logf(
            "agent.json okunamadı (%s); varsayılan ayarlarla başlanıyor, "
            "ilk kayıtta agent.json.bad olarak saklanacak",
            why);
    } else if (kept.doc) {
        JsonIn in(*kept.doc, true);
        decodeFields(in, cfg);
        if (!in.ok()) logf("agent.json: %s (bu ayar varsayılan değerinde kaldı)", in.error());
    }
    if (cfg.server.empty()) cfg.server = app->defaultServer;

    std::string lang = normalizeLang(cfg.language);
    if (lang.empty()) lang = o.displayLanguage ? normalizeLang(*o.displayLanguage) : displayLanguage();
    setLang(lang.empty() ? "en" : lang);

    SecretProtector& prot = *app->protector;
    if (!cfg.deviceToken.empty()) {
        auto tok = decodeDeviceToken(prot, cfg.deviceToken);
        if (tok) {
            app->token = *tok;
        } else {
            logf("cihaz belirteci çözülemedi (yeniden eşleştirin): %v", tok.error());
        }
    }
    forEachCredential(cfg, [&](const std::string& slot, std::string& value) {
        if (value.empty()) return;
        auto plain = decodeDeviceToken(prot, value);
        if (plain) {
            value = *plain;
        } else if (looksStored(value)) {
            // Protected, but not for this user: never a plain value. Kept for the next save.
            logf("kayıtlı kimlik bilgisi çözülemedi (%s): %v", slot, plain.error());
            app->keptStored[slot] = value;
            value.clear();
        }
        // Anything else is a plain value from an older file.
    });
    return app;
}

Status DesktopApp::save() {
    std::lock_guard<std::mutex> order(saveMu);
    AppConfigFile out;
    std::map<std::string, std::string> kept;
    bool keepBad;
    {
        std::lock_guard<std::mutex> lock(mu);
        out = cfg;
        kept = keptStored;
        keepBad = keepBadFile;
    }
    if (auto made = makeDirs(dir, 0755); !made) return made;
    Status enc;
    std::map<std::string, std::string> stillKept;
    forEachCredential(out, [&](const std::string& slot, std::string& value) {
        if (!enc) return;
        if (value.empty()) {
            auto k = kept.find(slot);
            if (k != kept.end()) {
                value = k->second;
                stillKept.insert(*k);
            }
            return;
        }
        auto stored = encodeDeviceToken(*protector, value);
        if (!stored) {
            enc = fail(stored.error());
            return;
        }
        value = *stored;
    });
    if (!enc) return enc;
    std::string text = dumpJson(encodeJson(out), 2);
    const std::string path = configFile();
    if (text.size() > kConfigFileMax) {
        // The next start would refuse it and run unpaired: the file on disk is the better one.
        Error e(strf("agent.json kaydedilmedi: %d bayt, sınır %d bayt", text.size(), kConfigFileMax));
        logf("%v", e);
        return fail(e);
    }
    if (keepBad) {
        if (auto moved = keepAsBad(path); !moved) return moved;
        {
            std::lock_guard<std::mutex> lock(mu);
            keepBadFile = false;
        }
        logf("okunamayan agent.json, agent.json.bad olarak saklandı");
    }
    auto written = writeFileAtomic(path, text, 0600);
    if (written) {
        // Slots whose new value was written are no longer kept; a slot erased meanwhile stays erased.
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& [slot, value] : kept)
            if (!stillKept.count(slot)) keptStored.erase(slot);
    }
    return written;
}

std::string DesktopApp::key() {
    std::lock_guard<std::mutex> lock(mu);
    return token.empty() ? cfg.key : std::string("paired");
}

bool DesktopApp::HasKey() {
    std::lock_guard<std::mutex> lock(mu);
    return !token.empty() || !cfg.key.empty();
}

bool DesktopApp::IsPaired() {
    std::lock_guard<std::mutex> lock(mu);
    return !token.empty();
}

std::string DesktopApp::server() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.server;
}

bool DesktopApp::AutoStartOn() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.autoStart.value_or(true);
}

void DesktopApp::setAutoStart(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    cfg.autoStart = on;
}

bool DesktopApp::autoDiscoverOn() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.autoDiscover.value_or(true);
}

void DesktopApp::setAutoDiscover(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    cfg.autoDiscover = on;
}

bool DesktopApp::autoUpdateOn() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.autoUpdate.value_or(true);
}

void DesktopApp::setAutoUpdate(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    cfg.autoUpdate = on;
}

std::vector<PrinterSetting> DesktopApp::printersSnapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.printers;
}

std::vector<MachineSetting> DesktopApp::machinesSnapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.machines;
}

std::chrono::seconds DesktopApp::pollInterval() {
    int64_t s;
    {
        std::lock_guard<std::mutex> lock(mu);
        s = cfg.pollSeconds;
    }
    if (s <= 0) s = 15;
    if (s < 5) s = 5;
    if (s > 300) s = 300;
    return std::chrono::seconds(s);
}

void DesktopApp::setLanguage(std::string_view lang) {
    std::string l = normalizeLang(lang);
    if (l.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu);
        cfg.language = l;
    }
    setLang(l);
}

bool DesktopApp::quietNow() {
    std::string start, end;
    {
        std::lock_guard<std::mutex> lock(mu);
        start = cfg.quietStart;
        end = cfg.quietEnd;
    }
    std::time_t t = std::chrono::system_clock::to_time_t(clock->wallNow());
    std::tm local{};
    localtime_r(&t, &local);
    return inQuietHours(start, end, local);
}

bool DesktopApp::richToastOn() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.richToast.value_or(true);
}

std::string DesktopApp::bambuDefaultAccessCode() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.bambuDefaultAccessCode.empty() ? std::string(kDefaultBambuAccessCode) : cfg.bambuDefaultAccessCode;
}

std::string DesktopApp::elegooDefaultPassword() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.elegooDefaultPassword.empty() ? std::string(kDefaultElegooPassword) : cfg.elegooDefaultPassword;
}

void installDeviceSettings(DesktopApp& app) {
    BambuConfig c;
    c.defaultAccessCode = [&app] { return app.bambuDefaultAccessCode(); };
    c.configFolder = app.dir;
    c.clock = app.clock;
    setBambuConfig(std::move(c));
    setElegooDefaultPassword([&app] { return app.elegooDefaultPassword(); });
}

}  // namespace kelvora
