#pragma once
// How lifetimes are read from the command line and how fingerprints, sizes,
// counts and times are shown to people. Pure functions, apart from the clock
// and the local time zone that formatWhen reads.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "openpgp/fingerprint.h"

namespace mervanto {

// A --ttl text ("24h", "90m", "3d", "1.5d") as whole hours, rounded up.
Result<int64_t> parseTTLHours(std::string_view text);

// Upper case in groups of four separated by single spaces; the OpenPGP
// library shows fingerprints in its messages the same way.
using openpgp::groupFingerprint;

// "0 bytes", "1023 bytes", "1.5 KB", "1 MB", "5120 GB" (units of 1024).
std::string humanBytes(int64_t n);

// "Tue Mar 5 3:04 PM (in 2h)" in the local zone, or "... (passed)".
std::string formatWhen(const Time& t);
std::string formatWhen(const Time& t, const Time& now);

// "Jan 2, 2006" and "Jan 2, 2006 3:04 PM" in the local zone.
std::string formatDate(const Time& t);
std::string formatDateTime(const Time& t);

// "1 file", "0 files", "2 files".
std::string plural(int64_t n, std::string_view word);

// A duration text: an optional sign and pieces like "1h", "1.5m", "300ms"
// (units ns, us, µs, ms, s, m, h), or "0". The error names what is wrong.
Result<Duration> parseDuration(std::string_view text);

}  // namespace mervanto
