#pragma once

#include <filesystem>

#include "Credentials/CredentialStore.h"

namespace lumeno {

// Secrets as files readable by the user alone (folder 0700, file 0600), one file per service,
// holding the secret's bytes. For machines where no Secret Service answers.
class FileCredentialStore final : public CredentialStore {
public:
    explicit FileCredentialStore(std::filesystem::path directory);

    // "~/.config/<application identifier>/credentials", from HOME.
    static std::filesystem::path standardDirectory();

    std::string description() const override;
    Result<std::optional<std::string>> read(const std::string& service) override;
    Status write(const std::string& service, const std::string& secret) override;
    Status remove(const std::string& service) override;

private:
    Result<std::filesystem::path> file(const std::string& service) const;

    std::filesystem::path directory_;
};

}  // namespace lumeno
