#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Result.h"

namespace lumeno {

// The TLS identity of the local service: a certificate chain, its key and the CA file clients trust.
class LocalCertificate {
public:
    // A fresh authority and a server certificate for "localhost", 127.0.0.1 and ::1 signed by it,
    // written to `directory` as "ca.pem" and "server.pem"; the keys stay in memory.
    static Result<LocalCertificate> make(const std::filesystem::path& directory);
    // A certificate and key made elsewhere; `caFile` defaults to the certificate itself.
    static Result<LocalCertificate> load(const std::filesystem::path& certificateFile,
                                         const std::filesystem::path& keyFile,
                                         const std::optional<std::filesystem::path>& caFile);

    const std::string& certificateChainPem() const { return chainPem_; }
    const std::string& privateKeyPem() const { return keyPem_; }
    const std::filesystem::path& caFile() const { return caFile_; }

private:
    std::string chainPem_;
    std::string keyPem_;
    std::filesystem::path caFile_;
};

}  // namespace lumeno
