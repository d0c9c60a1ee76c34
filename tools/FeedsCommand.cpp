#include "tools/FeedsCommand.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include "crypto/ListCipher.h"
#include "feeds/FeedSignature.h"
#include "feeds/FeedUpdate.h"
#include "feeds/FeedsFile.h"
#include "platform/Files.h"
#include "platform/HttpFetch.h"
#include "platform/PrivateFile.h"
#include "platform/Status.h"
#include "support/CommandLine.h"

#ifndef QL_VERSION
#define QL_VERSION "unknown"
#endif

namespace ql {
namespace {

constexpr int kDone = 0;
constexpr int kFileError = 1;

constexpr std::string_view kDefaultFeedsFile = "/etc/qlfirewall/feeds.conf";
constexpr std::string_view kDefaultBaseDir = "/var/lib/qlfirewall/";
constexpr std::uint64_t kMaxSecretKeyBytes = 4096;

constexpr std::string_view kUsage =
    "Usage: wqltool [--key HEX] update [--feeds FILE] [--base-dir DIR] [--state-dir DIR]\n"
    "               [--force] [--timeout SECONDS] [--connect-timeout SECONDS]\n"
    "               [--max-size BYTES] [--max-redirects N] [--max-unreadable PERCENT]\n"
    "               [--max-shrink PERCENT] [--max-product BYTES]\n"
    "       wqltool keygen SECRET-KEY-FILE\n"
    "       wqltool sign [--max-size BYTES] SECRET-KEY-FILE FILE...\n"
    "\n"
    "update fetches every feed of the feeds file (conditionally: an unchanged feed costs one\n"
    "small request), checks it (the signature of a feed with a key, the share of lines that\n"
    "can be read, how much it shrank) and keeps it as the feed's last good copy in the state\n"
    "folder; a feed that fails keeps its last good copy. Every list that a feed feeds is built\n"
    "from the last good copies of all its feeds, in the order of the file, repeats dropped, and\n"
    "written into DIR/Includes/ (which must exist) through a temporary file renamed over the\n"
    "list, so the service picks it up by itself. One line per feed and per list goes to\n"
    "standard error.\n"
    "Exit status 0: all fine; 1: some feed kept its old copy or some list was not written;\n"
    "2: nothing could be done (no feed could be fetched, no DIR/Includes/, a bad feeds file or\n"
    "command line).\n"
    "\n"
    "  --feeds FILE             the feeds file (default /etc/qlfirewall/feeds.conf)\n"
    "  --base-dir DIR           the folder that holds the service's Includes/ (default\n"
    "                           /var/lib/qlfirewall/)\n"
    "  --state-dir DIR          the feeds' last good copies (default DIR/feeds/ of --base-dir)\n"
    "  --force                  install feeds and lists that shrank by more than --max-shrink\n"
    "  --timeout SECONDS        longest fetch of one feed (default 300)\n"
    "  --connect-timeout SECONDS  longest wait for a connection (default 15)\n"
    "  --max-size BYTES         largest feed taken, or file signed (default 134217728)\n"
    "  --max-redirects N        redirects followed per fetch (default 5)\n"
    "  --max-unreadable PERCENT a feed with a larger share of unreadable lines is refused\n"
    "                           (default 50)\n"
    "  --max-shrink PERCENT     a feed or list that loses a larger share of its entries is\n"
    "                           refused (default 50)\n"
    "  --max-product BYTES      longest product name, in the feeds file or a wql feed\n"
    "                           (default 256)\n"
    "  --key HEX                the list key as 80 hexadecimal digits (default: the built-in key)\n"
    "\n"
    "keygen makes an Ed25519 key pair for a list publisher: the secret key goes to\n"
    "SECRET-KEY-FILE (a new file only its owner can read), the public key, which a feed names as\n"
    "its key, to SECRET-KEY-FILE.pub and standard output; neither file may exist already. sign\n"
    "writes FILE.sig beside each FILE: the detached signature that a feed with a key fetches\n"
    "from its address followed by \".sig\", and the public key that made it. sign takes only a\n"
    "secret key file that its group and others cannot read (chmod 600).\n";

int Fail(std::ostream& err, int code, std::string_view message) {
  return Failure(err, "wqltool", code, message);
}

int UsageError(std::ostream& err, const std::string& message) {
  return Misuse(err, "wqltool update", message);
}

struct Options {
  std::vector<std::string> positional;
  std::string feeds{kDefaultFeedsFile};
  std::string baseDir{kDefaultBaseDir};
  std::optional<std::string> stateDir;
  FeedUpdateSettings settings;
  bool updateOptions = false;  // an option only update takes
  bool sizeOption = false;     // --max-size: update and sign
  bool help = false;           // -h, --help
};

platform::Status Misused(std::string what) {
  return platform::Status::InvalidInput(std::move(what));
}

// Parses the command line into o; not ok, of the invalid-input kind, with the usage error.
platform::Status Parse(const std::vector<std::string>& args, Options& o) {
  CommandLine line(args);
  while (line.Next()) {
    if (line.IsHelp()) {
      o.help = true;
      return platform::Status::OK();
    }
    const std::string name = line.Name();
    if (line.IsFlag("--force")) {
      o.settings.force = true;
      o.updateOptions = true;
    } else if (line.Is("--key") || line.Is("--list-key")) {
      const auto hex = line.Value();
      if (!hex) return Misused(name + " needs a value");
      const auto key = ListKeyTextFromHex(*hex);
      if (!key) return Misused("the key must be exactly 80 hexadecimal digits");
      o.settings.keyText = *key;
    } else if (line.Is("--feeds") || line.Is("--base-dir") || line.Is("--state-dir")) {
      const auto v = line.Value();
      if (!v || v->empty()) return Misused(name + " needs a value");
      if (name == "--feeds") o.feeds = *v;
      if (name == "--base-dir") o.baseDir = *v;
      if (name == "--state-dir") o.stateDir = *v;
      o.updateOptions = true;
    } else if (line.Is("--timeout") || line.Is("--connect-timeout")) {
      const auto v = line.Number(86400);
      if (!v || *v == 0) return Misused(name + " takes a number of seconds from 1 to 86400");
      (name == "--timeout" ? o.settings.limits.timeoutSeconds
                           : o.settings.limits.connectTimeoutSeconds) = static_cast<long>(*v);
      o.updateOptions = true;
    } else if (line.Is("--max-size")) {
      const auto v = line.Number(std::uint64_t{1} << 40);
      if (!v || *v == 0) return Misused("--max-size takes a number of bytes");
      o.settings.limits.maxBytes = *v;
      o.sizeOption = true;
    } else if (line.Is("--max-product")) {
      const auto v = line.Number(1u << 20);
      if (!v || *v == 0) return Misused("--max-product takes a number of bytes from 1 to 1048576");
      o.settings.maxProductBytes = static_cast<std::size_t>(*v);
      o.updateOptions = true;
    } else if (line.Is("--max-redirects")) {
      const auto v = line.Number(50);
      if (!v) return Misused("--max-redirects takes a number from 0 to 50");
      o.settings.limits.maxRedirects = static_cast<long>(*v);
      o.updateOptions = true;
    } else if (line.Is("--max-unreadable") || line.Is("--max-shrink")) {
      const auto v = line.Number(100);
      if (!v) return Misused(name + " takes a percentage from 0 to 100");
      (name == "--max-unreadable" ? o.settings.maxUnreadablePercent : o.settings.maxShrinkPercent) =
          static_cast<unsigned>(*v);
      o.updateOptions = true;
    } else if (line.IsOption()) {
      return Misused("unknown option '" + line.Word() + "'");
    } else {
      o.positional.push_back(line.Word());
    }
  }
  return platform::Status::OK();
}

int Update(Options& o, std::ostream& err) {
  if (o.positional.size() != 1) return UsageError(err, "update takes no file names");
  platform::Status read;
  const std::optional<std::string> text =
      platform::ReadRegularFile(o.feeds, kMaxFeedsFileBytes, &read);
  if (!text)
    return Fail(err, kMisuse, "cannot read the feeds file '" + o.feeds + "': " + read.message());
  const FeedsFileResult parsed = ParseFeedsFile(*text, o.settings.maxProductBytes);
  if (!parsed.errors.empty()) {
    for (const std::string& e : parsed.errors) err << "wqltool: " << o.feeds << ": " << e << '\n';
    return Fail(err, kMisuse, "the feeds file has errors; nothing was fetched");
  }
  FeedUpdateSettings& s = o.settings;
  const std::string base = platform::WithTrailingSeparator(o.baseDir);
  s.includesDir = base + "Includes";
  s.stateDir = o.stateDir ? *o.stateDir : base + "feeds";
  s.userAgent = "wqltool/" QL_VERSION;
  const std::unique_ptr<platform::HttpFetcher> fetcher = platform::MakeHttpFetcher();
  return UpdateFeeds(parsed.feeds, s, *fetcher, err);
}

int Keygen(const Options& o, std::ostream& out, std::ostream& err) {
  if (o.positional.size() != 2) return UsageError(err, "keygen takes the secret key file's name");
  const std::string& path = o.positional[1];
  const std::optional<SigningKeyPair> pair = MakeSigningKeyPair();
  if (!pair) return Fail(err, kFileError, "the signature library cannot be set up");
  // Both files are new (never one that exists, never through a link); the secret goes first so
  // that a public key is never left without its secret.
  if (const platform::Status st = platform::WriteNewPrivateFile(path, pair->secretText); !st.ok())
    return Fail(err, kFileError, "cannot make '" + path + "': " + st.message());
  if (const platform::Status st = platform::WriteNewFile(path + ".pub", pair->publicHex + "\n");
      !st.ok()) {
    (void)platform::RemoveFile(path);
    return Fail(err, kFileError,
                "cannot make '" + path + ".pub': " + st.message() + "; no key was made");
  }
  out << pair->publicHex << '\n';
  out.flush();
  err << "wqltool: the secret key is in '" << path << "' (keep it private), the public key in '"
      << path << ".pub'\n";
  return kDone;
}

int Sign(const Options& o, std::ostream& err) {
  if (o.positional.size() < 3) return UsageError(err, "sign takes the secret key file and files");
  platform::Status read;
  const std::optional<std::string> secret =
      platform::ReadPrivateFile(o.positional[1], kMaxSecretKeyBytes, &read);
  if (!secret)
    return Fail(err, kFileError, "will not sign with '" + o.positional[1] + "': " + read.message());
  for (std::size_t i = 2; i < o.positional.size(); ++i) {
    const std::string& file = o.positional[i];
    const std::optional<std::string> bytes =
        platform::ReadRegularFile(file, o.settings.limits.maxBytes, &read);
    if (!bytes) return Fail(err, kFileError, "cannot read '" + file + "': " + read.message());
    platform::Status problem;
    const std::optional<std::string> sig = SignDetached(*bytes, *secret, &problem);
    if (!sig) return Fail(err, kFileError, "'" + o.positional[1] + "': " + problem.message());
    if (const platform::Status st = platform::WriteFileAtomically(file + ".sig", *sig); !st.ok())
      return Fail(err, kFileError, "cannot write '" + file + ".sig': " + st.message());
    err << "wqltool: signed '" << file << "' into '" << file << ".sig'\n";
  }
  return kDone;
}

}  // namespace

bool IsFeedsCommand(std::string_view command) {
  return command == "update" || command == "keygen" || command == "sign";
}

int RunFeedsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    Options o;
    if (const platform::Status parsed = Parse(args, o); !parsed.ok())
      return UsageError(err, parsed.message());
    if (o.help) {
      out << kUsage;
      out.flush();
      return kDone;
    }
    if (o.positional.empty()) return UsageError(err, "no command given");
    const std::string& command = o.positional[0];
    if ((command != "update" && o.updateOptions) ||
        (command != "update" && command != "sign" && o.sizeOption))
      return UsageError(err, "the options given belong to update");
    if (command == "update") return Update(o, err);
    if (command == "keygen") return Keygen(o, out, err);
    if (command == "sign") return Sign(o, err);
    return UsageError(err, "unknown command '" + command + "'");
  } catch (const std::exception& e) {
    return Fail(err, kMisuse, e.what());
  }
}

}  // namespace ql
