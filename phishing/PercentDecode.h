// Percent decoding of web addresses, as the phishing analysis reads them.
#pragma once

#include <string>
#include <string_view>

namespace ql {

// Percent escapes of the byte values 10..255 replaced. Escapes are decoded in byte-value order,
// upper-case hex digits before lower-case ones, and a "%" that an escape produced can start a
// further escape that is decoded later in that order ("%2541" gives "A", "%2520" stays "%20").
// Escapes of bytes below 10 and escapes that mix letter cases ("%aB") stay as they are.
std::string PercentDecode(std::string_view s);

}  // namespace ql
