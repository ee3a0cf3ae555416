// The stores the service and replication tests run against: each factory
// makes a fresh, empty local context. Adding a store is one entry here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvelDB/ODBInMemoryContext.h"

namespace odbtest {

struct StoreFactory {
    std::string name;
    std::function<std::unique_ptr<ODBLocalContext>()> makeContext;
};

inline std::vector<StoreFactory> storeFactories() {
    return {
        {"InMemory", [] { return std::make_unique<ODBInMemoryContext>(); }},
    };
}

inline std::string storeName(const StoreFactory& factory) { return factory.name; }

}  // namespace odbtest
