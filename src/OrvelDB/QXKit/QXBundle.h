// Bundle information helpers (the bundle extension group). Absent keys give
// no value. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/Bundle.h"

namespace QXBundle {

// "CFBundleShortVersionString", localized first.
std::optional<std::string> versionString(const platform::Bundle& bundle);
// "CFBundleVersion" of the information dictionary (never localized).
std::optional<std::string> bundleVersion(const platform::Bundle& bundle);
// "<versionString> (<bundleVersion>)"; an absent value reads "(null)", as
// a missing object prints (so "1.0 ((null))").
std::string versionInfo(const platform::Bundle& bundle);
// "CFBundleName", localized first.
std::optional<std::string> bundleName(const platform::Bundle& bundle);
// "CFBundleDisplayName" of the localized dictionary only, else bundleName.
std::optional<std::string> bundleDisplayName(const platform::Bundle& bundle);

// $XDG_DATA_HOME and $XDG_CACHE_HOME joined with the lower-case bundle name
// ("wavenest" for the application); not created.
std::string applicationSupportFolder(const platform::Bundle& bundle);
std::string applicationCachesDirectory(const platform::Bundle& bundle);

}  // namespace QXBundle
