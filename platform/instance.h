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
// Starts one task that calls handler once when a quit request arrives, with what asked: "--quit"
// for a request from another process, else the signal's name ("SIGTERM", "SIGINT"). Without the
// means to listen it returns and nothing watches. Call it only while holding the instance.
void watchQuitEvent(std::function<void(const std::string& by)> handler);

// The folder that holds the instance lock and the quit socket: the session's runtime folder,
// else the configuration folder. Tests point it elsewhere with setInstanceDir (empty restores
// the default); the choice is read at each call above.
std::string instanceDir();
void setInstanceDir(std::string dir);

}  // namespace kelvora
