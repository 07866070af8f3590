#pragma once

#include <functional>
#include <string>

namespace kelvora {

// The one running agent of a user's session.
// False only when another agent already holds the instance; any other failure lets this
// process go on as the only instance. The hold lasts for the life of the process.
bool acquireSingleInstance();
// Asks the running agent to quit. False when no agent listens.
bool signalQuit();
// Starts one task that calls handler once when a quit request arrives. Without the means to
// listen it returns and nothing watches.
void watchQuitEvent(std::function<void()> handler);

}  // namespace kelvora
