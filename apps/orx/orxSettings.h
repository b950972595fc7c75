// The agent's settings in the configuration file (conf.xml).
#pragma once

#include <cstdint>
#include <string_view>

namespace Orx {

// A whole number from min to max, digits only (no sign, blank or fraction).
bool ParseWholeNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t& value);

// The setting key as a whole number from min to max. An unset key gives dflt;
// any other value is logged, saying what to give, and gives dflt too (0 is
// shown as "no limit").
uint64_t ReadSetting(const char* key, uint64_t dflt, uint64_t min, uint64_t max);

} // namespace Orx
