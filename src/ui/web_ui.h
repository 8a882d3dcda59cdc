#pragma once

#include <string>
#include <vector>

#include "ui/routes.h"

namespace halvane {

// Serves the connector page on 127.0.0.1, shows it in an app window and blocks until the
// window closes; then stops the connector it ran, waits for requests in progress and, for a
// persistent pairing the user neither disconnected nor cleared, starts a background connector
// to take over. False when the listener or the window failed: the terminal takes over.
bool runWebUI(const std::string& configDir, const std::string& apiURL, RunConnectorFn runConnector);

// "/" + 48 lower-case hex digits of fresh random bytes + "/": the secret part of every URL.
std::string newUIBasePath();

// The arguments after the program's path that hand a persistent pairing of configDir over to a
// background connector: "--background", and "--config-dir" with the absolute directory unless
// it is the default one (the background process must find the same pairing).
std::vector<std::string> backgroundHandOverArguments(const std::string& configDir);

}  // namespace halvane
