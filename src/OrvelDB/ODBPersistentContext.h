// The context whose databases live in SQLite files (ODBPersistentDatabase):
// "<baseDir>/<name>.sqlite", or in the system's temporary folder while no
// base folder is set. The folder is not created here; a database whose file
// cannot be opened is not made (insertDatabaseWithName returns false).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OrvelDB/ODBContext.h"

class ODBPersistentContext final : public ODBLocalContext {
  public:
    ODBPersistentContext() = default;

    // Any thread; applies to databases made afterwards.
    void setBaseDir(std::optional<std::string> baseDir);
    std::optional<std::string> baseDir();

    // A name that is empty, ".", "..", or holds "/" or a NUL character
    // would put the file elsewhere than in the base folder: refused (log
    // line, nullptr).
    std::shared_ptr<ODBLocalDatabase> createDatabaseWithName(const std::string& name) override;

  private:
    std::mutex baseDirMutex_;
    std::optional<std::string> baseDir_;  // guarded by baseDirMutex_
};
