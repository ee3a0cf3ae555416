#include "OrvelDB/ODBInMemoryContext.h"

#include "OrvelDB/ODBInMemoryDatabase.h"

std::shared_ptr<ODBLocalDatabase> ODBInMemoryContext::createDatabaseWithName(
    const std::string& name) {
    return ODBInMemoryDatabase::databaseWithName(name);
}
