// The context whose databases live in memory (ODBInMemoryDatabase).
#pragma once

#include <memory>

#include "OrvelDB/ODBContext.h"

class ODBInMemoryContext final : public ODBLocalContext {
  public:
    ODBInMemoryContext() = default;

    std::shared_ptr<ODBLocalDatabase> createDatabaseWithName(const std::string& name) override;
};
