#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "Result.h"

namespace lumeno {

// Unpacks a downloaded update archive, verifies it and swaps it in place of the installed
// application folder ("Lumeno.app"), keeping the old one aside until the swap has succeeded.
// Every check is an external tool run through `UpdateTool::run` under one overall deadline.
// Blocks; call it on a worker, never on the main thread.
class UpdateInstaller {
public:
    struct Settings {
        // The installed application folder, ".../Lumeno.app".
        std::filesystem::path currentBundle;
        // The update signing public key: the base64 body of an Ed25519 public key in PEM form.
        std::string publicKey;
        // What the signed manifest must name: this application, and a version newer than this one.
        std::string applicationIdentifier;
        std::string currentVersion;
        // Checked before anything is unpacked: an archive may not hold more entries, nor unpack to
        // more bytes, than this.
        std::uint64_t maximumEntries = 10000;
        std::uint64_t maximumUnpackedSize = 1024ull * 1024 * 1024;
        std::string unzip = "/usr/bin/unzip";
        // Runs the signature check and the execution-policy assessment.
        std::string shell = "/bin/sh";
        double overallLimit = 240;
        double toolLimit = 120;
        // Moves one folder to another path; tests replace it to fail a swap half-way.
        std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> move;
        // Swaps two paths in one step (renameat2 with RENAME_EXCHANGE). Where the file system cannot,
        // it fails with EINVAL and the swap falls back to two moves.
        std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> exchange;
    };

    explicit UpdateInstaller(Settings settings);

    // The running application's folder and the build's signing key.
    static Result<Settings> fromBuild();

    // The application folder that holds the running executable (/proc/self/exe three levels up),
    // if it has the installed layout.
    static Result<std::filesystem::path> runningBundle();

    // Unpacks, verifies and swaps in an archive whose signed manifest names `version`. The work folder
    // is removed in every case; the archive is the caller's. On failure the installed application is
    // left as it was.
    Status install(const std::filesystem::path& archive, const std::string& version);
    // What install() needs before any archive: the app folder and a signing key.
    Status ready() const;

    // The script that checks the signed manifest: argument 1 the application folder, 2 the key file,
    // 3 the application identifier and 4 the version the manifest must name.
    static const char* verifyScript();
    // The script that assesses the folder: argument 1 the folder, 2 the ELF header pattern.
    static const char* assessScript();
    // The shell pattern an executable's first 20 header bytes (hex) must match on this machine.
    static std::string elfPattern();

private:
    Status installInto(const std::filesystem::path& workDirectory, const std::filesystem::path& archive,
                       const std::string& version);
    Status checkSize(const std::filesystem::path& archive);
    Status swap(const std::filesystem::path& newBundle);
    double toolLimit() const;

    Settings settings_;
    double deadline_ = 0;
};

}  // namespace lumeno
