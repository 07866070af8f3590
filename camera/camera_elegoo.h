#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace kelvora {

// The Elegoo camera: the stream must be switched on first, over SDCP on a Centauri Carbon or
// over the CC2's own MQTT broker (method 1042).
Result<std::string> elegooVideoSwitch(const std::string& host, const std::string& accessCode);
Status cc2EnableVideo(const std::string& host, const std::string& accessCode);
// {"id":1,"method":1042,"params":{"enable":<flag>}}
std::string cc2VideoRequest(bool enable);
// elegooSnapshot with the clock its waits between passes run on.
Result<std::string> elegooSnapshotOn(Clock& clock, const std::string& url, const std::string& baseUrl,
                                     const std::string& accessCode);

}  // namespace kelvora
