// A bundle: a folder with an "Info.plist" information dictionary and, per
// language, "<lang>.lproj/InfoPlist.plist" with the keys that the language
// overrides. The application's own bundle is its resources folder.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace platform {

class Bundle {
  public:
    // The application's bundle (resourcesDirectory()); loaded once.
    static const Bundle& mainBundle();

    // Loads the bundle at `path`. Missing or unreadable files give empty
    // dictionaries. `language` picks the .lproj folder ("" = from $LANG,
    // falling back to "en").
    static Bundle atPath(const std::string& path, const std::string& language = "");

    Bundle(std::string path, nlohmann::json info, nlohmann::json localizedInfo);

    // The language of the user's locale ($LANG without region or encoding),
    // "en" when none is set.
    static std::string preferredLanguage();

    const std::string& path() const { return path_; }
    const nlohmann::json& infoDictionary() const { return info_; }
    const nlohmann::json& localizedInfoDictionary() const { return localizedInfo_; }

  private:
    std::string path_;
    nlohmann::json info_;
    nlohmann::json localizedInfo_;
};

}  // namespace platform
