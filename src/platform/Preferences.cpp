/*
 * Keeps the user's values and the registered fallbacks as two JSON objects in memory; the typed
 * reads go through object(), which looks in the first and then in the second. load() fills the
 * user's object from the file and decides whether saving is allowed, and set() changes it, saves
 * it and then tells the observers. The mutex guards both objects, the writable_ flag and the
 * observer list.
 */
#include "platform/Preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/JsonNesting.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SystemLog.h"

namespace platform {

namespace {
constexpr size_t kMaxPreferencesBytes = 16u << 20;

// Skips leading blanks, which from_chars does not do, and ignores whatever follows the number: "
// 12 px" gives 12 and "3.7" gives 3. Text that starts with no number, a leading plus sign or a
// value outside 64 bits gives nothing.
std::optional<int64_t> parseInteger(const std::string& s) {
    int64_t v = 0;
    const char* b = s.data();
    const char* e = b + s.size();
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    auto [ptr, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || ptr == b) return std::nullopt;
    return v;
}
}  // namespace

Preferences& Preferences::standard() {
    static Preferences* p = [] {
        auto* prefs = new Preferences(joinPath(configHome(), "wavenest/preferences.json"));
        return prefs;
    }();
    return *p;
}

Preferences::Preferences(std::string filePath) : path_(std::move(filePath)) { load(); }

namespace {

enum class ReadResult { Missing, Read, Unreadable, NotRegular };

// Reads the whole file, opened without blocking (a FIFO or a device at the
// path must not hang the reader) and read only when it is a regular file
// of at most `maxBytes`.
ReadResult readRegularFile(const std::string& path, std::string& out, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Only a name that does not exist counts as missing, which covers a first start without the
    // folder. A refused permission must not, or the next change would write over the file.
    if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
    struct stat st {};
    ReadResult result = ReadResult::Read;
    if (::fstat(fd, &st) != 0) {
        result = ReadResult::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        result = ReadResult::NotRegular;
    } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        result = ReadResult::Unreadable;
    } else {
        out.clear();
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // The limit is checked again because the file can grow after fstat. The test for n < 0
            // comes first, so a negative count never reaches the unsigned sum.
            if (n < 0 || out.size() + static_cast<size_t>(n) > maxBytes) {
                result = ReadResult::Unreadable;
                break;
            }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return result;
}

// Moves a broken file aside to the first free name of `path`.bad,
// `path`.bad.2, ... so that an earlier one is kept too. The name used, or
// nothing when none could be taken.
std::optional<std::string> setAside(const std::string& path) {
    for (int i = 1; i <= 1000; ++i) {
        std::string target = path + ".bad" + (i == 1 ? std::string() : "." + std::to_string(i));
        // The check for an existing name and the rename are one step, so a file that another
        // process creates at the target meanwhile is not overwritten.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST) continue;
        // Other errors, such as a missing permission, would meet the next name too, so the search
        // ends. load() logs errno after an empty result, so nothing that changes it belongs before
        // the return.
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        // A file system without no-replace renames: a new link fails on an
        // existing name too.
        if (::link(path.c_str(), target.c_str()) == 0) {
            ::unlink(path.c_str());
            return target;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> Preferences::parseFileText(const std::string& text) {
    // The nesting is measured before parsing: values nested without bound
    // would be copied and destroyed recursively later.
    if (jsonNestsDeeperThan(text, kMaxNesting)) return std::nullopt;
    // With exceptions off, broken text gives a discarded value, which is not an object either; the
    // one test below refuses it together with valid text such as [1].
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

// Reads and parses without the lock, which is taken only to store the result. When the file can be
// neither used nor set aside, user_ stays as it was, so a failed reload keeps the earlier values
// in memory.
void Preferences::load() {
    std::string text;
    // Stays an empty object when the file is missing or was set aside; both cases end in the
    // normal store below, with saving on.
    nlohmann::json parsed = nlohmann::json::object();
    ReadResult read = readRegularFile(path_, text, kMaxPreferencesBytes);
    if (read == ReadResult::Unreadable || read == ReadResult::NotRegular) {
        // Unreadable (permissions, too large, an I/O error, not a file): keep
        // what is there as it is and do not write over it with defaults.
        if (read == ReadResult::NotRegular) {
            systemLogf(
                "preferences file %s is not a regular file; it is not read and changes "
                "will not be saved",
                path_.c_str());
        } else {
            systemLogf("cannot read preferences file %s; changes will not be saved", path_.c_str());
        }
        std::lock_guard lock(mutex_);
        writable_ = false;
        return;
    }
    if (read == ReadResult::Read) {
        if (auto j = parseFileText(text)) {
            parsed = std::move(*j);
        } else {
            // Keep the broken file for the user instead of overwriting it
            // silently at the next change.
            auto kept = setAside(path_);
            if (!kept) {
                systemLogf(
                    "preferences file %s is not a JSON object nested at most %d deep and "
                    "cannot be set aside (%s); changes will not be saved",
                    path_.c_str(), kMaxNesting, std::strerror(errno));
                std::lock_guard lock(mutex_);
                writable_ = false;
                return;
            }
            systemLogf(
                "preferences file %s is not a JSON object nested at most %d deep; kept as "
                "%s, starting empty",
                path_.c_str(), kMaxNesting, kept->c_str());
        }
    }
    std::lock_guard lock(mutex_);
    user_ = std::move(parsed);
    writable_ = true;
}

// Observers are not told of values that changed in the file, and a file that has disappeared
// leaves no user values. The fallbacks stay.
void Preferences::reload() { load(); }

// Needs mutex_ held by the caller, as set() does; locking here would deadlock, since the mutex is
// not recursive.
bool Preferences::save() const {
    if (!writable_) return false;
    auto slash = path_.rfind('/');
    if (slash != std::string::npos && !createDirectories(path_.substr(0, slash), 0700)) {
        systemLogf("could not create the folder of %s", path_.c_str());
        return false;
    }
    if (!writeFileAtomically(path_, user_.dump(2) + "\n", 0600)) {
        systemLogf("could not write preferences to %s", path_.c_str());
        return false;
    }
    return true;
}

void Preferences::registerDefaults(const nlohmann::json& object) {
    if (!object.is_object()) return;
    std::lock_guard lock(mutex_);
    // Merged by top-level key only: {"a":{"x":1}} followed by {"a":{"y":2}} leaves {"y":2} under
    // a.
    for (auto& [k, v] : object.items()) defaults_[k] = v;
}

bool Preferences::registerDefaultsFromFile(const std::string& path) {
    std::optional<nlohmann::json> values;
    if (path.size() > 5 && path.substr(path.size() - 5) == ".json") {
        std::string text;
        if (readFile(path, text, kMaxPreferencesBytes)) {
            auto j = nlohmann::json::parse(text, nullptr, false);
            if (!j.is_discarded()) values = std::move(j);
        }
    } else {
        values = readPlistFile(path, kMaxPreferencesBytes);
    }
    if (!values || !values->is_object()) {
        systemLogf("could not read default preferences from %s", path.c_str());
        return false;
    }
    registerDefaults(*values);
    return true;
}

std::optional<nlohmann::json> Preferences::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // A null counts as absent in both objects, so a null in the file lets the fallback through.
    // The value is copied out, so the result stays valid after the lock is released.
    if (auto it = user_.find(key); it != user_.end() && !it->is_null()) return *it;
    if (auto it = defaults_.find(key); it != defaults_.end() && !it->is_null()) return *it;
    return std::nullopt;
}

bool Preferences::hasUserValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return user_.contains(key);
}

std::optional<bool> Preferences::optionalBool(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<int64_t>() != 0;
    if (v->is_number_float()) return v->get<double>() != 0.0;
    // A string gives an answer whatever it says: "1" and "2 items" are true, "0" and "NO" are
    // false. Arrays and objects end in nothing.
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        if (s == "YES" || s == "yes" || s == "true" || s == "TRUE") return true;
        if (auto n = parseInteger(s)) return *n != 0;
        return false;
    }
    return std::nullopt;
}

std::optional<int64_t> Preferences::optionalInteger(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // 9.2e18 lies just under 2^63 (about 9.223e18); converting a double beyond the range of
        // int64_t is undefined. Within the range the fraction is cut off, so -2.7 gives -2.
        if (!std::isfinite(d) || d > 9.2e18 || d < -9.2e18) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    if (v->is_string()) return parseInteger(v->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> Preferences::optionalDouble(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        char* end = nullptr;
        // strtod reports a value out of range through errno and does not clear it on success.
        // "1e999" is refused this way and "inf" by the isfinite test, while "2.5 s" gives 2.5.
        errno = 0;
        double d = std::strtod(s.c_str(), &end);
        if (end == s.c_str() || errno != 0 || !std::isfinite(d)) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

std::optional<std::string> Preferences::optionalString(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
    return std::nullopt;
}

std::vector<std::string> Preferences::stringArrayForKey(const std::string& key) const {
    std::vector<std::string> out;
    auto v = object(key);
    if (!v || !v->is_array()) return out;
    for (const auto& item : *v) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

bool Preferences::set(const std::string& key, nlohmann::json value) {
    bool saved;
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        if (value.is_null()) {
            user_.erase(key);
        } else {
            user_[key] = std::move(value);
        }
        saved = save();
        // The shared pointers keep an observer alive if it is removed before its call, which also
        // means that a call can still arrive after removeObserver() has returned.
        for (const auto& e : observers_) {
            if (e.key == key) targets.push_back(e.observer);
        }
    }
    // Called without the lock, so an observer may read, set or remove observers without a
    // deadlock. The calls are made even when saving failed, because the value in memory has
    // changed.
    for (auto& o : targets) (*o)(key);
    return saved;
}

Preferences::Token Preferences::addObserver(const std::string& key, Observer observer) {
    std::lock_guard lock(mutex_);
    // Tokens count up from 1 and are not reused, so an old token cannot remove a newer observer.
    Token t = next_++;
    observers_.push_back({t, key, std::make_shared<Observer>(std::move(observer))});
    return t;
}

void Preferences::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [token](const Entry& e) { return e.token == token; });
}

}  // namespace platform
