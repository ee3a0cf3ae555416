// Walks the atom tree of an MPEG-4 audio file and collects its tagged
// metadata by readable name ("Attached picture" for the cover).
//
// Which atom types are containers, and which carry metadata under which
// name and format, comes from the bundle resource "QTAtoms.plist".
// The walk opens regular files only and trusts no size beyond what the
// file and the parent atom hold. Only the payloads of metadata items (the
// data atoms below an atom that has a name in the resource) are read into
// memory, each at most kMaxItemBytes; every other leaf, the media data
// included, is skipped. Nesting stops at kMaxDepth and a file at
// kMaxAtoms atoms.
//
// Thread-safe: the shared instance is made once, the resource is loaded
// under a lock (and tried again after a failed load).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "QXMediaKit/AAC/RVQTAtom.h"

class MediaFile;

class RVQTFileParser {
  public:
    static constexpr int kMaxDepth = 16;
    static constexpr size_t kMaxAtoms = 100000;
    static constexpr size_t kMaxItemBytes = 16u << 20;

    using MetaData = std::map<std::string, RVQTValue>;

    static RVQTFileParser& sharedInstance();

    // The top-level atoms; empty for a file that cannot be opened.
    std::vector<std::shared_ptr<RVQTAtom>> parseFileAtPath(const std::string& path);

    // The merged metadata of every top-level atom, in file order (a later
    // item of the same name wins). Empty when the file cannot be read or
    // the resource cannot be loaded (logged).
    MetaData metaDataDictionaryForFileAtPath(const std::string& path);
    MetaData metaDataDictionaryForAtom(const RVQTAtom& atom);

    // The resource, or nullptr when it cannot be loaded (logged).
    std::shared_ptr<const nlohmann::json> atomTypeDictionary();
    std::vector<std::string> containerAtomTypes();

  private:
    struct Walk;
    std::vector<std::shared_ptr<RVQTAtom>> parseAtoms(Walk& walk, uint64_t start, uint64_t stop,
                                                      int depth, bool readLeaves);
    void mergeMetaData(const RVQTAtom& atom, const nlohmann::json& types, MetaData& out);

    std::mutex mutex_;
    std::shared_ptr<const nlohmann::json> types_;  // guarded by mutex_
};
