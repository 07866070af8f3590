#include "platform/serial.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/strings.h"
#include "tests/peers/fake_marlin.h"
#include "tests/peers/peers.h"
#include "tests/platform/termios2_probe.h"

using namespace kelvora;
using namespace std::chrono_literals;
using kelvora::peers::PtyPair;

namespace {

// Everything the master side has to give within `wait`.
std::string drainMaster(int master, std::chrono::milliseconds wait) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char tmp[4096];
        ssize_t n = ::read(master, tmp, sizeof tmp);
        if (n > 0) out.append(tmp, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

TEST(SerialPort, DevicePaths) {
    EXPECT_EQ(serialDevicePath("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(serialDevicePath("dev/ttyACM0"), "/dev/ttyACM0");
    EXPECT_EQ(serialDevicePath("/dev/ttyACM0"), "/dev/ttyACM0");
    EXPECT_EQ(serialDevicePath("dev/serial/by-id/usb-Prusa"), "/dev/serial/by-id/usb-Prusa");
    EXPECT_EQ(serialDevicePath("COM3"), "/dev/COM3");
}

TEST(SerialPort, OpensRaw8N1AtAnyBaudWithoutHangUpOnClose) {
    PtyPair pty;
    auto port = openSerialPort(pty.slavePath(), 250000);
    ASSERT_TRUE(port) << port.error().message;
    termprobe::TerminalSettings t;
    ASSERT_TRUE(termprobe::probeTerminal(pty.slave(), t));
    EXPECT_EQ(t.ospeed, 250000u);
    EXPECT_EQ(t.ispeed, 250000u);
    EXPECT_TRUE(t.eightBits);
    EXPECT_FALSE(t.parity);
    EXPECT_FALSE(t.twoStopBits);
    EXPECT_FALSE(t.hangUpOnClose);  // closing must not drop DTR and reset the board
    EXPECT_FALSE(t.hardwareFlow);
    EXPECT_TRUE(t.local);
    EXPECT_TRUE(t.receiver);
    EXPECT_TRUE(t.raw);
    EXPECT_EQ((*port)->path(), pty.slavePath());
}

TEST(SerialPort, OneUserAtATime) {
    PtyPair pty;
    auto first = openSerialPort(pty.slavePath(), 115200);
    ASSERT_TRUE(first) << first.error().message;
    auto second = openSerialPort(pty.slavePath(), 115200);
    ASSERT_FALSE(second);
    // The lock refuses the second user; without CAP_SYS_ADMIN the first one's exclusive mode
    // refuses it already at the open.
    const std::string msg = second.error().message;
    EXPECT_TRUE(msg == "lock " + pty.slavePath() + ": " + std::strerror(EWOULDBLOCK) ||
                msg == "open " + pty.slavePath() + ": " + std::strerror(EBUSY))
        << msg;
    first->reset();
    auto third = openSerialPort(pty.slavePath(), 115200);
    EXPECT_TRUE(third) << third.error().message;

    auto notATerminal = openSerialPort("/dev/null", 115200);
    ASSERT_FALSE(notATerminal);
    EXPECT_EQ(notATerminal.error().message, std::string("open /dev/null: ") + std::strerror(ENOTTY));
}

TEST(SerialPort, ReadsWritesAndTimeOuts) {
    PtyPair pty;
    auto port = openSerialPort(pty.slavePath(), 115200);
    ASSERT_TRUE(port);
    SerialPort& sp = **port;

    ASSERT_TRUE(sp.write("M105\n", 1s));
    EXPECT_EQ(drainMaster(pty.master(), 100ms), "M105\n");
    ASSERT_EQ(::write(pty.master(), "ok\n", 3), 3);
    auto got = sp.read(4096, 1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "ok\n");

    const auto t0 = std::chrono::steady_clock::now();
    got = sp.read(4096, 150ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");  // nothing within the time-out
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

    // A write larger than the terminal's buffer goes out whole while the other side reads slowly.
    std::string big;
    for (int i = 0; big.size() < 256 * 1024; ++i) big += "G1 X" + std::to_string(i) + "\n";
    std::string received;
    std::thread reader([&] { received = drainMaster(pty.master(), 1500ms); });
    auto w = sp.write(big, 5s);
    reader.join();
    EXPECT_TRUE(w) << w.error().message;
    EXPECT_EQ(received.size(), big.size());
    EXPECT_TRUE(received == big);

    // Nobody reads: the write ends at its time-out.
    auto stuck = sp.write(big, 200ms);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().message, "write " + pty.slavePath() + ": i/o timeout");
}

// A port whose device went away fails at once, and says so, instead of reading as a silent
// printer until some time-out: the other side hung up, or the device node vanished.
TEST(SerialPort, APortThatIsGoneFailsAtOnce) {
    {
        PtyPair pty;
        auto port = openSerialPort(pty.slavePath(), 115200);
        ASSERT_TRUE(port);
        pty.closeMaster();
        auto got = (*port)->read(64, 30s);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(kSerialGone)) << got.error().message;
        EXPECT_TRUE(startsWith(got.error().message, "read " + pty.slavePath() + ": ")) << got.error().message;
        auto w = (*port)->write("M105\n", 30s);
        if (!w) {  // a hung-up terminal may still swallow a write; one that fails says why
            EXPECT_TRUE(w.error().is(kSerialGone)) << w.error().message;
        }
    }
    {
        PtyPair pty;
        peers::TempDir dir;
        const std::string link = dir.file("usb-Marlin");
        ASSERT_EQ(::symlink(pty.slavePath().c_str(), link.c_str()), 0);
        auto port = openSerialPort(link, 115200);
        ASSERT_TRUE(port) << port.error().message;
        auto got = (*port)->read(64, 50ms);
        ASSERT_TRUE(got) << got.error().message;  // there, and silent
        EXPECT_EQ(*got, "");
        ASSERT_EQ(::unlink(link.c_str()), 0);
        got = (*port)->read(64, 50ms);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(kSerialGone)) << got.error().message;
        EXPECT_EQ(got.error().message, "read " + link + ": device node gone");
    }
}

// Only a port that another program holds, or that may not be opened, is said to be in use.
TEST(SerialPort, OpenFailuresSayWhetherThePortIsInUse) {
    PtyPair pty;
    auto first = openSerialPort(pty.slavePath(), 115200);
    ASSERT_TRUE(first);
    auto second = openSerialPort(pty.slavePath(), 115200);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(kSerialInUse)) << second.error().message;
    auto missing = openSerialPort("/dev/kelvora-no-such-port", 115200);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().is(kSerialInUse)) << missing.error().message;
    auto notATerminal = openSerialPort("/dev/null", 115200);
    ASSERT_FALSE(notATerminal);
    EXPECT_FALSE(notATerminal.error().is(kSerialInUse)) << notATerminal.error().message;
    // A device of a group this user is not in (rw for its owner and group only): not permitted,
    // which is no port in use; the group is the device's own.
    PtyPair other;
    ASSERT_EQ(::chmod(other.slavePath().c_str(), 0660), 0);
    const std::string kinds = peers::runAsNobody([&] {
        auto opened = openSerialPort(other.slavePath(), 115200);
        if (opened) return std::string("opened");
        return std::string(opened.error().is(kSerialNoAccess) ? "no access" : "") +
               (opened.error().is(kSerialInUse) ? " in use" : "") + ": " + opened.error().message;
    });
    EXPECT_EQ(kinds, "no access: open " + other.slavePath() + ": " + std::strerror(EACCES));
    struct stat st {};
    ASSERT_EQ(::stat(other.slavePath().c_str(), &st), 0);
    const group* g = ::getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(serialPortGroup(other.slavePath()), g->gr_name);
    EXPECT_EQ(serialPortGroup("/dev/kelvora-no-such-port"), "dialout");
}

TEST(SerialPort, ListsPorts) {
    auto names = listSerialPortNames();
    ASSERT_TRUE(names) << names.error().message;
    for (const auto& n : *names) EXPECT_TRUE(startsWith(n, "/dev/")) << n;
}
