// User preferences: a JSON object in $XDG_CONFIG_HOME/wavenest/preferences.json
// layered over registered fallback values (the bundled defaults.plist).
// Only a regular file is read (a FIFO or device there is logged and left
// alone, and nothing is saved over it); a file that is not a JSON object
// nested at most kMaxNesting deep is moved aside to the first free name of
// "<file>.bad", "<file>.bad.2", ... and the preferences start empty.
// Thread-safe. Every change is written at once, atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Preferences {
  public:
    using Observer = std::function<void(const std::string& key)>;
    using Token = uint64_t;

    // The application's preferences; the file is read on first use.
    static Preferences& standard();

    // Preferences kept in `filePath` (tests); read at once.
    explicit Preferences(std::string filePath);

    const std::string& filePath() const { return path_; }

    // Fallback values for keys the user has not set; later registrations
    // override earlier ones key by key.
    void registerDefaults(const nlohmann::json& object);
    // Reads a property list (XML or binary) or JSON file of fallback values.
    // False, with a log line, when the file cannot be read.
    bool registerDefaultsFromFile(const std::string& path);

    // The user's value, else the fallback, else nothing.
    std::optional<nlohmann::json> object(const std::string& key) const;
    bool hasUserValue(const std::string& key) const;

    // Typed reads. The optional forms tell "absent" (or not convertible)
    // from a stored false/0/"". The plain forms give false/0/""/{} then.
    // Conversions follow the usual user-defaults rules: numbers and the
    // strings "YES"/"true"/"1" read as booleans, booleans as 0/1, decimal
    // strings as numbers.
    std::optional<bool> optionalBool(const std::string& key) const;
    std::optional<int64_t> optionalInteger(const std::string& key) const;
    std::optional<double> optionalDouble(const std::string& key) const;
    std::optional<std::string> optionalString(const std::string& key) const;
    bool boolForKey(const std::string& key) const { return optionalBool(key).value_or(false); }
    int64_t integerForKey(const std::string& key) const { return optionalInteger(key).value_or(0); }
    double doubleForKey(const std::string& key) const { return optionalDouble(key).value_or(0.0); }
    std::string stringForKey(const std::string& key) const {
        return optionalString(key).value_or(std::string());
    }
    // Only the string members of an array; empty when absent.
    std::vector<std::string> stringArrayForKey(const std::string& key) const;

    // Sets (or, with null, removes) the user's value and writes the file.
    // False when the file could not be written (the value is kept in memory).
    bool set(const std::string& key, nlohmann::json value);
    bool remove(const std::string& key) { return set(key, nullptr); }

    // Re-reads the file (values changed by another process).
    void reload();

    // Deepest nesting of arrays and objects a preferences file may have.
    static constexpr int kMaxNesting = 64;
    // The contents of a preferences file; nothing unless it is a JSON
    // object nested at most kMaxNesting deep. Any thread.
    static std::optional<nlohmann::json> parseFileText(const std::string& text);

    // Called on the setting thread after a key's user value changed.
    Token addObserver(const std::string& key, Observer observer);
    void removeObserver(Token token);

  private:
    void load();
    bool save() const;

    std::string path_;
    mutable std::mutex mutex_;
    nlohmann::json user_ = nlohmann::json::object();
    nlohmann::json defaults_ = nlohmann::json::object();
    // False while the file exists but cannot be read: it is never replaced.
    bool writable_ = true;
    struct Entry {
        Token token;
        std::string key;
        std::shared_ptr<Observer> observer;
    };
    std::vector<Entry> observers_;
    Token next_ = 1;
};

}  // namespace platform
