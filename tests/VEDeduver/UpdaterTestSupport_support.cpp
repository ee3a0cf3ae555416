#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "UpdaterTestSupport.h"
#include "platform/Paths.h"

namespace updatertest {

std::string gzip(const std::string& data, int layers) {
    std::string out = data;
    for (int i = 0; i < layers; ++i) {
        z_stream z{};
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK)
            throw std::runtime_error("deflateInit2");
        std::string packed(deflateBound(&z, out.size()) + 32, '\0');
        z.next_in = reinterpret_cast<Bytef*>(out.data());
        z.avail_in = static_cast<uInt>(out.size());
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        int rc = ::deflate(&z, Z_FINISH);
        deflateEnd(&z);
        if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
        packed.resize(z.total_out);
        out = std::move(packed);
    }
    return out;
}

std::string feed(const std::vector<FeedRelease>& releases) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed><AppName>Wavenest</AppName><Releases>";
    for (const auto& r : releases) {
        doc += "<Release><Version>" + r.version + "</Version>";
        if (!r.build.empty()) doc += "<BundleVersion>" + r.build + "</BundleVersion>";
        doc += std::string("<IsBeta>") + (r.beta ? "YES" : "NO") + "</IsBeta>";
        if (!r.minSystem.empty()) doc += "<MinSystemVersion>" + r.minSystem + "</MinSystemVersion>";
        doc += "<DownloadLink>http://127.0.0.1:9/Wavenest-" + r.version +
               ".tar.gz</DownloadLink><Changes><![CDATA[<p>" + r.version +
               "</p>]]></Changes></Release>";
    }
    return doc + "</Releases></feed>";
}

ArchiveEntry ArchiveEntry::file(std::string n, std::string d, unsigned m) {
    ArchiveEntry e;
    e.name = std::move(n);
    e.type = AE_IFREG;
    e.mode = m;
    e.data = std::move(d);
    return e;
}
ArchiveEntry ArchiveEntry::folder(std::string n, unsigned m) {
    ArchiveEntry e;
    e.name = std::move(n);
    e.type = AE_IFDIR;
    e.mode = m;
    return e;
}
ArchiveEntry ArchiveEntry::symlink(std::string n, std::string target) {
    ArchiveEntry e;
    e.name = std::move(n);
    e.type = AE_IFLNK;
    e.mode = 0777;
    e.linkTarget = std::move(target);
    return e;
}
ArchiveEntry ArchiveEntry::hardlink(std::string n, std::string target) {
    ArchiveEntry e;
    e.name = std::move(n);
    e.type = AE_IFREG;
    e.hardlinkTarget = std::move(target);
    return e;
}
ArchiveEntry ArchiveEntry::special(std::string n, unsigned type) {
    ArchiveEntry e;
    e.name = std::move(n);
    e.type = type;
    return e;
}

void writeTar(const std::string& path, const std::vector<ArchiveEntry>& entries, bool gzip,
              int filter) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip) {
        archive_write_add_filter_gzip(a);
    } else if (filter != 0) {
        archive_write_add_filter(a, filter);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        if (!e.linkTarget.empty()) archive_entry_set_symlink(entry, e.linkTarget.c_str());
        if (!e.hardlinkTarget.empty()) archive_entry_set_hardlink(entry, e.hardlinkTarget.c_str());
        if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, 0x103);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        if (e.headerPadding > 0) {
            // The pax header holds an extended attribute twice (raw and in
            // base64): 7/3 of its size.
            std::string pad(e.headerPadding * 3 / 7, 'a');
            archive_entry_xattr_add_entry(entry, "user.pad", pad.data(), pad.size());
        }
        if (archive_write_header(a, entry) < ARCHIVE_WARN)
            throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : e.name);
        if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

void makeSparseFile(const std::string& path, uint64_t size) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    if (size == 0) return;
    std::filesystem::resize_file(path, size - 1);
    std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
}

void packWithTar(const std::string& folder, const std::vector<std::string>& members,
                 const std::string& archive) {
    std::string command = std::string(WN_SOURCE_DIR) + "/tests/tools/pack_bundle.sh '" + folder +
                          "' '" + archive + "'";
    for (const auto& m : members) command += " '" + m + "'";
    if (::system(command.c_str()) != 0) throw std::runtime_error("cannot run " + command);
}

void setXzDictionarySize(const std::string& path, unsigned char code) {
    std::string xz;
    if (!platform::readFile(path, xz, 1u << 30)) throw std::runtime_error("cannot read " + path);
    // The stream header (12 bytes), then the first block header: its size
    // byte, flags (the number of filters, optional sizes), the filters
    // (ID, properties size, properties) and its CRC32.
    const size_t start = 12;
    if (xz.size() < start + 8) throw std::runtime_error("not an xz file");
    auto byte = [&](size_t i) { return static_cast<unsigned char>(xz.at(i)); };
    const size_t headerSize = (byte(start) + 1u) * 4u;
    size_t pos = start + 2;
    auto skipVarint = [&] {
        while (byte(pos++) & 0x80) {
        }
    };
    if (byte(start + 1) & 0x40) skipVarint();  // compressed size
    if (byte(start + 1) & 0x80) skipVarint();  // uncompressed size
    if (byte(pos) != 0x21 || byte(pos + 1) != 1) throw std::runtime_error("not one LZMA2 filter");
    xz[pos + 2] = static_cast<char>(code);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(xz.data() + start), headerSize - 4);
    for (int i = 0; i < 4; ++i)
        xz[start + headerSize - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << xz;
}

std::string noise(size_t n) {
    std::mt19937 gen(42);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

TestSigningKey::TestSigningKey() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!pkey_) throw std::runtime_error("cannot make an Ed25519 key");
}

TestSigningKey::~TestSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

KRPublicKey TestSigningKey::publicKey() const {
    KRPublicKey key{};
    size_t len = key.size();
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), key.data(), &len);
    return key;
}

std::string TestSigningKey::sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
}

void TestSigningKey::writePrivateKeyPem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    PEM_write_PrivateKey(f, static_cast<EVP_PKEY*>(pkey_), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

namespace {

void writeFile(const std::string& path, const std::string& data, unsigned mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    ::chmod(path.c_str(), mode);
}

}  // namespace

void makeBundleTree(const std::string& root, const std::string& version, const std::string& build,
                    const std::string& name) {
    writeFile(root + "/bin/wavenest", "#!/bin/sh\necho " + version + "\n", 0755);
    writeFile(root + "/share/wavenest/resources/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleName</key><string>" +
                  name + "</string><key>CFBundleShortVersionString</key><string>" + version +
                  "</string><key>CFBundleVersion</key><string>" + build +
                  "</string></dict></plist>\n",
              0644);
    writeFile(root + "/share/wavenest/resources/defaults.plist", "<plist/>\n", 0644);
    writeFile(root + "/share/wavenest/resources/en.lproj/notes.txt", noise(5000), 0644);
    writeFile(root + "/share/wavenest/resources/en.lproj/W\xc3\xa4ve.txt", "utf-8 name", 0644);
    for (const char* d : {"", "/bin", "/share", "/share/wavenest", "/share/wavenest/resources",
                          "/share/wavenest/resources/en.lproj"})
        ::chmod((root + d).c_str(), 0755);
}

void signBundle(const std::string& root, const TestSigningKey& key, const std::string& name,
                const std::string& version, const std::string& build) {
    namespace fs = std::filesystem;
    std::string manifestPath = root + "/" + KRBundleManifest::kManifestPath;
    std::string sigPath = root + "/" + KRBundleManifest::kSignaturePath;
    fs::remove(manifestPath);
    fs::remove(sigPath);
    std::vector<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        paths.push_back(fs::relative(it->path(), root).string());
    std::sort(paths.begin(), paths.end());
    std::string text = "wavenest-bundle-manifest 1\nname " + name + "\nversion " + version +
                       "\nbuild " + build + "\n";
    for (const auto& p : paths) {
        struct stat st {};
        ::lstat((root + "/" + p).c_str(), &st);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) {
            text += std::string("d ") + mode + " " + p + "\n";
            continue;
        }
        int fd = ::open((root + "/" + p).c_str(), O_RDONLY);
        std::string sum;
        uint64_t size = 0;
        KRBundleVerifier::sha256OfFile(fd, sum, size);
        ::close(fd);
        text += std::string("f ") + mode + " " + std::to_string(size) + " " + sum + " " + p + "\n";
    }
    writeFile(manifestPath, text, 0644);
    writeFile(sigPath, key.sign(text), 0644);
}

PrivatePreferences::PrivatePreferences()
    : prefs_(std::make_unique<platform::Preferences>(dir_.file("preferences.json"))) {
    QXUpdaterPreferencesManager::setPreferencesForTesting(prefs_.get());
}

PrivatePreferences::~PrivatePreferences() {
    QXUpdaterPreferencesManager::setPreferencesForTesting(nullptr);
}

nlohmann::json PrivatePreferences::storedFile() const {
    std::string text;
    if (!platform::readFile(prefs_->filePath(), text)) return nlohmann::json::object();
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace updatertest
