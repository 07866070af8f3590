// The settings of a terminal as the kernel keeps them, read through termios2 so that a baud rate
// outside the standard list shows as itself. Kept apart: <asm/termbits.h> clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "tests/platform/termios2_probe.h"

namespace kelvora::termprobe {

bool probeTerminal(int fd, TerminalSettings& out) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    out.ispeed = t.c_ispeed;
    out.ospeed = t.c_ospeed;
    out.eightBits = (t.c_cflag & CSIZE) == CS8;
    out.parity = (t.c_cflag & PARENB) != 0;
    out.twoStopBits = (t.c_cflag & CSTOPB) != 0;
    out.hangUpOnClose = (t.c_cflag & HUPCL) != 0;
    out.hardwareFlow = (t.c_cflag & CRTSCTS) != 0;
    out.local = (t.c_cflag & CLOCAL) != 0;
    out.receiver = (t.c_cflag & CREAD) != 0;
    out.raw = t.c_lflag == 0 && t.c_oflag == 0 && t.c_iflag == 0;
    return true;
}

}  // namespace kelvora::termprobe
