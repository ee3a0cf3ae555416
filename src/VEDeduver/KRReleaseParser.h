// The release-feed parser: the event delegate of libxml2's streaming (SAX)
// parser over one feed document. Lives for one parse, on one thread.
//
// Element names are matched exactly as written ("x:Release" is not
// "Release"); attributes and namespaces play no part. The document is read
// without network access and without entities: a document type declaration
// (and with it every entity declaration and external subset) stops the
// parse as an error, so no entity is ever expanded or fetched.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VEDeduver/KRRelease.h"

class KRReleaseParser {
  public:
    // Larger documents are not parsed; more releases stop the parse.
    static constexpr size_t kMaxDocumentSize = size_t(16) << 20;
    static constexpr size_t kMaxReleases = 10000;

    static std::unique_ptr<KRReleaseParser> parserWithReleaseData(std::string data);
    explicit KRReleaseParser(std::string data);

    // Runs the XML parser over the document, then postParseReleases. True
    // when the document was read to its end without an error. On an error
    // (malformed XML, a document type declaration, a cap) the parse stops,
    // error() says why, and the releases collected so far stand.
    bool parse();
    void postParseReleases();

    std::vector<KRReleaseRef> parsedReleases() const { return releases_; }
    KRReleaseRef lastRelease() const { return releases_.empty() ? nullptr : releases_.back(); }
    const std::string& error() const { return error_; }

    // The number a system-version text stands for in the feed's own rule:
    // major part, a decimal point, then the rest with its dots removed
    // ("10.6.8" -> 10.68, "10.10" -> 10.1, "10" -> 10, "" -> 0). A
    // conversion only: versions are ordered with KRVersion, never by it.
    static double systemVersionFloatFromString(std::string_view text);

    // The XML events (called by the libxml2 callbacks).
    void elementStarted(const std::string& name);
    void elementEnded(const std::string& name);
    void charactersFound(std::string_view text);
    // One CDATA section may arrive in several pieces; pieces are collected
    // until the next other event and then count as one section.
    void cdataFound(std::string_view bytes);
    // Stops the parse with this reason (first reason wins).
    void fail(const std::string& reason);

    // The document is handed to libxml2 in pieces of this size (tests use
    // small pieces to make it split text and CDATA sections).
    void setChunkSizeForTesting(size_t size) { chunkSize_ = size ? size : chunkSize_; }

  private:
    void flushCDATA();

    std::string currentElement_;
    std::string releaseData_;
    std::string currentCharacters_;
    std::vector<KRReleaseRef> releases_;
    std::string applicationName_;
    bool insideReleases_ = false;

    std::string pendingCDATA_;
    bool havePendingCDATA_ = false;
    std::string error_;
    bool stopped_ = false;
    void* context_ = nullptr;  // the libxml2 parser context during parse()
    size_t chunkSize_ = 16384;
};
