// HttpClient over TLS against a loopback server with a certificate made for
// the test: certificates are checked, and a redirect never leaves https.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "platform/HttpClient.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

// A self-signed certificate for 127.0.0.1 and its key.
struct Identity {
    // Owned here and freed in the destructor, so an Identity is passed by reference: a copy would
    // free the same objects again.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Identity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // The field counts from zero: 2 means X.509 version 3, the version that has extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour before now to an hour after, so the start cannot lie in the future
        // when the client checks it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same, and the key below signs its own certificate, so one
        // file can serve as both server certificate and trusted authority.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // The client connects by address, so the alternative name must hold it as an IP entry.
        // CA:TRUE marks the certificate as an authority, the role it has when given as caFile.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            // X509_add_ext stores a copy, so the extension is still freed here. -1 appends it.
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers everything set above; a later change
        // would make it invalid.
        X509_sign(cert, key, EVP_sha256());
    }
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    void writeCertificate(const std::string& path) const {
        FILE* f = std::fopen(path.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
};

// One TLS connection at a time; answers "<status> <location or body>".
class TlsServer {
  public:
    using Handler = std::function<std::pair<int, std::string>(const std::string& path)>;
    // The thread starts last, when the context and the listening socket it uses are ready. It
    // captures this, so the server must stay in place. The context holds its own references to the
    // certificate and key.
    TlsServer(const Identity& id, Handler handler) : handler_(std::move(handler)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, id.cert);
        SSL_CTX_use_PrivateKey(ctx_, id.key);
        fd_ = wntest::listenOnLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the loop, the join waits for a connection in progress, and
    // only then may the socket and context that run() uses be released.
    ~TlsServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    void run() {
        while (!stop_) {
            // The wait is bounded so that the loop gets back to the stop flag even if no client
            // connects.
            int c = wntest::acceptWithin(fd_, 50);
            if (c < 0) continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            // A client that rejects the certificate breaks off the handshake. SSL_accept then does
            // not return 1, and the handler is not called.
            if (SSL_accept(ssl) == 1) serve(ssl);
            // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it and it
            // needs its own close.
            SSL_free(ssl);
            ::close(c);
        }
    }
    void serve(SSL* ssl) {
        std::string in;
        char buf[4096];
        // The blank line may be split between two reads, so the whole input is searched each time,
        // not just the new piece.
        while (in.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        // The path lies between the first two spaces. In "GET /feed HTTP/1.1" they are at 3 and 9,
        // so five characters are taken from position 4.
        size_t s1 = in.find(' '), s2 = in.find(' ', s1 + 1);
        auto [status, text] = handler_(in.substr(s1 + 1, s2 - s1 - 1));
        std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
        if (status / 100 == 3) {
            out += "Location: " + text + "\r\nContent-Length: 0\r\n\r\n";
        } else {
            out += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
        }
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
    }

    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HttpClientTLS, CertificatesAreCheckedAndRedirectsNeverLeaveHttps) {
    Identity id;
    wntest::TempDir dir;
    std::string ca = dir.file("ca.pem");
    id.writeCertificate(ca);
    // The two servers refer to each other, so this is filled in once both exist. The plain
    // server's handler reads it only when a request for /up arrives.
    std::atomic<int> tlsPort{0};
    wntest::LoopbackHttpServer plain([&](const wntest::LoopbackHttpServer::Request& request) {
        wntest::LoopbackHttpServer::Reply r;
        if (request.target == "/up") {
            r.status = 302;
            r.headers = {{"Location", "https://127.0.0.1:" + std::to_string(tlsPort) + "/feed"}};
        } else {
            r.body = "plain";
        }
        return r;
    });
    std::string plainURL = plain.baseURL() + "/feed";
    // The handler needs its own server's URL, but is made before that server exists. It captures
    // this pointer by reference, and the pointer is set before the first request.
    TlsServer* self = nullptr;
    TlsServer tls(id, [&](const std::string& path) -> std::pair<int, std::string> {
        if (path == "/to-http") return {302, plainURL};
        if (path == "/to-https") return {302, self->url("/feed")};
        return {200, "secure"};
    });
    self = &tls;
    tlsPort = tls.port();

    struct Case {
        const char* path;
        bool trusted;
        long redirects;
        const char* body;  // nullptr: the request fails
    };
    // The first two rows differ only in the CA file, so trust alone decides between them. The
    // redirect rows must allow redirects: with none allowed, the 302 would simply be returned and
    // the refusal to go to http would not be tested.
    const Case cases[] = {
        {"/feed", true, 0, "secure"},
        {"/feed", false, 0, nullptr},  // not signed by a trusted authority
        {"/to-https", true, 5, "secure"},
        {"/to-http", true, 5, nullptr},  // no downgrade
    };
    for (const auto& c : cases) {
        platform::HttpClientRequest request;
        request.url = tls.url(c.path);
        request.maxRedirects = c.redirects;
        if (c.trusted) request.caFile = ca;
        auto reply = platform::HttpClient::perform(request);
        if (c.body) {
            EXPECT_TRUE(reply.ok()) << c.path << ": " << reply.error;
            EXPECT_EQ(reply.body, c.body) << c.path;
        } else {
            EXPECT_FALSE(reply.error.empty()) << c.path << " (trusted " << c.trusted << ")";
        }
    }
    // An error alone could also follow a request that had already gone out over http. The empty
    // list shows that the plain server was not contacted.
    EXPECT_TRUE(plain.requests().empty());

    // From http, a redirect may go on to https.
    platform::HttpClientRequest up;
    up.url = plain.baseURL() + "/up";
    up.maxRedirects = 5;
    up.caFile = ca;
    auto reply = platform::HttpClient::perform(up);
    EXPECT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.body, "secure");
}

}  // namespace
