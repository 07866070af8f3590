#pragma once

// Between the shared desktop services and their system's own file.

#include "platform/desktop.h"

namespace kelvora {

// This system's way to start programs (the starter used unless a test installs another).
ProgramStarter& systemStarter();
// The Yes/No handler that the interface installed, if any.
ConfirmHandler confirmHandlerNow();

}  // namespace kelvora
