// The stores the service and replication tests run against: each factory
// makes a fresh, empty local context. Adding a store is one entry here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBPersistentContext.h"
#include "support/TestSupport.h"

namespace odbtest {

struct StoreFactory {
    std::string name;
    std::function<std::unique_ptr<ODBLocalContext>()> makeContext;
};

inline std::vector<StoreFactory> storeFactories() {
    return {
        {"InMemory", [] { return std::make_unique<ODBInMemoryContext>(); }},
        {"SQLite",
         [] {
             // Every context gets a folder of its own below one that lives
             // until the program ends.
             static wntest::TempDir root;
             static int count = 0;
             std::string dir = root.file("context" + std::to_string(count++));
             std::filesystem::create_directories(dir);
             auto context = std::make_unique<ODBPersistentContext>();
             context->setBaseDir(dir);
             return std::unique_ptr<ODBLocalContext>(std::move(context));
         }},
    };
}

inline std::string storeName(const StoreFactory& factory) { return factory.name; }

}  // namespace odbtest
