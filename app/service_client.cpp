#include "app/service_client.h"

namespace kelvora {

HttpResponse serviceDo(const ServiceHttp& http, HttpRequest req) {
    req.timeout = http.timeout;
    req.connectTimeout = std::chrono::milliseconds(0);
    req.maxBytes = kServiceReplyMax;
    req.failOverLimit = false;
    req.verifyTls = true;
    req.caFile = http.caFile;
    // A copy: the client lives to the end of a request that started.
    if (auto client = http.client) return client->Do(req);
    return httpDo(req);
}

}  // namespace kelvora
