#include "service/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "app/core.h"
#include "base/busy.h"
#include "base/fileutil.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/net.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/task.h"

namespace kelvora {

void decodeFields(JsonIn& in, versionInfo& v) {
    in.field("ok", v.ok)
        .field("latest", v.latest)
        .field("installerVersion", v.installerVersion)
        .field("url", v.url)
        .field("sha256", v.sha256);
}

namespace {

std::mutex updateMu;

std::function<void(int)>& updateExit() {
    static std::function<void(int)> fn;
    return fn;
}

std::string trimSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The host of an http(s) URL, lower-cased and without port; empty when it does not parse.
std::string urlHost(const std::string& url, std::string* scheme = nullptr) {
    std::string hp = urlHostPort(url);
    if (hp.empty()) return "";
    if (scheme) {
        auto colon = url.find("://");
        *scheme = colon == std::string::npos ? "" : asciiLower(url.substr(0, colon));
    }
    auto split = splitHostPort(hp);
    return split ? asciiLower(split->first) : std::string();
}

std::string cleanVersion(const std::string& v) {
    std::string out;
    for (char c : v) out += ((c >= '0' && c <= '9') || c == '.' || c == '-') ? c : '_';
    return out;
}

// One field of a version: a number when it is all decimal digits, else a word. A number is kept as
// its digits without leading zeros, so that numbers of any length compare exactly; words such as
// "nan" or "1e3" that a floating-point parse would take are words, which keeps the order a total one.
struct VersionField {
    bool number = false;
    std::string digits;
    std::string text;
};

VersionField versionField(const std::vector<std::string>& fields, size_t i) {
    VersionField f;
    f.text = i < fields.size() ? trimSpace(fields[i]) : "";
    if (f.text.find_first_not_of("0123456789") == std::string::npos) {
        f.number = true;  // an absent or empty field counts as 0
        f.digits = f.text.substr(std::min(f.text.find_first_not_of('0'), f.text.size()));
    }
    return f;
}

std::vector<std::string> versionFields(const std::string& v) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : v) {
        if (c == '-' || c == '.') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

void setUpdateExit(std::function<void(int)> fn) { updateExit() = std::move(fn); }

int compareAgentVersions(const std::string& a, const std::string& b) {
    auto fa = versionFields(a), fb = versionFields(b);
    size_t n = std::max(fa.size(), fb.size());
    for (size_t i = 0; i < n; ++i) {
        VersionField x = versionField(fa, i), y = versionField(fb, i);
        if (!x.number || !y.number) {
            if (x.text == y.text) continue;
            return x.text < y.text ? -1 : 1;
        }
        if (x.digits == y.digits) continue;
        if (x.digits.size() != y.digits.size()) return x.digits.size() < y.digits.size() ? -1 : 1;
        return x.digits < y.digits ? -1 : 1;
    }
    return 0;
}

bool updateURLAllowed(const std::string& address, const std::string& base, const std::string& defaultServer) {
    std::string scheme;
    std::string host = urlHost(address, &scheme);
    if (scheme != "https" || host.empty()) return false;
    std::string official = urlHost(defaultServer);
    if (!official.empty() && (host == official || host == "www." + official)) return true;
    std::string answered = urlHost(base);
    return !answered.empty() && host == answered;
}

Result<VersionAnswer> fetchVersionInfo(DesktopApp& app) {
    std::vector<std::string> bases{trimSlashes(app.server())};
    if (bases[0] != app.defaultServer) bases.push_back(app.defaultServer);
    Error last("sürüm bilgisi alınamadı");
    for (const auto& base : bases) {
        HttpRequest req;
        req.url = base + "/api/agent/version";
        req.headers = {{"Accept", "application/json"}, {"User-Agent", kUpdateUserAgent}};
        req.timeout = std::chrono::seconds(15);
        req.maxBytes = 1u << 20;
        req.failOverLimit = false;
        req.caFile = app.http.caFile;
        HttpResponse resp = httpDo(req);
        if (resp.error && !(resp.gotStatus && resp.status > 0)) {
            last = *resp.error;
            continue;
        }
        if (resp.status != 200) {
            last = Error(strf("%s/api/agent/version HTTP %d", base, resp.status));
            continue;
        }
        versionInfo info;
        if (decodeJsonInto(resp.body, info) && info.ok && !info.latest.empty()) return VersionAnswer{info, base};
        last = Error(Tf("u.badVersion", base));
    }
    return fail(last);
}

Result<std::string> updateFolder(DesktopApp& app) {
    std::string cache = userCacheHome();
    std::string dir = cache.empty() ? joinPath(app.dir, "update") : joinPath(joinPath(cache, "KelvoraAgent"), "update");
    if (auto made = makeDirs(dir, 0700); !made) return fail(made.error());
    // The installer is run from here: the folder must be ours alone and no link to elsewhere.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return fail(strf("%s: %s", dir, std::strerror(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(strf("%s: güncelleme klasörü bu kullanıcıya ait değil", dir));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(strf("%s: %s", dir, std::strerror(errno)));
    return dir;
}

Result<std::string> downloadVerified(DesktopApp& app, const std::string& address, const std::string& expected,
                                     const std::string& version) {
    auto dir = updateFolder(app);
    if (!dir) return fail(dir.error());
    const std::string installer = joinPath(*dir, "kelvora-agent-setup-" + cleanVersion(version) + ".exe");
    const std::string part = installer + ".part";

    // O_NOFOLLOW: a link planted at the name must not send the download elsewhere.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(strf("open %s: %s", part, std::strerror(errno)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::optional<Error> copyErr;
    size_t copied = 0;

    HttpRequest req;
    req.url = address;
    req.headers = {{"User-Agent", kUpdateUserAgent}};
    req.timeout = std::chrono::seconds(600);
    stallBound(req);
    req.maxBytes = kMaxInstallerBytes + 1;
    req.failOverLimit = false;
    req.caFile = app.http.caFile;
    req.beforeBody = [&](long status, int64_t declared) {
        if (status != 200 || declared <= 0) return true;
        if (auto room = roomFor(*dir, static_cast<uint64_t>(declared)); !room) copyErr = room.error();
        return !copyErr;
    };
    req.bodyWriter = [&](long status, std::string_view piece) {
        if (status != 200) return false;  // nothing of an error page reaches the file
        for (size_t off = 0; off < piece.size();) {
            ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                copyErr = Error(strf("write %s: %s", part, std::strerror(errno)));
                return false;
            }
            off += static_cast<size_t>(n);
        }
        EVP_DigestUpdate(md.get(), piece.data(), piece.size());
        copied += piece.size();
        return true;
    };
    HttpResponse resp = httpDo(req);
    auto removePart = [&] { ::unlink(part.c_str()); };

    if (resp.status != 200 && resp.status > 0 && resp.gotStatus) {
        ::close(fd);
        removePart();
        return fail(Tf("u.dlHTTP", resp.status));
    }
    if (resp.error && !copyErr) {
        ::close(fd);
        removePart();
        return fail(Tf("u.dlErr", transferError(resp, kServiceSendStalled)));
    }
    std::optional<Error> closeErr;
    if (!copyErr && ::fsync(fd) != 0) closeErr = Error(strf("fsync %s: %s", part, std::strerror(errno)));
    if (::close(fd) != 0 && !closeErr) closeErr = Error(strf("close %s: %s", part, std::strerror(errno)));
    if (copyErr || closeErr) {
        removePart();
        return fail(Tf("u.dlWrite", copyErr ? copyErr->message : std::string("<nil>"),
                       closeErr ? closeErr->message : std::string("<nil>")));
    }
    if (copied > kMaxInstallerBytes) {
        removePart();
        return fail(T("u.tooBig"));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    std::string got = hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
    if (got != expected) {
        removePart();
        logf("güncelleme: SHA-256 UYUŞMUYOR (beklenen %s, gelen %s) — iptal", expected, got);
        return fail(T("u.shaFail"));
    }
    ::unlink(installer.c_str());
    if (::rename(part.c_str(), installer.c_str()) != 0) {
        std::string why = std::strerror(errno);
        removePart();
        return fail(strf("rename %s: %s", installer, why));
    }
    // On this system the installer is the program itself: it runs from the private folder.
    if (::chmod(installer.c_str(), 0700) != 0) return fail(strf("chmod %s: %s", installer, std::strerror(errno)));
    return installer;
}

Result<std::string> CheckUpdate(DesktopApp& app, bool manual) {
    std::unique_lock<std::mutex> lock(updateMu, std::try_to_lock);
    if (!lock.owns_lock()) return T("u.busy");
    logf("güncelleme: denetleniyor (kurulu %s, elle=%v)", kAgentVersion, manual);
    auto answer = fetchVersionInfo(app);
    if (!answer) return fail(Tf("u.noInfo", answer.error()));
    const versionInfo& v = answer->info;
    if (compareAgentVersions(v.latest, kAgentVersion) <= 0) {
        logf("güncelleme: güncel (sunucu %s)", v.latest);
        return Tf("u.upToDate", kAgentVersion);
    }
    logf("güncelleme: yeni sürüm %s (kurulum %s) bulundu", v.latest, v.installerVersion);
    if (!updateURLAllowed(v.url, answer->base, app.defaultServer))
        return fail(Tf("u.untrusted", truncate(redactURL(v.url), 120)));
    std::string expected = asciiLower(trimSpace(v.sha256));
    if (expected.size() != 64) return fail(T("u.noSha"));

    // Ending the agent now would cut a running job or a command's answer short: the update waits
    // for the next check instead.
    auto postpone = [&](const std::string& what) {
        logf("güncelleme: %s sürüyor, kurulum bir sonraki denetime bırakıldı", T(what));
        return Tf("u.postponed", T(what));
    };
    if (auto what = busyWork(); !what.empty()) return postpone(what);

    auto installer = downloadVerified(app, v.url, expected, v.latest);
    if (!installer) return fail(installer.error());
    logf("güncelleme: indirildi ve doğrulandı → %s", *installer);
    // The last look: from here to the exit (the installer's start, the save, the tray's removal)
    // no command check and no stream may begin, or the exit would cut it short.
    if (auto what = holdBackNewWork(); !what.empty()) return postpone(what);

    if (auto started = launchDetached(*installer, {"/S"}); !started) {
        letNewWorkStart();
        return fail(Tf("u.launch", started.error()));
    }
    logf("güncelleme: sessiz kurulum başlatıldı, ajan kapanıyor");
    (void)app.save();
    if (app.exitForUpdate) app.exitForUpdate();
    if (updateExit()) {
        updateExit()(0);
        letNewWorkStart();  // only a test's exit comes back
        return std::string();
    }
    exitProcess(0);
}

void DesktopApp::UpdateLoop() {
    clock->sleepFor(std::chrono::seconds(60));
    for (;;) {
        if (autoUpdateOn()) {
            // A check that fails in an unforeseen way is logged; the next one comes all the same.
            (void)runGuarded("güncelleme denetimi", [this] {
                if (auto r = CheckUpdate(*this, false); !r) logf("güncelleme: %v", r.error());
            });
        } else {
            logf("güncelleme: otomatik güncelleme kapalı, denetim atlandı");
        }
        clock->sleepFor(std::chrono::hours(6));
    }
}

}  // namespace kelvora
