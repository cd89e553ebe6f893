#include "Credentials/Keychain.h"

#include <syslog.h>

#include <cstdint>
#include <string_view>

#include "BuildSettings.h"

namespace lumeno {

namespace {

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        std::size_t extra;
        std::uint32_t codePoint;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            extra = 1;
            codePoint = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2;
            codePoint = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            extra = 3;
            codePoint = byte & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[extra] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> usable(const std::optional<std::string>& secret) {
    if (!secret || !isValidUtf8(*secret)) return std::nullopt;
    return secret;
}

}  // namespace

Keychain::Keychain(std::string service, std::shared_ptr<CredentialStore> secretService,
                   std::shared_ptr<CredentialStore> fallback, Log log)
    : service_(std::move(service)),
      secretService_(std::move(secretService)),
      fallback_(std::move(fallback)),
      log_(std::move(log)) {}

void Keychain::systemLog(const std::string& line) {
    ::openlog(build::applicationIdentifier, LOG_PID, LOG_USER);
    ::syslog(LOG_INFO, "[capture] %s", line.c_str());
}

void Keychain::useSecretService() {
    if (choice_ == Choice::secretService) return;
    choice_ = Choice::secretService;
    if (log_) log_("Device token store: " + secretService_->description());
}

void Keychain::useFallback(const std::string& why) {
    choice_ = Choice::fallback;
    if (log_) log_("Device token store: " + fallback_->description() + " (" + why + ")");
}

void Keychain::secretServiceFailed(const Error& error, const std::string& what) {
    if (!CredentialStore::isNoAnswer(error)) {
        useFallback(what + ": " + error.localizedDescription());
        return;
    }
    choice_ = Choice::undecided;
    if (toldNoAnswer_) return;
    toldNoAnswer_ = true;
    if (log_) {
        log_("Device token store: " + fallback_->description() + " until the Secret Service answers (" +
             error.localizedDescription() + ")");
    }
}

std::optional<std::string> Keychain::readFallback() {
    auto stored = fallback_->read(service_);
    return stored ? usable(stored.value()) : std::nullopt;
}

std::optional<std::string> Keychain::load() {
    std::lock_guard lock(mutex_);
    if (!secretService_) {
        if (choice_ != Choice::fallback) useFallback("no Secret Service");
    } else if (choice_ != Choice::fallback) {
        auto stored = secretService_->read(service_);
        if (stored) {
            useSecretService();
            // A token saved while the Secret Service did not answer is newer than its item.
            if (auto copy = readFallback()) {
                if (secretService_->write(service_, *copy)) (void)fallback_->remove(service_);
                return copy;
            }
            return usable(stored.value());
        }
        secretServiceFailed(stored.error(), "no Secret Service answered");
    }
    return readFallback();
}

void Keychain::save(const std::string& value) {
    std::lock_guard lock(mutex_);
    if (!secretService_ && choice_ != Choice::fallback) useFallback("no Secret Service");
    if (choice_ == Choice::fallback) {
        (void)fallback_->write(service_, value);
        return;
    }
    // Kept in the file first while the Secret Service may not answer this time either.
    const bool copied = choice_ == Choice::undecided && fallback_->write(service_, value).ok();
    auto written = secretService_->write(service_, value);
    if (written) {
        useSecretService();
        // The file copy would otherwise outlive the token it once held; one that cannot go holds
        // the same token.
        if (!fallback_->remove(service_)) (void)fallback_->write(service_, value);
        return;
    }
    secretServiceFailed(written.error(), "the Secret Service did not store the token");
    if (!copied) (void)fallback_->write(service_, value);
}

}  // namespace lumeno
