// The parts of the desktop services that are the same on every system: the starter in use,
// the handlers that the interface installs, and the link of the last balloon.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/strings.h"
#include "platform/desktop.h"
#include "platform/desktop_common.h"

namespace kelvora {
namespace {

std::mutex starterMu;
ProgramStarter* currentStarter = nullptr;

std::mutex handlerMu;
ConfirmHandler confirmHandler;
ToastHandler toastHandler;

std::mutex noticeLinkMu;
std::string noticeLink;

// The cause of a refused start: the system's code.
constexpr std::string_view kStartCode = "start code ";

}  // namespace

Error startRefused(std::string message, int code) {
    return Error(std::move(message), Error(std::string(kStartCode) + std::to_string(code)));
}

std::optional<int> startRefusalCode(const Error& e) {
    if (!e.cause || !startsWith(e.cause->message, kStartCode)) return std::nullopt;
    auto code = parseInt(std::string_view(e.cause->message).substr(kStartCode.size()));
    if (!code || *code < INT32_MIN || *code > INT32_MAX) return std::nullopt;
    return static_cast<int>(*code);
}

ProgramStarter& programStarter() {
    std::lock_guard<std::mutex> lock(starterMu);
    return currentStarter ? *currentStarter : systemStarter();
}

void setProgramStarter(ProgramStarter* starter) {
    std::lock_guard<std::mutex> lock(starterMu);
    currentStarter = starter;
}

Status launchDetached(const std::string& program, const std::vector<std::string>& arguments) {
    return programStarter().start(program, arguments);
}

void ConfirmWithdrawal::withdraw() {
    std::lock_guard<std::mutex> lock(mu_);
    if (withdrawn_) return;
    withdrawn_ = true;
    if (closer_) closer_();
}

bool ConfirmWithdrawal::withdrawn() {
    std::lock_guard<std::mutex> lock(mu_);
    return withdrawn_;
}

void ConfirmWithdrawal::setCloser(std::function<void()> closer) {
    std::lock_guard<std::mutex> lock(mu_);
    closer_ = std::move(closer);
    if (withdrawn_ && closer_) closer_();
}

ConfirmHandler confirmHandlerNow() {
    std::lock_guard<std::mutex> lock(handlerMu);
    return confirmHandler;
}

void setConfirmHandler(ConfirmHandler handler) {
    std::lock_guard<std::mutex> lock(handlerMu);
    confirmHandler = std::move(handler);
}

void setToastHandler(ToastHandler handler) {
    std::lock_guard<std::mutex> lock(handlerMu);
    toastHandler = std::move(handler);
}

Status showToast(const std::string& title, const std::string& message, const std::string& link) {
    ToastHandler h;
    {
        std::lock_guard<std::mutex> lock(handlerMu);
        h = toastHandler;
    }
    if (!h) return fail(kInvalidWindowHandle);
    if (startsWith(link, "https://") || startsWith(link, "http://")) setLastNoticeLink(link);
    return h(title, message);
}

std::string lastNoticeLink() {
    std::lock_guard<std::mutex> lock(noticeLinkMu);
    return noticeLink;
}

void setLastNoticeLink(std::string link) {
    std::lock_guard<std::mutex> lock(noticeLinkMu);
    noticeLink = std::move(link);
}

bool displayLanguageTurkish(const std::function<std::string(const char* name)>& env) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string v = env(name);
        if (std::string_view(name) == "LANGUAGE") {
            // A list of preferences ("tr:en"); the first one counts.
            std::string first;
            for (const auto& part : split(v, ":"))
                if (!part.empty()) {
                    first = part;
                    break;
                }
            v = first;
        }
        if (v.empty()) continue;
        std::string lang = v.substr(0, v.find_first_of("_.@"));
        return equalFold(lang, "tr");
    }
    return false;
}

}  // namespace kelvora
