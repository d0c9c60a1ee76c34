// The Domains and URL-Blacklist lists in the compact forms that browsers judge every request
// with, built once per published snapshot:
//
// - the filter (for a browser whose extension judges each request itself): for every entry a
//   4-byte hash of its key, so that the few requests whose address may match are confirmed by
//   one URL query and every other request is let through at once. The key of an entry value
//   (which always begins with "." or "/") is the value up to its second separator ("." or "/")
//   after the first character, or up to its first when it has only one. An address that
//   contains the value contains the key at one of its separators, ending at the next or the one
//   after, so testing those two spans at each separator of the address misses no match. A value
//   with no separator after its first character stands whole (a literal), tested at every
//   separator by its length.
// - the names (for a browser that judges requests by its own rules): the Domains entries that
//   are plain host names, as host names, and the entries that are not, as lower-case texts that
//   an address contains.
//
// Both carry the lists' version, which changes with every published snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql {

class LoadedList;

// FNV-1a, 32 bits, over the bytes.
std::uint32_t FilterKeyHash(std::string_view bytes);

// The key of an entry value; nothing when the value stands whole.
std::optional<std::string_view> FilterKeyOf(std::string_view value);

// Whether the text (upper case) is one of the engine's host names: letters, digits, "-" and
// "." between labels, as Chromium's rules take them.
bool IsPlainHostName(std::string_view text);

struct CompactFilter {
  // Sorted, without repeats: the keys of entries compared with the host alone, of those
  // compared with the whole address, and the hashes of the literals of each.
  std::vector<std::uint32_t> host, full, hostLiteral, fullLiteral;
  std::vector<std::uint32_t> literalLengths;  // sorted, without repeats
};

// Whether an address (as the URL query takes it, upper case) may match an entry of the filter:
// true for every address that an entry matches, and for a few more.
bool FilterMayMatch(const CompactFilter& filter, std::string_view full);

struct CompactLists {
  std::string version;
  CompactFilter filter;
  std::size_t values = 0;  // entry values of both lists (a listed domain is two)
  std::size_t hosts = 0;   // host names in names
  std::size_t addresses = 0;
  std::size_t left = 0;    // entries the names cannot carry (a browser's own rules cannot say them)
  std::size_t excepted = 0;  // excepted host names in names
  std::string filterBody;  // the answer of "/lists/filter"
  std::string namesBody;   // the answer of "/lists/names"
};

// excepted: the hosts of the administrator's exceptions (ExceptionList::NamedHosts, upper case),
// which the names carry too, so that a browser that judges by its own rules lets through what
// the service would answer as clean.
std::shared_ptr<const CompactLists> BuildCompactLists(
    const LoadedList& domains, const LoadedList& urls, std::string version,
    const std::vector<std::string_view>& excepted = {});

}  // namespace ql
