#include "service/ProgramSettings.h"

#include <functional>
#include <map>

#include "crypto/ListCipher.h"
#include "httpd/PeerAllowList.h"
#include "platform/Files.h"
#include "platform/Socket.h"
#include "support/AsciiText.h"
#include "support/CommandLine.h"

namespace ql {

namespace {

// Keeps empty parts instead of dropping them: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty part. The caller therefore gets to judge a stray comma.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // The test is <= so that a trailing comma still yields its empty part: for "a," the first round
  // stores "a" and sets pos to 2, which equals the size, and the second round stores "" and leaves
  // through the break.
  while (pos <= text.size()) {
    const std::size_t comma = text.find(',', pos);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    parts.push_back(text.substr(pos, end - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return parts;
}

using Setter = std::function<bool(ProgramSettings&, const std::string&)>;

// Sets a number from min to max (decimal digits only) into one field of one part of the settings.
template <class Part, class Number>
Setter NumberInto(Part ProgramSettings::*part, Number Part::*field, std::uint64_t min,
                  std::uint64_t max) {
  return [=](ProgramSettings& s, const std::string& v) {
    const std::optional<std::uint64_t> n = ParseDecimalIn(v, min, max);
    if (!n) return false;
    (s.*part).*field = static_cast<Number>(*n);
    return true;
  };
}

template <class Number>
Setter DaemonNumber(Number HttpDaemonSettings::*field, std::uint64_t min, std::uint64_t max) {
  return NumberInto(&ProgramSettings::daemon, field, min, max);
}

const std::map<std::string, Setter, std::less<>>& Options() {
  static const std::map<std::string, Setter, std::less<>> options = {
      {"--port", DaemonNumber(&HttpDaemonSettings::port, 1, 65535)},
      {"--listen",
       [](ProgramSettings& s, const std::string& v) {
         if (!platform::ParseIPv4(v)) return false;
         s.daemon.listenAddress = v;
         return true;
       }},
      {"--allow",
       [](ProgramSettings& s, const std::string& v) {
         std::vector<std::string> nets = SplitComma(v);
         for (const auto& n : nets)
           if (!IPv4Network::Parse(n)) return false;
         s.daemon.allowedPeers = std::move(nets);
         return true;
       }},
      {"--base-dir",
       [](ProgramSettings& s, const std::string& v) {
         if (v.empty()) return false;
         s.engine.baseDir = platform::WithTrailingSeparator(v);
         return true;
       }},
      {"--registry",
       [](ProgramSettings& s, const std::string& v) {
         s.registryPath = v;
         return !v.empty();
       }},
      {"--log-file",
       [](ProgramSettings& s, const std::string& v) {
         s.daemon.logFilePath = v;
         s.logFileGiven = true;
         return true;
       }},
      {"--list-key",
       [](ProgramSettings& s, const std::string& v) {
         const auto key = ListKeyTextFromHex(v);
         if (!key) return false;
         s.engine.keyText = *key;
         return true;
       }},
      {"--max-log-lines", DaemonNumber(&HttpDaemonSettings::maxLogLines, 1, 100000000)},
      {"--max-log-bytes", DaemonNumber(&HttpDaemonSettings::maxLogBytes, 1024, 1ll << 32)},
      {"--max-line-length", DaemonNumber(&HttpDaemonSettings::maxLineLength, 64, 1 << 30)},
      {"--max-header-lines", DaemonNumber(&HttpDaemonSettings::maxHeaderLines, 1, 1000000)},
      {"--max-header-bytes", DaemonNumber(&HttpDaemonSettings::maxHeaderBytes, 64, 1ll << 30)},
      {"--max-body", DaemonNumber(&HttpDaemonSettings::maxBodySize, 0, 1ll << 30)},
      {"--exchange-timeout-ms",
       DaemonNumber(&HttpDaemonSettings::exchangeTimeoutMs, 100, 86400000)},
      {"--max-connections", DaemonNumber(&HttpDaemonSettings::maxConnections, 1, 100000)},
      {"--max-verdicts", NumberInto(&ProgramSettings::engine,
                                    &WebAddressTestSettings::maxVerdictsPerExchange, 1, 1000000)},
      {"--list-wait-ms",
       NumberInto(&ProgramSettings::engine, &WebAddressTestSettings::listWaitMillis, 0, 60000)},
  };
  return options;
}

}  // namespace

std::optional<ProgramSettings> ParseProgramSettings(const std::vector<std::string>& args,
                                                    platform::Status* status) {
  const auto refuse = [status](std::string message) -> std::optional<ProgramSettings> {
    if (status) *status = platform::Status::InvalidInput(std::move(message));
    return std::nullopt;
  };
  if (status) *status = platform::Status::OK();
  ProgramSettings s;
  CommandLine line(args);
  while (line.Next()) {
    if (line.IsHelp()) {
      s.help = true;
      continue;
    }
    if (line.IsFlag("--version")) {
      s.version = true;
      continue;
    }
    if (line.IsFlag("--debug")) {
      s.debugOutput = true;
      continue;
    }
    // An option's value follows "=" only in the long form ("--name=VALUE").
    const std::string name = line.Word().rfind("--", 0) == 0 ? line.Name() : line.Word();
    const auto it = Options().find(name);
    if (it == Options().end()) {
      return refuse("unknown option: " + line.Word() + " (see --help)");
    }
    const std::optional<std::string> value = line.Value();
    if (!value) {
      return refuse("option " + name + " needs a value");
    }
    if (!it->second(s, *value)) {
      return refuse("bad value for " + name + ": " + *value);
    }
  }
  return s;
}

// The defaults quoted here are plain text and are not taken from the settings structs; a default
// changed there has to be changed here as well.
std::string ProgramHelpText() {
  return R"(Usage: DODUDir [switch] [options]

Judges web addresses for local clients over HTTP/1.0.

Switches (any letter case, after "/" or "-"):
  /INSTALL          register the service (POSIX: a systemd unit; --unit-dir DIR picks the
                    unit folder, default /etc/systemd/system); the options below are kept
                    for the installed service (on Windows too), relative paths made absolute
  /UNINSTALL        remove the service
  /SILENT           with either: no success message (failures are always shown)
  (none)            run as the service; on POSIX in the foreground until SIGTERM or SIGINT
                    (SIGUSR1 pauses, SIGUSR2 continues, SIGHUP checks the list files now)

Options:
  --port N                  port to listen on (default 21322)
  --listen ADDRESS          IPv4 interface to listen on (default 127.0.0.1; 0.0.0.0 = all)
  --allow NETWORKS          peers served, comma-separated IPv4 networks a.b.c.d/n
                            (default 127.0.0.0/8); others are closed without an answer
  --base-dir DIR            folder that holds Includes/ (default: the program's folder)
  --registry PATH           registry store (POSIX; default /var/lib/qlfirewall/registry.db
                            for root, else $XDG_STATE_HOME/qlfirewall/registry.db)
  --log-file PATH           event log file (Windows default C:\QLUpdate.log; POSIX
                            /var/log/qlfirewall/QLUpdate.log for root, else
                            $XDG_STATE_HOME/qlfirewall/QLUpdate.log); rotated at 16 MiB
  --list-key HEX            list key, 80 hex digits (default: the built-in key)
  --max-log-lines N         daemon log lines kept, oldest dropped first (default 100000)
  --max-log-bytes N         daemon log bytes kept, oldest lines dropped first
                            (default 16777216)
  --max-line-length N       longest request or header line in bytes (default 16384)
  --max-header-lines N      most header lines in one request (default 100)
  --max-header-bytes N      largest header block of one request in bytes (default 65536)
  --max-body N              largest request body in bytes (default 1048576)
  --exchange-timeout-ms N   total time one exchange may take (default 300000)
  --max-connections N       connection threads at once; more wait in the backlog (default 256)
  --max-verdicts N          most questions in one POST /verdicts exchange (default 256)
  --list-wait-ms N          how long a URL query that finds a list change under way waits
                            for it to load (default 100; 0: never waits)
  --debug                   debug output to standard error (POSIX)
  --version                 the program's version
  --help                    this text
)";
}

}  // namespace ql
