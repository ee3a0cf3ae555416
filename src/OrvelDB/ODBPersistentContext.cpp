/*
 * Keeps an optional base folder behind a mutex and turns a checked database name into a file path,
 * which ODBPersistentDatabase then opens.
 */
#include "OrvelDB/ODBPersistentContext.h"

#include "OrvelDB/ODBPersistentDatabase.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

void ODBPersistentContext::setBaseDir(std::optional<std::string> baseDir) {
    std::lock_guard lock(baseDirMutex_);
    baseDir_ = std::move(baseDir);
}

std::optional<std::string> ODBPersistentContext::baseDir() {
    std::lock_guard lock(baseDirMutex_);
    return baseDir_;
}

std::shared_ptr<ODBLocalDatabase> ODBPersistentContext::createDatabaseWithName(
    const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        platform::systemLogf("refusing database name \"%s\": not a plain file name", name.c_str());
        return nullptr;
    }
    // A copy taken under the lock, which is released before the file is opened: a setBaseDir on
    // another thread neither waits for that nor changes this path.
    auto folder = baseDir();
    std::optional<std::string> path;
    if (folder) path = platform::joinPath(*folder, name + ".sqlite");
    return ODBPersistentDatabase::databaseWithName(name, path);
}
