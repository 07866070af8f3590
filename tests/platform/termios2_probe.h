#pragma once

namespace kelvora::termprobe {

struct TerminalSettings {
    unsigned ispeed = 0, ospeed = 0;
    bool eightBits = false, parity = false, twoStopBits = false, hangUpOnClose = false, hardwareFlow = false,
         local = false, receiver = false, raw = false;
};
bool probeTerminal(int fd, TerminalSettings& out);

}  // namespace kelvora::termprobe
