#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/JournalDatabaseGenerator.h"
#include "Fixtures/RetentionServerSimulator.h"
#include "SorvantiStartup/J.h"
#include "SorvantiStartup/MaintenancePlan.h"

// A lane's vault written directly in the file formats reply import publishes, so that proofs,
// compaction and the preparation modes can be tested from any vault state without running the
// import. Every file is private (0600) canonical JSON without a line feed, or the gzip packet
// file. Single-threaded.
namespace sorvanti::testing {

class VaultFixture {
public:
    // One archive as written: its manifest name, packet file hash and parsed manifest.
    struct Archive {
        std::string manifest;
        std::string content;
        J meta;
    };

    // Creates `directory` (0700) when missing. `binding` and `identity` are the lane's.
    VaultFixture(std::filesystem::path directory, J binding, J identity);

    // Writes the six files of the archive of `reply` ({packet, receipt}) for the journal with
    // `sourceKey`: "<content>.jsonl.gz" (gzip, level 1, of one canonical line per packet event,
    // each ended by a line feed), "<manifest>.json" (`previous` when given, else the archive
    // added before through this fixture, null for the first), "receipt-<m>.json",
    // "management-<m>.json" (the reply unchanged), "management-binding.json" (binding plus
    // sourceKey and the packet's anchor) and "batch-<afterSequence>.json". Replaces files of
    // the same names. Does not move "current.json".
    Archive add(const J& reply, const std::string& sourceKey, const std::optional<J>& previous = std::nullopt);
    // Writes one archive from its parts exactly as given: `packetFile` under its SHA-256,
    // `meta` with `contentSHA256` set to that hash as the manifest, and the archive receipt and
    // management record (holding `reply`) that fit the manifest. Checks nothing, so a test can
    // publish an archive whose parts disagree; writes no batch file or binding.
    Archive publish(J meta, const std::string& packetFile, const J& reply) const;
    // The gzip packet file (level 1) of a packet text.
    static std::string packetFile(const std::string& lines);
    // Writes "current.json" naming `manifest`.
    void setCurrent(const std::string& manifest) const;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    std::filesystem::path file(const std::string& name) const { return directory_ / name; }
    std::string read(const std::string& name) const;
    // Replaces (or creates) a vault file with exactly these bytes, mode 0600.
    void write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path directory_;
    J binding_;
    J identity_;
    std::optional<std::string> last_;
};

// One lane on disk: "<base>/root/journal" ("chime-journal" for the chime lane) holding a
// generated schema-1 journal without events, the private vault "<base>/vault-<lane>", the Lane
// exactly as planLanes() builds it (server origin "https://management.example", a stream ID
// derived from the lane name), and a simulator and vault writer bound to that lane. `base` must
// exist; paths are canonical.
class RetentionLaneFixture {
public:
    explicit RetentionLaneFixture(const std::filesystem::path& base, const std::string& laneName = "song",
                                  GeneratedJournalOptions options = {});

    GeneratedJournal journal;
    Lane lane;
    RetentionServerSimulator server;
    VaultFixture vault;

    // The server's reply for journal events first..last.
    J reply(std::int64_t first, std::int64_t last) const;
    // Writes the archive of events first..last into the vault (chained to the archive added
    // before) and, with `current`, points "current.json" at it.
    VaultFixture::Archive archive(std::int64_t first, std::int64_t last, bool current = true);
};

// The player configuration and maintenance plan of lanes made by RetentionLaneFixture (all
// under one root, one identity), written as private files into `directory`; planLanes() of
// them yields the same lanes.
struct RetentionPlanFiles {
    std::string configuration;
    std::string plan;
};
RetentionPlanFiles writeRetentionPlan(const std::filesystem::path& directory, const std::vector<const Lane*>& lanes);

}  // namespace sorvanti::testing
