// The background loops before their work exists: each only waits, for the life of the process.
// Each body is replaced where its loop is built.
#include <chrono>

#include "app/core.h"

namespace kelvora {
namespace {
[[noreturn]] void waitForever(Clock& clock) {
    for (;;) clock.sleepFor(std::chrono::hours(24));
}
}  // namespace

void DesktopApp::SoftwareLoop() { waitForever(*clock); }

}  // namespace kelvora
