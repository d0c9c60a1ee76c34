#include "tools/WqlTool.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "crypto/ListCipher.h"
#include "feeds/ListImport.h"
#include "platform/Files.h"
#include "platform/PrivateFile.h"
#include "support/AsciiText.h"
#include "support/CommandLine.h"
#include "tools/FeedsCommand.h"
#include "tools/ListCheck.h"
#include "tools/ListExport.h"
#include "tools/Progress.h"
#include "webtest/ListFile.h"

namespace ql {
namespace {

constexpr int kDone = 0;
constexpr int kFileError = 1;
// wqltool check: problems found, and a file it cannot read.
constexpr int kCheckProblems = 1;
constexpr int kCheckUnreadable = 2;
// How many unreadable lines an import shows with their line numbers (all are counted).
constexpr std::size_t kShownUnreadable = 5;

constexpr std::string_view kUsage =
    "Usage: wqltool [--key HEX] encrypt PLAIN OUT\n"
    "       wqltool [--key HEX] decrypt WQL OUT\n"
    "       wqltool [--key HEX] import --kind cookies|domains|urls|exceptions --product NAME\n"
    "               [--format auto|hosts|domains|adblock|urls] [--append]\n"
    "               [--max-unreadable PERCENT] OUT.wql SOURCE...\n"
    "       wqltool [--key HEX] check [--list NAME] FILE.wql\n"
    "       wqltool [--key HEX] export --format rpz|unbound|dnsmasq|hosts [--serial N]\n"
    "               [--origin ZONE] [--exceptions EXCEPTIONS.wql] DOMAINS.wql [OUT]\n"
    "\n"
    "encrypt enciphers a plain-text list into a list file (.wql) as the service reads it;\n"
    "decrypt deciphers a list file back into plain text. Either file name may be \"-\" for\n"
    "standard input or standard output.\n"
    "\n"
    "import reads block lists as they are published (hosts files, one domain per line, the\n"
    "\"||domain^\" rules of ad-blocking lists, URL lists; \"-\" is standard input) and writes the\n"
    "list file for the kind: Cookies.wql and Domains.wql take \"domain=NAME\" lines,\n"
    "URL-Blacklist.wql \"NAME=address\" lines, NAME being the product the service reports;\n"
    "Exceptions.wql (hosts and addresses never reported) \"NAME=host\" and \"NAME=address\"\n"
    "lines, NAME being the exception's label.\n"
    "Entries keep their source order; repeats, blank lines and comments are skipped, and lines\n"
    "that cannot be read are counted and the first few shown. --format auto (the default)\n"
    "recognises each source's format. --append adds to an existing list file; without it an\n"
    "existing one is replaced, and that is said first. A rule is taken only with the reach it\n"
    "has in its source: rules that name a host go to the cookies and domains kinds, rules\n"
    "with a host and a path to urls; every other rule (one that matches inside addresses,\n"
    "\"-didomi.js\", an exception, a wildcard, ...) is skipped and counted by its kind.\n"
    "A source of which more than --max-unreadable percent (default 50) of its lines cannot be\n"
    "read fails the import (exit status 1) and nothing is written.\n"
    "\n"
    "check deciphers a list file and reports lines the service drops (no \"=\", empty value),\n"
    "entries that can never be the first match (repeats, or shadowed by an earlier entry),\n"
    "and GoodBankScripts patterns that do not compile or hit the match limit; in\n"
    "Exceptions.wql, values that cover nothing and entries an earlier one covers whole. The\n"
    "list is known by the file's name (Cookies.wql, ..., Exceptions.wql) or named with --list.\n"
    "Exit status 0: clean, 1: problems found, 2: the file cannot be read.\n"
    "\n"
    "export writes the host names that a Domains list flags for a DNS resolver (OUT, or\n"
    "standard output): rpz a response-policy zone (SOA serial: --serial N, default the time\n"
    "in seconds since 1970; its names fit a zone named --origin ZONE, default rpz.qlfirewall),\n"
    "unbound local-zone lines, dnsmasq address rules, hosts a hosts file. A name is refused\n"
    "where the service flags http://NAME/: a listed name and every name below it. Entries\n"
    "no DNS name can express, and parts a format cannot say (a hosts file names a listed\n"
    "name and its www. name alone), are left out and counted on standard error. With\n"
    "--exceptions, names an Exceptions list's host entries cover are never refused: entries\n"
    "within an excepted host are left out, and each excepted host is written to pass (not in\n"
    "a hosts file, which cannot say so).\n"
    "update, keygen and sign keep lists fed from published sources: see wqltool update --help.\n"
    "\n"
    "Every output file is written to a temporary file beside it and then renamed over it, so\n"
    "an interrupted run leaves the old file whole. Runs longer than a second show their\n"
    "progress on standard error when that is a terminal.\n"
    "\n"
    "  --key HEX        the list key as 80 hexadecimal digits (default: the built-in key);\n"
    "                   --list-key HEX is the same\n"
    "  -h, --help       show this text\n";

int Fail(std::ostream& err, int code, std::string_view message) {
  return Failure(err, "wqltool", code, message);
}

int UsageError(std::ostream& err, std::string_view message) {
  return Misuse(err, "wqltool", message);
}

std::string Named(const std::string& name) {
  return name == "-" ? std::string("standard input") : "'" + name + "'";
}

std::optional<std::string> ReadInput(const std::string& name, std::istream& in) {
  if (name != "-") return platform::ReadWholeFile(name);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool WriteOutput(const std::string& name, std::ostream& out, std::string_view bytes) {
  if (name != "-") return platform::WriteFileAtomically(name, bytes).ok();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return static_cast<bool>(out);
}

// The options of the sub-commands, gathered from the whole command line.
struct Options {
  std::string keyText{kDefaultListKeyHex};
  std::vector<std::string> positional;
  std::optional<std::string> kind, product, format, list, serial, origin, exceptions;
  bool append = false;
  unsigned maxUnreadable = kDefaultMaxUnreadablePercent;
  bool maxUnreadableGiven = false;
};

int Cipher(const Options& o, std::istream& in, std::ostream& out, std::ostream& err) {
  const std::string& command = o.positional[0];
  if (o.positional.size() != 3) {
    return UsageError(err, command + " takes an input and an output file name");
  }
  const std::string& inName = o.positional[1];
  const std::string& outName = o.positional[2];

  const std::optional<std::string> input = ReadInput(inName, in);
  if (!input) {
    return Fail(err, kFileError,
                inName == "-" ? "cannot read standard input" : "cannot read '" + inName + "'");
  }
  std::string result;
  {
    Progress progress(std::cerr, "wqltool " + command, "bytes", input->size());
    const auto note = [&](std::size_t done) { progress.Set(done); };
    result = command == "encrypt" ? EncipherListBytes(*input, o.keyText, note)
                                  : DecipherListBytes(*input, o.keyText, note);
  }
  if (!WriteOutput(outName, out, result)) {
    return Fail(err, kFileError,
                outName == "-" ? "cannot write standard output" : "cannot write '" + outName + "'");
  }
  return kDone;
}

// What one source gave an import, by kind of line.
struct SourceCounts {
  std::size_t duplicates = 0, unreadable = 0, values = 0, unusable = 0, other = 0;
  std::vector<std::pair<std::string, std::size_t>> skipped;  // by reason, in order first seen
};

// Reads one source's text into the builder: its unreadable lines are said (while fewer than
// kShownUnreadable have been, counted in shown), then a line that sums it up.
SourceCounts ImportSource(const std::string& source, const std::string& text, SourceFormat format,
                          ImportKind kind, ListBuilder& builder, std::size_t& shown,
                          std::ostream& err) {
  const std::string shownName = source == "-" ? "<stdin>" : source;
  const SourceFormat used = format == SourceFormat::Auto ? DetectSourceFormat(text) : format;
  const std::size_t addedBefore = builder.Added();
  SourceCounts c;
  Progress progress(std::cerr, "wqltool import " + (source == "-" ? "-" : source), "bytes",
                    text.size());
  SourceCallbacks callbacks;
  callbacks.value = [&](std::string_view value) {
    ++c.values;
    if (!builder.Add(value)) ++c.duplicates;
  };
  callbacks.unreadable = [&](std::size_t line, std::string_view reason) {
    ++c.unreadable;
    if (shown++ < kShownUnreadable)
      err << "wqltool: " << shownName << ':' << line << ": " << reason << '\n';
  };
  callbacks.unusable = [&](std::size_t, std::string_view reason) {
    ++c.unusable;
    const auto same = [&](const auto& counted) { return counted.first == reason; };
    const auto it = std::find_if(c.skipped.begin(), c.skipped.end(), same);
    if (it != c.skipped.end())
      ++it->second;
    else
      c.skipped.emplace_back(std::string(reason), 1);
  };
  callbacks.otherList = [&](std::size_t) { ++c.other; };
  callbacks.progress = [&](std::size_t done) { progress.Set(done); };
  ReadSource(text, used, kind, callbacks);
  err << "wqltool: " << shownName << ": " << SourceFormatName(used) << ", "
      << builder.Added() - addedBefore << " entries, " << c.duplicates << " duplicates, "
      << c.unreadable << " unreadable lines";
  if (c.other > 0)
    err << ", " << c.other << " rules for the "
        << (kind == ImportKind::Urls ? "Domains" : "URL-Blacklist") << " list";
  if (c.unusable > 0) err << ", " << c.unusable << " rules skipped";
  err << '\n';
  // What was skipped, by kind: rules to which no list entry gives the reach they have in the
  // source.
  for (const auto& [reason, count] : c.skipped)
    err << "wqltool: " << shownName << ": " << count << ' ' << reason << " skipped\n";
  return c;
}

// Says what a list file about to be replaced holds, and with how many entries. Only a regular
// file is replaced (a device or a FIFO is written to) and read here, so that nothing waits on a
// FIFO.
void SayReplaced(const std::string& outName, const std::string& keyText, ImportKind kind,
                 std::size_t added, std::ostream& err) {
  if (!platform::QueryFileStatus(outName).isFile) return;
  err << "wqltool: replacing '" << outName << "' ";
  const std::optional<std::string> old =
      platform::ReadRegularFile(outName, std::numeric_limits<std::uint64_t>::max(), nullptr);
  const std::string text = old ? DecipherListBytes(*old, keyText) : std::string();
  if (old && LooksLikeListText(text)) {
    std::size_t entries = 0;
    ForEachListLine(text, kind != ImportKind::Urls, [&](const ListLine&) { ++entries; });
    err << '(' << entries << " entries)";
  } else {
    err << "(no list under this key)";
  }
  err << " with " << added << " entries; --append adds instead\n";
}

int Import(const Options& o, std::istream& in, std::ostream& err) {
  if (!o.kind) return UsageError(err, "import needs --kind cookies|domains|urls|exceptions");
  const std::optional<ImportKind> kind = ImportKindFromName(*o.kind);
  if (!kind) return UsageError(err, "unknown --kind '" + *o.kind + "'");
  if (!o.product) return UsageError(err, "import needs --product NAME");
  if (const auto problem = ProductNameProblem(*o.product)) return UsageError(err, *problem);
  const std::optional<SourceFormat> format =
      SourceFormatFromName(o.format.value_or(std::string("auto")));
  if (!format) return UsageError(err, "unknown --format '" + *o.format + "'");
  if (o.positional.size() < 3) return UsageError(err, "import takes OUT.wql and a source");
  const std::string& outName = o.positional[1];
  if (outName == "-") return UsageError(err, "import writes a file, not standard output");
  if (std::count(o.positional.begin() + 2, o.positional.end(), "-") > 1)
    return UsageError(err, "standard input can be read only once");

  ListBuilder builder(*kind, *o.product);
  if (o.append && platform::FileExists(outName)) {
    const std::optional<std::string> bytes = platform::ReadWholeFile(outName);
    if (!bytes) return Fail(err, kFileError, "cannot read '" + outName + "'");
    const std::string text = DecipherListBytes(*bytes, o.keyText);
    if (!LooksLikeListText(text))
      return Fail(err, kFileError,
                  "'" + outName + "' does not decipher to a list; is the key right?");
    builder.AddExisting(text);
  }

  std::size_t duplicates = 0, unreadable = 0, shown = 0;
  std::vector<std::string> refused;  // sources with too large a share of unreadable lines
  for (std::size_t i = 2; i < o.positional.size(); ++i) {
    const std::string& source = o.positional[i];
    const std::optional<std::string> text = ReadInput(source, in);
    if (!text) return Fail(err, kFileError, "cannot read " + Named(source));
    const SourceCounts c = ImportSource(source, *text, *format, *kind, builder, shown, err);
    const std::size_t ruleLines = c.values + c.unreadable + c.unusable + c.other;
    if (c.unreadable > 0 &&
        c.unreadable * 100 > static_cast<std::size_t>(o.maxUnreadable) * ruleLines)
      refused.push_back(source == "-" ? "<stdin>" : source);
    duplicates += c.duplicates;
    unreadable += c.unreadable;
  }
  if (!refused.empty()) {
    std::string names;
    for (const std::string& n : refused) names += (names.empty() ? "" : ", ") + n;
    return Fail(err, kFileError,
                "more than " + std::to_string(o.maxUnreadable) + "% of the lines of " + names +
                    " cannot be read (is --format right?); '" + outName +
                    "' is left as it was (--max-unreadable 100 takes it anyway)");
  }
  if (builder.Added() == 0 && unreadable > 0)
    return Fail(err, kFileError,
                "no line of the sources could be read; '" + outName + "' is left as it was");

  std::string bytes;
  {
    Progress progress(std::cerr, "wqltool import: enciphering", "bytes", builder.Text().size());
    bytes =
        EncipherListBytes(builder.Text(), o.keyText, [&](std::size_t done) { progress.Set(done); });
  }
  // A list replaced without --append loses what it held: said before it is done.
  if (!o.append) SayReplaced(outName, o.keyText, *kind, builder.Added(), err);
  if (!platform::WriteFileAtomically(outName, bytes).ok())
    return Fail(err, kFileError, "cannot write '" + outName + "'");
  err << "wqltool: wrote " << builder.Added() << " entries to '" << outName << "' (" << duplicates
      << " duplicates dropped, " << unreadable << " unreadable lines)\n";
  return kDone;
}

int Check(const Options& o, std::ostream& out, std::ostream& err) {
  if (o.positional.size() != 2) return UsageError(err, "check takes one list file");
  const std::string& name = o.positional[1];
  std::optional<TDetectionKind> kind;
  const bool exceptions = o.list ? IsExceptionsListName(*o.list) : IsExceptionsFileName(name);
  if (!exceptions && o.list) {
    kind = ListKindFromName(*o.list);
    if (!kind) return UsageError(err, "unknown --list '" + *o.list + "'");
  } else if (!exceptions) {
    kind = ListKindFromFileName(name);
    if (!kind)
      return UsageError(err, "cannot tell which list '" + name +
                                 "' is; name it with --list Cookies|Domains|URL-Blacklist|"
                                 "GoodBanks|GoodBankScripts|Exceptions");
  }
  const std::optional<std::string> bytes =
      platform::FileExists(name) ? platform::ReadWholeFile(name) : std::nullopt;
  if (!bytes) return Fail(err, kCheckUnreadable, "cannot read '" + name + "'");
  const std::string text = DecipherListBytes(*bytes, o.keyText);
  if (!LooksLikeListText(text))
    return Fail(err, kCheckUnreadable,
                "'" + name + "' does not decipher to a list; is the key right?");

  CheckReport report;
  if (exceptions) {
    report = CheckExceptionsText(text);
  } else {
    Progress progress(std::cerr, "wqltool check", "lines");
    report = CheckListText(text, *kind, [&](std::size_t done, std::size_t total) {
      progress.SetTotal(total);
      progress.Set(done);
    });
  }
  for (const CheckProblem& p : report.problems)
    out << name << ':' << p.line << ": " << CheckProblemName(p.kind) << ": " << p.detail << '\n';
  out << name << ": " << report.lines << " lines, " << report.entries << " entries, "
      << report.comments << " comments, " << report.blank << " blank; " << report.problems.size()
      << " problems";
  if (!report.problems.empty()) {
    const char* sep = " (";
    for (std::size_t k = 0; k < kCheckProblemKinds; ++k) {
      const auto pk = static_cast<CheckProblemKind>(k);
      if (const std::size_t n = report.Count(pk)) {
        out << sep << CheckProblemName(pk) << ": " << n;
        sep = ", ";
      }
    }
    out << ')';
  }
  out << '\n';
  out.flush();
  return report.problems.empty() ? kDone : kCheckProblems;
}

int Export(const Options& o, std::ostream& out, std::ostream& err) {
  if (!o.format) return UsageError(err, "export needs --format rpz|unbound|dnsmasq|hosts");
  ExportSettings settings;
  const std::optional<ExportFormat> format = ExportFormatFromName(*o.format);
  if (!format) return UsageError(err, "unknown --format '" + *o.format + "'");
  settings.format = *format;
  settings.serial = ExportSerialNow();
  if (o.serial) {
    const std::optional<std::uint64_t> serial = ParseDecimal(*o.serial, UINT32_MAX);
    if (!serial) return UsageError(err, "--serial takes a number from 0 to 4294967295");
    settings.serial = static_cast<std::uint32_t>(*serial);
  }
  if (o.origin) {
    std::string zone = AsciiLower(*o.origin);
    if (!zone.empty() && zone.back() == '.') zone.pop_back();
    if (!ValidExportOrigin(zone))
      return UsageError(err,
                        "--origin takes a zone name: labels of letters, digits, '-' and "
                        "'_', at most 200 characters");
    settings.origin = zone;
  }
  if (o.positional.size() < 2 || o.positional.size() > 3)
    return UsageError(err, "export takes a Domains list file and an optional output file");
  const std::string& name = o.positional[1];
  const std::string outName = o.positional.size() == 3 ? o.positional[2] : "-";
  std::optional<std::string> bytes =
      platform::FileExists(name) ? platform::ReadWholeFile(name) : std::nullopt;
  if (!bytes) return Fail(err, kFileError, "cannot read '" + name + "'");
  const std::string text = DecipherListBytes(*bytes, o.keyText);
  bytes.reset();
  if (!LooksLikeListText(text))
    return Fail(err, kFileError, "'" + name + "' does not decipher to a list; is the key right?");
  std::optional<ExceptionList> exceptions;
  if (o.exceptions) {
    const std::optional<std::string> raw =
        platform::FileExists(*o.exceptions) ? platform::ReadWholeFile(*o.exceptions) : std::nullopt;
    if (!raw) return Fail(err, kFileError, "cannot read '" + *o.exceptions + "'");
    const std::string plain = DecipherListBytes(*raw, o.keyText);
    if (!LooksLikeListText(plain))
      return Fail(err, kFileError,
                  "'" + *o.exceptions + "' does not decipher to a list; is the key right?");
    exceptions = ExceptionList::FromText(plain);
    settings.exceptions = &*exceptions;
  }
  std::string result;
  platform::Status exported;
  const ExportReport report = ExportDomainsList(text, settings, result, &exported);
  if (!exported.ok()) return Fail(err, kFileError, exported.message());
  if (!WriteOutput(outName, out, result))
    return Fail(err, kFileError,
                outName == "-" ? "cannot write standard output" : "cannot write '" + outName + "'");
  const auto reasons = [&](const std::array<std::size_t, kExportSkips>& counts) {
    const char* separator = ": ";
    for (std::size_t k = 0; k < kExportSkips; ++k) {
      if (counts[k] == 0) continue;
      err << separator << ExportSkipName(static_cast<ExportSkip>(k)) << ' ' << counts[k];
      separator = ", ";
    }
  };
  err << "wqltool: exported " << report.written << " names from " << report.entries << " entries ("
      << report.repeats << " repeats, " << report.Skipped() << " left out";
  reasons(report.skipped);
  if (report.Partly() != 0) {
    err << "; " << report.Partly() << " in part";
    reasons(report.partly);
  }
  err << ")\n";
  if (exceptions)
    err << "wqltool: exceptions: " << report.excepted << " entries left out, " << report.passed
        << " excepted hosts written to pass\n";
  return kDone;
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  Options o;
  CommandLine line(args);
  while (line.Next()) {
    if (line.IsHelp()) {
      out << kUsage;
      out.flush();
      return kDone;
    }
    std::optional<std::string>* target = nullptr;
    if (line.Is("--kind")) target = &o.kind;
    if (line.Is("--product")) target = &o.product;
    if (line.Is("--format")) target = &o.format;
    if (line.Is("--list")) target = &o.list;
    if (line.Is("--serial")) target = &o.serial;
    if (line.Is("--origin")) target = &o.origin;
    if (line.Is("--exceptions")) target = &o.exceptions;
    if (target) {
      const std::string option = line.Name();
      *target = line.Value();
      if (!*target) return UsageError(err, option + " needs a value");
    } else if (line.IsFlag("--append")) {
      o.append = true;
    } else if (line.Is("--max-unreadable")) {
      const std::optional<std::uint64_t> v = line.Number(100);
      if (!v) return UsageError(err, "--max-unreadable takes a percentage from 0 to 100");
      o.maxUnreadable = static_cast<unsigned>(*v);
      o.maxUnreadableGiven = true;
    } else if (line.Is("--key") || line.Is("--list-key")) {
      const std::string option = line.Name();
      const std::optional<std::string> keyHex = line.Value();
      if (!keyHex) return UsageError(err, option + " needs a value");
      const std::optional<std::string> key = ListKeyTextFromHex(*keyHex);
      if (!key) {
        return UsageError(err, "the key must be exactly 80 hexadecimal digits, got " +
                                   std::to_string(keyHex->size()) + " characters");
      }
      o.keyText = *key;
    } else if (line.IsOption()) {
      return UsageError(err, "unknown option '" + line.Word() + "'");
    } else {
      o.positional.push_back(line.Word());
    }
  }
  if (o.positional.empty()) return UsageError(err, "no command given");
  const std::string& command = o.positional[0];
  const bool import = command == "import";
  const bool exporting = command == "export";
  if ((o.kind || o.product || o.append || o.maxUnreadableGiven) && !import)
    return UsageError(err, "--kind, --product, --append and --max-unreadable belong to import");
  if (o.format && !import && !exporting)
    return UsageError(err, "--format belongs to import and export");
  if ((o.serial || o.origin || o.exceptions) && !exporting)
    return UsageError(err, "--serial, --origin and --exceptions belong to export");
  if (o.list && command != "check") return UsageError(err, "--list belongs to check");
  if (command == "encrypt" || command == "decrypt") return Cipher(o, in, out, err);
  if (import) return Import(o, in, err);
  if (command == "check") return Check(o, out, err);
  if (exporting) return Export(o, out, err);
  return UsageError(err, "unknown command '" + command +
                             "', expected encrypt, decrypt, import, check, export, update, "
                             "keygen or sign");
}

}  // namespace

int RunWqlTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  // The list feed commands (update, keygen, sign) have a command line of their own.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" || args[i] == "--list-key") {
      ++i;
      continue;
    }
    if (args[i].empty() || args[i][0] != '-') {
      if (IsFeedsCommand(args[i])) return RunFeedsCommand(args, out, err);
      break;
    }
  }
  try {
    return Run(args, in, out, err);
  } catch (const std::exception& e) {
    // Out of memory for a huge file, or anything else unforeseen: a message, not a crash.
    return Fail(err, kFileError, e.what());
  }
}

}  // namespace ql
