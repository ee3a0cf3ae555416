// Replacement of the installed bundle (the install prefix P, holding only
// bin/wavenest and share/wavenest) by a new one: a copy staged beside P on
// the same filesystem, checked there against the built-in key, swapped in
// with one atomic exchange (renameat2 RENAME_EXCHANGE) and checked again;
// any failure rolls back so that P stays byte- and inode-identical. The old
// tree is removed only after success. An exclusive lock on P's parent keeps
// two installers apart.
//
// Runs on the caller's thread and blocks it (the updater's main queue, or
// the privileged install mode of the program). Stateless apart from the
// test hook.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VEDeduver/KRBundleVerifier.h"

class KRBundleInstaller {
  public:
    // The prefix of the program at `executablePath` when it runs from an
    // installed bundle (P/bin/wavenest beside P/share/wavenest/resources/
    // Info.plist); none otherwise (a build tree, for example).
    static std::optional<std::string> installedPrefix(const std::string& executablePath);

    // True when P holds only bin/wavenest and share/wavenest, so that a swap
    // of P cannot take anything else with it (never /usr or /usr/local).
    static bool isSelfContained(const std::string& prefix, std::string& reason);

    // True when this user may replace P without help (P and its parent
    // writable).
    static bool canReplaceDirectly(const std::string& prefix);

    // Puts a checked copy of the bundle at `source` in the place of
    // `prefix`. As root every entry gets P's owner and group. False with the
    // reason on any failure; P is then as it was.
    static bool installBundle(const std::string& source, const std::string& prefix,
                              const KRPublicKey& key,
                              const KRBundleVerifier::Expectation& expectation,
                              std::string& reason);

    // The program's install mode (`wavenest --install-update SOURCE`), the
    // command an administrator's authorisation runs: replaces the bundle
    // the running executable belongs to, never a path given to it, checked
    // with its own key and its own build. Exit status 0 on success, 1 on
    // any refusal (never 126 or 127, which pkexec uses).
    static int runInstallMode(const std::string& source);

    // The argument vector that runs the install mode of the program in
    // `prefix` with administrator rights, and its run: spawned without a
    // shell, stdin from /dev/null. True when it exited with 0; else `reason`
    // tells the exit status.
    static std::vector<std::string> privilegedInstallArguments(const std::string& prefix,
                                                               const std::string& source);
    static bool runPrivilegedInstall(const std::string& prefix, const std::string& source,
                                     std::string& reason);

    // Tests: called before the named steps ("copy", "exchange",
    // "post-swap"); returning false makes that step fail.
    using FaultHook = std::function<bool(const std::string& step)>;
    static void setFaultHookForTesting(FaultHook hook);
};
