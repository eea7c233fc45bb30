// UTC times as the admin API writes and reads them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace palvex {

// "2026-12-14T22:38:44.123Z" (milliseconds, truncated) for microseconds since the epoch.
std::string FormatIsoMillis(int64_t us);

// Reads "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC, a real calendar date,
// years 1970-9999) into microseconds since the epoch. False for anything else.
bool ParseIsoUtc(std::string_view text, int64_t* us);

}  // namespace palvex
