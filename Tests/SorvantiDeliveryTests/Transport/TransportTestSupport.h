#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/FakeManagementServer.h"
#include "Fixtures/TestCertificates.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDelivery/Transport/SyncError.h"

// Expects `statement` to throw SyncError with the given case.
#define EXPECT_SYNC_ERROR(statement, expected)                                                    \
    do {                                                                                          \
        try {                                                                                     \
            statement;                                                                            \
            ADD_FAILURE() << "no error, expected SyncError." #expected;                           \
        } catch (const ::sorvanti::SyncError& syncError) {                                       \
            EXPECT_EQ(syncError.errorCase(), ::sorvanti::SyncError::Case::expected) << syncError.what(); \
        }                                                                                         \
    } while (false)

namespace sorvanti::testing {

// The SyncError `statement` throws (itself, marker included); none when it throws nothing.
// Other exceptions pass through.
template <typename Statement>
std::optional<SyncError> syncErrorOf(Statement&& statement) {
    try {
        statement();
    } catch (const SyncError& error) {
        return error;
    }
    return std::nullopt;
}

// A valid token: the fixed prefix and 43 URL-safe base64 characters.
inline std::string sampleToken() { return std::string(credentialTokenPrefix) + std::string(43, 'A'); }

inline Credential sampleCredential(const std::string& serverURL,
                                   std::optional<std::string> anchor = std::nullopt) {
    return Credential{"device-1", "hotel-1", sampleToken(), serverURL, std::move(anchor)};
}

// One HTTPS fake server under its own root CA, and a credential pinned to that root.
struct PinnedServer {
    TestCertificateAuthority authority{"Sorvanti Test Root"};
    std::unique_ptr<FakeManagementServer> server = FakeManagementServer::startHttps(authority.server());

    Credential credential() const {
        return sampleCredential(server->origin(), authority.certificateBase64());
    }
};

}  // namespace sorvanti::testing
