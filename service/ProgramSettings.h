// The program's settings: parsed once from the command line into one value and handed down.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "httpd/HttpDaemonSettings.h"
#include "platform/Status.h"
#include "webtest/WebAddressTest.h"

namespace ql {

struct ProgramSettings {
  HttpDaemonSettings daemon;
  WebAddressTestSettings engine;
  // The registry store (POSIX); empty: the default location.
  std::string registryPath;
  // Sends the debug output to standard error (POSIX; on Windows it always goes to the system).
  bool debugOutput = false;
  // Whether --log-file was given (the default log folder is created when it is missing).
  bool logFileGiven = false;
  bool help = false;
  bool version = false;
};

// Reads "--name value" and "--name=value" options. Nothing when an option is unknown, lacks its
// value or has a bad one; status then says which, as invalid input with a one-line message.
std::optional<ProgramSettings> ParseProgramSettings(const std::vector<std::string>& args,
                                                    platform::Status* status);

// The --help text.
std::string ProgramHelpText();

}  // namespace ql
