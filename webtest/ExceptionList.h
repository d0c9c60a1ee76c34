// The exceptions an administrator keeps: hosts and addresses that are never reported, from the
// list file Includes\Exceptions.wql. A query that an exception covers is answered as clean on
// every route and counts no detection; the lists and the phishing analysis are not asked.
//
// The file is a list file like the others (enciphered with the list key, "Name=value" lines in
// the order of URL-Blacklist, "//" comments). Letter case is ignored throughout, as in every
// other list; a scheme ("http://", "https://", any "name://") in front of a value is ignored,
// so an entry covers its addresses under every scheme. Two forms of value:
//
// - A host entry (no "/", "?" or "#" after the host; "Intranet=intranet.example.org") covers
//   that host and every host below it, label by label: www.intranet.example.org is covered,
//   evilintranet.example.org is not. A leading "*." or "." changes nothing. An IP address
//   covers itself alone.
// - An address entry ("Docs=docs.example.org/public/") covers the addresses of exactly that
//   host whose path (with its query) begins with the entry's path, at a boundary: the entry ends
//   in "/", "?", "&", "=" or "#", or the address ends right after it or goes on with "/", "?" or
//   "#" there. "/public" thus covers /public and /public/x but not /publicity. A path with dot
//   segments or encoded dots ("/public/../admin") or a backslash is never covered: a browser
//   would take it elsewhere.
//
// Either form may name a port ("host:8080"): it then covers only addresses that name that
// port. A host is the one the address leads to: user information before "@" and a port are not
// part of it, and a host holding anything but letters, digits, "-", "_" and "." (or an IPv6
// address in brackets) is never covered. Cookie and domain queries are covered by host entries
// alone: a cookie domain (a leading "." aside) or a domain that is an excepted host or lies
// below one. Values that are no such form (a "@" in the host, an empty label, a path without a
// host, a path with dot segments that no address could be covered by) are no entry: they are
// counted as ignored and cover nothing.
//
// When several entries cover a query, the first in the file is the one reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql {

// The kinds of query an exception can cover.
enum class ExceptionQuery : std::uint8_t { kCookie, kDomain, kUrl };

// The entry that covered a query.
struct ExceptionEntry {
  std::string_view name;   // the label the administrator gave it
  std::string_view value;  // as loaded: upper-cased, without a scheme
  std::size_t line = 0;    // its line in the file, from 1
};

class ExceptionList {
 public:
  // The entries of a list file's deciphered text, in file order.
  static ExceptionList FromText(std::string_view text);

  bool Empty() const { return entries_.empty(); }
  std::size_t EntryCount() const { return entries_.size(); }
  // Lines with "=" and a value that is no entry form (see above), by line number from 1.
  std::size_t Ignored() const { return ignored_.size(); }
  const std::vector<std::uint32_t>& IgnoredLines() const { return ignored_; }
  // The entries as Name=Value lines, in file order; entry i as found.
  std::vector<std::string> Entries() const;
  ExceptionEntry EntryAt(std::size_t i) const { return Found(entries_[i]); }
  // The hosts whose host entries name no port and are no IP address (what a resolver can let
  // through: the host and every name below it), upper case, in file order, each once.
  std::vector<std::string_view> NamedHosts() const;

  // The first entry that covers a query of the kind about value (as given in the query; case
  // does not matter), or nothing.
  std::optional<ExceptionEntry> Covering(ExceptionQuery kind, std::string_view value) const;

 private:
  struct Entry {
    std::uint32_t nameBegin, nameLength;  // in text_
    std::uint32_t valueBegin, valueLength;
    std::uint32_t pathBegin, pathLength;  // in text_, from its "/"; empty: a host entry
    std::uint32_t line;
    std::uint32_t port;  // 0: any port
    std::uint32_t host;  // its host, in hosts_
    bool exact;          // a host entry that covers its host alone (an IP address)
  };
  // A host that entries name (upper case, in text_) and its entries, in file order.
  struct Host {
    std::uint32_t begin, length;
    std::vector<std::uint32_t> entries;
  };
  // The host of hash h and text host (any case), or null.
  const Host* FindHost(std::uint64_t h, std::string_view host) const;
  const Entry* FirstFor(const Host& host, std::uint32_t port, std::string_view path,
                        bool implicitSlash, bool exactHost, bool hostEntriesOnly) const;
  ExceptionEntry Found(const Entry& e) const;

  std::string text_;  // names, values, hosts and paths of the entries, upper-cased but names
  std::vector<Entry> entries_;
  std::vector<Host> hosts_;
  // Open addressing by the hash of a host taken from its last character to its first, so that
  // one pass over a query's host gives the hashes of all the hosts above it.
  struct Slot {
    std::uint32_t tag;   // the hash's upper half
    std::uint32_t host;  // kEmptySlot: free
  };
  std::vector<Slot> slots_;
  std::uint64_t seed_ = 0;
  std::vector<std::uint32_t> ignored_;
};

}  // namespace ql
