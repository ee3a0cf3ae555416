// Helpers shared by the test programs.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace wntest {

// A fresh folder below the test run's private temporary folder, removed
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Collects system-log entries while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& fragment) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Runs the main loop until the condition holds or the time-out passes.
bool runMainUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);

}  // namespace wntest
