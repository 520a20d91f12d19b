#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/FakeJournalBatchEndpoint.h"
#include "Fixtures/FakeManagementServer.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Collection/JournalCollection.h"
#include "SorvantiDelivery/Collection/JournalCollectionOutbox.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDeliveryTests/Transport/TransportTestSupport.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiJournalTests/JournalTestSupport.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti::testing {

// Appends events first...first+count-1 (journaltest::numberedEvent) of `owner` to the journal in
// `directory`, creating it when missing. The journal is closed again before returning.
inline void appendJournalEvents(const std::filesystem::path& directory, std::uint64_t first, std::uint64_t count,
                                const JournalIdentity& owner = journaltest::identity()) {
    EventJournal journal(directory, owner, journaltest::roomyLimits());
    for (std::uint64_t next = first; next < first + count;) {
        std::vector<JournalEvent> batch;
        for (; next < first + count && batch.size() < 64; ++next) {
            batch.push_back(journaltest::numberedEvent(next, owner));
        }
        journal.append(batch);
    }
}

// A plain-HTTP fake server with its journal-batch endpoint, a credential file for it, a
// journal directory and an outbox directory (neither made yet), and a manual clock.
struct CollectionFixture {
    ScratchDirectory scratch;
    std::unique_ptr<FakeManagementServer> server = FakeManagementServer::startHttp();
    // After the server: destroyed first, so that no hung request keeps the server from stopping.
    FakeJournalBatchEndpoint endpoint{*server};
    ManualClock clock{1000.0, 1'000'000'000'000ULL, 1'765'400'000.25};
    std::filesystem::path credentialPath = scratch / "credential.json";
    std::filesystem::path journal = scratch / "journal";
    std::filesystem::path outbox = scratch / "outbox";

    CollectionFixture() { writeCredential(sampleCredential(server->origin())); }

    void writeCredential(const Credential& credential, unsigned mode = 0600) const {
        const std::vector<std::uint8_t> bytes = encodeCredential(credential);
        std::filesystem::remove(credentialPath);
        writeTestFile(credentialPath, std::string(bytes.begin(), bytes.end()), mode);
    }

    void append(std::uint64_t first, std::uint64_t count) const { appendJournalEvents(journal, first, count); }

    JournalCollectionResult collect(const std::string& lane = "song",
                                    const std::optional<JournalLimits>& limits = std::nullopt) const {
        return JournalCollection::collect(credentialPath, journal, outbox, lane, limits, {}, clock);
    }

    std::filesystem::path statePath() const { return outbox / collection::stateName; }
    std::filesystem::path pendingPath() const { return outbox / collection::pendingName; }
    collection::CopyState state() const {
        return collection::CopyState::fromJson(JsonObjectReader::parse(readTestFile(statePath())));
    }
    collection::CopyPacket pending() const {
        return collection::CopyPacket::fromJson(JsonObjectReader::parse(readTestFile(pendingPath())));
    }
    // The outbox's entry names, sorted.
    std::vector<std::string> outboxNames() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(outbox)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The text of every outbox document, to compare an outbox before and after a pass.
    std::string outboxContent() const {
        std::string content;
        for (const std::string& name : outboxNames()) content += name + "=" + readTestFile(outbox / name) + "\n";
        return content;
    }
};

}  // namespace sorvanti::testing
