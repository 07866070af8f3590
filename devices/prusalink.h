#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/records.h"
#include "devices/http.h"
#include "devices/state.h"

namespace kelvora {

// PrusaLink (API v1): "X-Api-Key", or HTTP Digest for an apiKey of "user:password".
Result<PrinterState> readPrusalink(const PrinterSetting& s);

// One PrusaLink request: a plain apiKey goes as X-Api-Key; "user:password" sends the first request
// without credential and answers one Digest challenge. The body is sent from where it is (not
// copied): it must stay alive for the call.
PrinterReply prusalinkDo(const std::string& method, const std::string& url, const std::string& apiKey,
                         std::string_view body, const HttpHeaders& headers, std::chrono::milliseconds timeout);
Status prusalinkUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start);
Status prusalinkControl(const std::string& base, const std::string& apiKey, const std::string& verb,
                        const std::string& fileName);

}  // namespace kelvora
