// The program entry: settings, the modules' start-up in their order, the service application,
// and the teardown in the reverse order.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "service/ProgramModules.h"
#include "service/ProgramSettings.h"
#include "service/ServiceUnitFirewall.h"

int main(int argc, char** argv) {
  // Before anything else, and so before any thread exists: a control signal that comes while
  // the modules start (the lists load) waits for the service dispatcher instead of ending the
  // process.
  ql::platform::BlockControlSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  ql::platform::Status refused;
  const auto settings =
      ql::ParseProgramSettings(ql::TServiceApplication::ProgramArguments(args), &refused);
  if (!settings) {
    std::cerr << "DODUDir: " << refused.message() << "\n";
    return 2;
  }
  if (settings->help) {
    std::cout << ql::ProgramHelpText();
    return 0;
  }
  if (settings->version) {
    std::cout << "DODUDir " QL_VERSION "\n";
    return 0;
  }
  if (settings->debugOutput) ql::platform::SetDebugOutputEnabled(true);
  if (!settings->registryPath.empty()) ql::platform::SetRegistryStorePath(settings->registryPath);
  // The default log folder is ours to make; a folder named by --log-file is the user's, and
  // while it is missing nothing is logged there.
  if (!settings->logFileGiven)
    (void)ql::platform::CreateDirectories(
        ql::platform::ParentDirectory(settings->daemon.logFilePath));

  int code = 0;
  try {
    const ql::ProgramModules modules(*settings);
    ql::TServiceApplication app(args);
    app.SetPathOptions({"--base-dir", "--registry", "--log-file"});
    app.CreateService<ql::TQLFirewallService>(settings->daemon, modules.Engine());
    // 1 also when the service stopped for a failure (the listener's socket error).
    code = app.Run();
    // Leaving the block frees the service module (and with it the listener), then the modules
    // in reverse order.
  } catch (const std::exception& e) {  // the program's boundary: a start-up that could not be
                                       // done (no thread, no memory) ends here, with a word
    std::cerr << "DODUDir: " << e.what() << "\n";
    code = 1;
  }

  // Connection threads are waited for only briefly (ProgramModules): one may still be finishing
  // an exchange. They hold what they use, but the run-time's own exit work (static objects) must
  // not race with them, so the process ends here, after the program's own orderly teardown.
  std::fflush(nullptr);
  std::_Exit(code);
}
