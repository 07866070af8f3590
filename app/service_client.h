#pragma once

#include <cstddef>

#include "app/core.h"
#include "base/http.h"

namespace kelvora {

// Service replies are read up to this many bytes and cut there without notice.
inline constexpr size_t kServiceReplyMax = 2u << 20;

// One exchange with the service through the agent's client settings: one overall time-out for
// the whole exchange (reading the reply included), the reply cut at kServiceReplyMax, TLS always
// verified (against the system store, or the settings' CA file), redirects never followed.
HttpResponse serviceDo(const ServiceHttp& http, HttpRequest req);

}  // namespace kelvora
