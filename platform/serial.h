#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvora {

// One open serial port, raw 8N1. The modem control lines are left as the driver set them, and
// closing does not drop them, so a board that resets on DTR is reset at most by its first open.
// The cause a read or write failure wraps when the port is gone for good: the other side hung up
// or the device node vanished. Nothing comes back on that handle; the device must be opened anew.
inline constexpr const char* kSerialGone = "serial port gone";
// The cause an open failure wraps when another program holds the port (busy, locked), as opposed
// to a port that is not there.
inline constexpr const char* kSerialInUse = "serial port in use";
// The cause an open failure wraps when this user may not open the port: on Linux the device
// belongs to a group (dialout on Debian) that the user is not in.
inline constexpr const char* kSerialNoAccess = "serial port not permitted";

class SerialPort {
public:
    virtual ~SerialPort() = default;
    // Writes all of data (short writes are continued) within the time-out. One lock serialises
    // writers, so two writes never interleave. A port that is gone fails with kSerialGone.
    virtual Status write(std::string_view data, std::chrono::milliseconds timeout) = 0;
    // Up to max bytes; an empty text when nothing came within the time-out. A port that is gone
    // (its device unplugged or switched off, its node removed) fails at once with kSerialGone.
    virtual Result<std::string> read(size_t max, std::chrono::milliseconds timeout) = 0;
    // The device the port was opened on.
    virtual const std::string& path() const = 0;
};

// The device path of a port name: a name with a "/" is a path (a leading "/" added when it lacks
// one, so "dev/ttyACM0" is "/dev/ttyACM0"), a bare name lives in /dev ("ttyUSB0").
std::string serialDevicePath(std::string_view name);

// Opens the port for this process alone (exclusive mode and a lock on the device) at any baud rate.
Result<std::unique_ptr<SerialPort>> openSerialPort(std::string_view name, int baud);

// The group whose members may open the port ("dialout" for a USB serial adapter on Debian), by
// the device's own group where it can be read.
std::string serialPortGroup(std::string_view name);

// The serial ports the system knows (device paths on Linux).
Result<std::vector<std::string>> listSerialPortNames();

}  // namespace kelvora
