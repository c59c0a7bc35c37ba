// Hands the authentication and TLS options to nats.c. Credentials go in as file names, so that
// every connect and reconnect reads the files again and a rotated credential is picked up.
#include "bridge/nats/NatsAuthOptions.h"

#include "bridge/PrintableText.h"

#include <nats/nats.h>
#include <sys/stat.h>

#include <format>

namespace bridge::nats {
namespace {

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Asked at every connection, since the file may have been replaced since the last one.
bool isEmptyFile(const std::string& path) {
    struct stat status {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

} // namespace

int applyAuthOptions(natsOptions* options, const NatsAuthOptions& auth, std::string_view& failedStep,
                     std::string& detail) {
    natsStatus status = NATS_OK;
    if (!auth.name.empty()) {
        failedStep = "Error setting NATS connection name: ";
        if ((status = natsOptions_SetName(options, auth.name.c_str())) != NATS_OK) {
            return status;
        }
    }
    if (!auth.creds.empty() || !auth.userJwtFile.empty()) {
        failedStep = "Error setting NATS credentials: ";
        const std::string& jwtFile = auth.creds.empty() ? auth.userJwtFile : auth.creds;
        for (const std::string* file : {&jwtFile, &auth.nkeySeedFile}) {
            if (isEmptyFile(*file)) {
                detail = "NATS credentials file is empty: " + printableText(*file);
                return NATS_INVALID_ARG;
            }
        }
        if ((status = natsOptions_SetUserCredentialsFromFiles(options, jwtFile.c_str(), orNull(auth.nkeySeedFile))) !=
            NATS_OK) {
            return status;
        }
    } else if (!auth.nkey.empty()) {
        failedStep = "Error setting NATS NKey: ";
        if (isEmptyFile(auth.nkeySeedFile)) {
            detail = "NATS credentials file is empty: " + printableText(auth.nkeySeedFile);
            return NATS_INVALID_ARG;
        }
        if ((status = natsOptions_SetNKeyFromSeed(options, auth.nkey.c_str(), auth.nkeySeedFile.c_str())) != NATS_OK) {
            return status;
        }
    }
    if (!auth.usesTls()) {
        return NATS_OK;
    }
    // A nats:// URL with TLS options would otherwise be refused by a server that requires TLS.
    failedStep = "Error setting NATS TLS: ";
    if ((status = natsOptions_SetSecure(options, true)) != NATS_OK) {
        return status;
    }
    if (!auth.tlsCa.empty()) {
        failedStep = "Error loading NATS trusted certificates: ";
        if ((status = natsOptions_LoadCATrustedCertificates(options, auth.tlsCa.c_str())) != NATS_OK) {
            return status;
        }
    }
    if (!auth.tlsCert.empty()) {
        failedStep = "Error loading NATS client certificate: ";
        if ((status = natsOptions_LoadCertificatesChain(options, auth.tlsCert.c_str(), auth.tlsKey.c_str())) !=
            NATS_OK) {
            return status;
        }
    }
    if (!auth.tlsHostname.empty()) {
        failedStep = "Error setting NATS expected hostname: ";
        if ((status = natsOptions_SetExpectedHostname(options, auth.tlsHostname.c_str())) != NATS_OK) {
            return status;
        }
    }
    return NATS_OK;
}

std::string describeAuthOptions(const NatsAuthOptions& auth) {
    std::string text;
    const auto add = [&text](std::string_view key, const std::string& value) {
        if (!value.empty()) {
            text += text.empty() ? "" : " ";
            text += key;
            text += '=';
            text += printableText(value);
        }
    };
    add("name", auth.name);
    add("creds", auth.creds);
    add("user_jwt_file", auth.userJwtFile);
    add("nkey", auth.nkey);  // a public key
    add("nkey_seed_file", auth.nkeySeedFile);
    add("tls_ca", auth.tlsCa);
    add("tls_cert", auth.tlsCert);
    add("tls_key", auth.tlsKey);
    add("tls_hostname", auth.tlsHostname);
    if (auth.acknowledged) {
        add("acknowledged", "yes");
        add("ack_timeout", std::format("{}s", auth.ackTimeoutSeconds));
    }
    return text;
}

} // namespace bridge::nats
