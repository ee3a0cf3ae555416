// Version and build-number arithmetic of the updater (the version group).
// Versions are compared component by component as whole numbers, never as
// decimal fractions: "10.10" is above "10.6" and "15.10" above "15.5".
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace KRVersion {

// The components of a dotted version text: each piece between dots read as
// its leading decimal digits (leading blanks skipped; no digits gives 0;
// saturating at UINT64_MAX). An empty text gives no component.
std::vector<uint64_t> components(std::string_view text);

// <0, 0 or >0 as `a` is below, equal to or above `b`; missing trailing
// components count as 0 ("10.6" equals "10.6.0").
int compareComponents(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);
int compare(std::string_view a, std::string_view b);

// A build number: the leading decimal digits after optional blanks and one
// sign; no digits gives 0; saturating at INT64_MIN/INT64_MAX.
int64_t buildNumber(std::string_view text);

}  // namespace KRVersion
