/*
 * Turns one feed document into a list of releases by passing libxml2's SAX events to a small state
 * machine. parse() feeds the bytes to the push parser, the free callbacks recover the
 * KRReleaseParser from the context, and its event methods gather text until an end tag says which
 * field it belongs to. CDATA takes a separate path: its pieces wait in a buffer that the next
 * event of another kind flushes. fail() sets stopped_, which turns later events into no-ops.
 * Nothing resets that state, so an object serves one parse.
 */
#include "VEDeduver/KRReleaseParser.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "VEDeduver/KRDate.h"
#include "VEDeduver/KRURL.h"
#include "VEDeduver/KRVersion.h"

namespace {

// No user data is given to xmlCreatePushParserCtxt, so libxml2 passes its own context as ctx;
// parse() must set _private before the first chunk or this returns null.
KRReleaseParser* self(void* ctx) {
    auto* parserContext = static_cast<xmlParserCtxtPtr>(ctx);
    return static_cast<KRReleaseParser*>(parserContext->_private);
}

std::string qualifiedName(const xmlChar* localname, const xmlChar* prefix) {
    std::string name;
    if (prefix) {
        name = reinterpret_cast<const char*>(prefix);
        name += ':';
    }
    name += reinterpret_cast<const char*>(localname);
    return name;
}

void onStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*, int,
             const xmlChar**, int, int, const xmlChar**) {
    self(ctx)->elementStarted(qualifiedName(localname, prefix));
}

void onEnd(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*) {
    self(ctx)->elementEnded(qualifiedName(localname, prefix));
}

void onCharacters(void* ctx, const xmlChar* text, int length) {
    self(ctx)->charactersFound(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length)));
}

void onCDATA(void* ctx, const xmlChar* bytes, int length) {
    self(ctx)->cdataFound(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
}

// A comment or processing instruction ends a CDATA section like any event.
void onComment(void* ctx, const xmlChar*) { self(ctx)->charactersFound({}); }
void onInstruction(void* ctx, const xmlChar*, const xmlChar*) { self(ctx)->charactersFound({}); }

// No document type declarations: they bring entities (expansion bombs,
// external files or addresses) and nothing a feed needs.
void onDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    self(ctx)->fail("a document type declaration is not allowed in a feed");
}
void onEntityDeclaration(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    self(ctx)->fail("an entity declaration is not allowed in a feed");
}

void onError(void* ctx, xmlErrorPtr error) {
    if (!error || error->level < XML_ERR_ERROR) return;
    std::string message = error->message ? error->message : "XML error";
    while (!message.empty() && message.back() == '\n') message.pop_back();
    self(ctx)->fail("line " + std::to_string(error->line) + ": " + message);
}

xmlSAXHandler makeHandler() {
    xmlSAXHandler h;
    // The zeroed slots stay without a callback, so libxml2 builds no document tree. The magic
    // number below marks the struct as SAX2; without it the namespace-aware element callbacks and
    // serror would be ignored.
    std::memset(&h, 0, sizeof h);
    h.initialized = XML_SAX2_MAGIC;
    h.startElementNs = onStart;
    h.endElementNs = onEnd;
    h.characters = onCharacters;
    h.ignorableWhitespace = onCharacters;
    h.cdataBlock = onCDATA;
    h.comment = onComment;
    h.processingInstruction = onInstruction;
    h.internalSubset = onDoctype;
    h.entityDecl = onEntityDeclaration;
    h.serror = onError;
    return h;
}

}  // namespace

std::unique_ptr<KRReleaseParser> KRReleaseParser::parserWithReleaseData(std::string data) {
    return std::make_unique<KRReleaseParser>(std::move(data));
}

KRReleaseParser::KRReleaseParser(std::string data) : releaseData_(std::move(data)) {}

bool KRReleaseParser::parse() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    if (releaseData_.size() > kMaxDocumentSize) {
        fail("the feed is larger than " + std::to_string(kMaxDocumentSize) + " bytes");
        return false;
    }
    xmlSAXHandler handler = makeHandler();
    // The push parser hands over text and CDATA in pieces, as it would for a
    // stream; the document is always given whole, so nothing waits for input.
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
    if (!ctxt) {
        fail("cannot create an XML parser");
        return false;
    }
    ctxt->_private = this;
    context_ = ctxt;
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    size_t offset = 0;
    while (!stopped_) {
        size_t n = std::min(chunkSize_, releaseData_.size() - offset);
        // An empty document still makes one call, with zero bytes and the end flag set. At the
        // default size, 40000 bytes go in as 16384, 16384 and 7232.
        bool last = offset + n == releaseData_.size();
        int rc = xmlParseChunk(ctxt, releaseData_.data() + offset, static_cast<int>(n), last);
        offset += n;
        // If onError already recorded a reason with its line number, stopped_ is set and that one
        // stands; this catches an error code that came without one.
        if (rc != 0 && !stopped_) fail("malformed XML (libxml2 code " + std::to_string(rc) + ")");
        if (last) break;
    }
    if (!stopped_) flushCDATA();
    // Cleared before the free so that a later fail() cannot reach a dead context. Titles are then
    // generated even after an error, for the releases collected up to it.
    context_ = nullptr;
    xmlFreeParserCtxt(ctxt);
    postParseReleases();
    return error_.empty();
}

void KRReleaseParser::postParseReleases() {
    for (auto& release : releases_) release->generateTitle();
}

void KRReleaseParser::fail(const std::string& reason) {
    if (error_.empty()) error_ = reason;
    stopped_ = true;
    // Called from inside libxml2's callbacks as well as before a context exists, hence the test.
    if (context_) xmlStopParser(static_cast<xmlParserCtxtPtr>(context_));
}

void KRReleaseParser::flushCDATA() {
    if (!havePendingCDATA_) return;
    havePendingCDATA_ = false;
    std::string bytes = std::move(pendingCDATA_);
    pendingCDATA_.clear();
    auto last = lastRelease();
    if (!last) return;
    // currentElement_ is the element started most recently, and its name alone decides the field.
    // A flush assigns rather than appends: two sections in one Changes element with text between
    // them leave the second.
    if (currentElement_ == "Changes") {
        last->releaseNotes = std::move(bytes);
    } else if (currentElement_ == "UpdateConditions") {
        last->updateConditions = std::move(bytes);
    }
}

void KRReleaseParser::elementStarted(const std::string& name) {
    if (stopped_) return;
    flushCDATA();
    if (name == "Releases") {
        insideReleases_ = true;
    } else if (name == "Release") {
        if (releases_.size() >= kMaxReleases) {
            fail("the feed lists more than " + std::to_string(kMaxReleases) + " releases");
            return;
        }
        auto release = std::make_shared<KRRelease>();
        // The name is copied now, so AppName has to precede the releases; one that comes later
        // reaches just the releases started after it ends.
        release->applicationName = applicationName_;
        releases_.push_back(std::move(release));
    }
    currentElement_ = name;
    currentCharacters_.clear();
}

void KRReleaseParser::elementEnded(const std::string& name) {
    if (stopped_) return;
    flushCDATA();
    const std::string& text = currentCharacters_;
    auto last = lastRelease();
    // AppName is taken anywhere in the document, while the release fields below need an open
    // Releases element and go to the newest release.
    if (name == "AppName") {
        applicationName_ = text;
    } else if (name == "Releases") {
        insideReleases_ = false;
    } else if (insideReleases_ && last) {
        if (name == "Version") {
            last->versionString = text;
        } else if (name == "BundleVersion") {
            last->bundleVersion = text;
        } else if (name == "Date") {
            last->date = KRDate::dateFromString(text);
        } else if (name == "DownloadLink") {
            last->fileURL = KRURL::isWebURL(text) ? std::optional<std::string>(text) : std::nullopt;
        } else if (name == "IsBeta") {
            last->isBeta = text == "YES";
        } else if (name == "ShowOnWebsite") {
            last->showOnWebsite = text == "YES";
        } else if (name == "MinSystemVersion") {
            last->minSystemVersion = KRVersion::components(text);
        }
    }
    currentCharacters_.clear();
}

void KRReleaseParser::charactersFound(std::string_view text) {
    if (stopped_) return;
    flushCDATA();
    currentCharacters_.append(text);
}

void KRReleaseParser::cdataFound(std::string_view bytes) {
    if (stopped_) return;
    pendingCDATA_.append(bytes);
    havePendingCDATA_ = true;
}

double KRReleaseParser::systemVersionFloatFromString(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n')) ++pos;
    text.remove_prefix(pos);
    size_t dot = text.find('.');
    // With no dot, find gives npos and substr takes the whole text. "10.6.8" splits into "10" and
    // "6.8", is rebuilt as "10.68" and read as 10.68; ".5" has no major part and gives 0.
    std::string major(text.substr(0, dot));
    if (major.empty()) return 0;
    std::string number = major;
    if (dot != std::string_view::npos) {
        number += '.';
        for (char c : text.substr(dot + 1))
            if (c != '.') number += c;
    }
    // from_chars: a "." decimal point whatever LC_NUMERIC says.
    double value = 0;
    // Reading stops at the first character that fits no number, and value keeps its 0 when nothing
    // could be read.
    std::from_chars(number.data(), number.data() + number.size(), value);
    return value;
}
