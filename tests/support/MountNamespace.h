// Tests that need mounts of their own (another filesystem, a read-only
// one) make them in a child process with a mount namespace of its own, so
// nobody else sees them and they end with the child. Root only.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wntest {

// Runs `body` in a forked child that has a private mount namespace and
// answers the text it returned (a test compares it with what it expects).
// None when no such child can be made here (not root, no namespaces). A
// child that ends without an answer gives a text saying how it ended.
std::optional<std::string> runInOwnMountNamespace(const std::function<std::string()>& body);

// In such a child: a small tmpfs mounted at `folder` (which must exist),
// and that mount made read-only; false when it cannot be done.
bool mountTmpfs(const std::string& folder);
bool remountReadOnly(const std::string& folder);

}  // namespace wntest
