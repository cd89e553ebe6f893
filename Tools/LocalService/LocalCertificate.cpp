/*
 * Supplies the PEM chain, private key and CA path for TLS, either freshly generated or read from
 * files. make() creates two keys and two certificates: the authority signs itself first, then the
 * server certificate. The helpers own their OpenSSL objects through smart pointers and report
 * failure as null, false or empty text, which make() turns into an Error. load() checks that the
 * files can be read, but does not parse them.
 */
#include "LocalCertificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "AtomicFile.h"
#include "RandomText.h"

namespace lumeno {

namespace {

// The free function is a template argument, so the deleter has no state and the pointers stay as
// small as raw ones. It must return void, which is why BIO uses BIO_free_all and not BIO_free.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePointer = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPointer = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

Error sslError(const std::string& what) {
    // Takes the oldest queued OpenSSL error as the reason, then clears the queue so that leftovers
    // do not appear in a later, unrelated message. With an empty queue the text is just `what`.
    unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return Error::make("LocalService", 3, what + (code != 0 ? std::string(": ") + text : std::string()));
}

KeyPointer makeKey() {
    return KeyPointer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // The context gives the extension code both certificates: "hash" is computed from the
    // subject's public key, and "keyid:always" is taken from the issuer's key identifier. So the
    // key must be set first, and the authority needs its identifier before the server certificate
    // is built.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return false;
    // X509_add_ext stores a copy and -1 appends it, so the extension made here is freed whether or
    // not adding worked.
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate valid from an hour ago for 30 days, with a random serial number.
CertificatePointer makeCertificate(EVP_PKEY* key, const char* commonName) {
    // The result still lacks its issuer, extensions and signature. make() adds them, with the
    // signature last because it covers everything else.
    CertificatePointer certificate(X509_new());
    if (!certificate) return nullptr;
    BIGNUM* serial = nullptr;
    auto serialHex = RandomText::hex(16);
    serialHex[0] = '1';  // positive and non-zero
    if (BN_hex2bn(&serial, serialHex.c_str()) == 0) return nullptr;
    // From here on `ok` carries the first failure and skips the remaining steps, while the serial
    // number is freed either way.
    bool ok = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get())) != nullptr;
    BN_free(serial);
    // The version field counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    ok = ok && X509_set_version(certificate.get(), 2) == 1;
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600) != nullptr;
    ok = ok && X509_set_pubkey(certificate.get(), key) == 1;
    X509_NAME* name = X509_get_subject_name(certificate.get());
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("Lumeno Local Service"), -1, -1,
                                          0) == 1;
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1;
    return ok ? std::move(certificate) : nullptr;
}

std::string certificatePem(X509* certificate) {
    BioPointer bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
    // The memory BIO knows how many bytes wait in it, so one read of that size fetches the whole
    // text. A short read counts as failure and gives an empty string.
    std::string text(BIO_ctrl_pending(bio.get()), '\0');
    if (BIO_read(bio.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) return {};
    return text;
}

std::string keyPem(EVP_PKEY* key) {
    BioPointer bio(BIO_new(BIO_s_mem()));
    // The null cipher leaves the key unencrypted, so it can be loaded without a passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    std::string text(BIO_ctrl_pending(bio.get()), '\0');
    if (BIO_read(bio.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) return {};
    return text;
}

Result<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::make("LocalService", 4, "Cannot read " + path.string());
    // An empty file gives an empty string here, not an error.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Result<LocalCertificate> LocalCertificate::make(const std::filesystem::path& directory) {
    auto caKey = makeKey();
    auto serverKey = makeKey();
    if (!caKey || !serverKey) return sslError("Cannot make a key");

    auto ca = makeCertificate(caKey.get(), "Lumeno Local Service CA");
    // The authority names itself as issuer and signs with its own key. "pathlen:0" lets it sign
    // server certificates but no further authorities. X509_sign returns the signature's size, so 0
    // means failure.
    if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
        !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
        return sslError("Cannot make the authority certificate");
    }

    auto server = makeCertificate(serverKey.get(), "localhost");
    if (!server || X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1 ||
        !addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
        !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
        return sslError("Cannot make the server certificate");
    }

    LocalCertificate result;
    auto caPem = certificatePem(ca.get());
    result.chainPem_ = certificatePem(server.get());
    result.keyPem_ = keyPem(serverKey.get());
    if (caPem.empty() || result.chainPem_.empty() || result.keyPem_.empty()) return sslError("Cannot encode PEM");
    result.caFile_ = directory / "ca.pem";
    // Neither key is written: the authority signs nothing after this run, and the server keeps its key in memory.
    if (auto status = AtomicFile::write(result.caFile_, caPem, 0644); !status) return status.error();
    if (auto status = AtomicFile::write(directory / "server.pem", result.chainPem_, 0644); !status) {
        return status.error();
    }
    return result;
}

Result<LocalCertificate> LocalCertificate::load(const std::filesystem::path& certificateFile,
                                                const std::filesystem::path& keyFile,
                                                const std::optional<std::filesystem::path>& caFile) {
    LocalCertificate result;
    auto chain = readFile(certificateFile);
    if (!chain) return chain.error();
    auto key = readFile(keyFile);
    if (!key) return key.error();
    result.chainPem_ = std::move(*chain);
    result.keyPem_ = std::move(*key);
    // Without a CA file, clients are pointed to the certificate itself. The path is made absolute
    // so that it also holds for a process with another working directory.
    result.caFile_ = std::filesystem::absolute(caFile.value_or(certificateFile));
    if (!std::filesystem::exists(result.caFile_)) {
        return Error::make("LocalService", 4, "Cannot read " + result.caFile_.string());
    }
    return result;
}

}  // namespace lumeno
