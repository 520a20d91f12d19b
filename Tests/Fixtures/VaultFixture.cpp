/*
 * Writes archives, lanes and maintenance plans to disk as test input. An archive starts from a
 * server reply: the manifest is derived from its packet, then the files are named by the hashes of
 * their contents and records that point to the manifest are added. The vault remembers the last
 * manifest it added, so the order of the add() calls forms the chain. A lane fixture joins a
 * generated journal, a server simulator and such a vault, and the plan writer turns finished lanes
 * into configuration files.
 */
#include "Fixtures/VaultFixture.h"

#include <sys/stat.h>

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Uuid.h"
#include "SorvantiSupport/Zlib.h"

namespace sorvanti::testing {

namespace {

void makePrivateDirectory(const std::filesystem::path& path) {
    // Creation leaves the mode to the umask, so chmod sets it afterwards; this also resets a
    // directory that already existed. Parents created on the way keep their default mode.
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
}

}  // namespace

VaultFixture::VaultFixture(std::filesystem::path directory, J binding, J identity)
    : directory_(std::move(directory)), binding_(std::move(binding)), identity_(std::move(identity)) {
    // Uses the member, since the parameter has already been moved from.
    makePrivateDirectory(directory_);
}

// The reply must hold a packet with at least one event, and each event its body, sequence and ID:
// the lookups are dereferenced unchecked, and front() and back() need an element.
VaultFixture::Archive VaultFixture::add(const J& reply, const std::string& sourceKey, const std::optional<J>& previous) {
    const J& packet = *reply.find("packet");
    const J::Array& events = *packet.find("events")->asArray();
    std::string lines;
    std::int64_t bodyBytes = 0;
    std::string lastBody;
    for (const J& event : events) {
        lines += event.text() + "\n";
        const auto body = base64::decode(*event.find("bodyBase64")->asString());
        // Overwritten on each turn, so after the loop it holds the last event's body, whose hash
        // goes into `lastEvent`.
        lastBody.assign(body->begin(), body->end());
        // Counts decoded bytes, not Base64 characters: "aGk=" adds 2.
        bodyBytes += static_cast<std::int64_t>(body->size());
    }
    const J& last = events.back();
    // A given `previous` wins even when it is a JSON null, which lets a test start a new chain in
    // a vault that already has archives.
    J meta = J::object({{"schemaVersion", J::number("1")},
                        {"sourceKey", J::string(sourceKey)},
                        {"identity", identity_},
                        {"previous", previous ? *previous : (last_ ? J::string(*last_) : J::null())},
                        {"firstSequence", *events.front().find("sequence")},
                        {"lastSequence", *last.find("sequence")},
                        {"lastEvent", J::array({*last.find("sequence"), *last.find("id"), J::string(Sha256::hex(lastBody))})},
                        {"events", J::number(static_cast<std::int64_t>(events.size()))},
                        {"bodyBytes", J::number(bodyBytes)}});
    Archive archive = publish(std::move(meta), packetFile(lines), reply);

    // Works on a copy, because `binding_` must stay without these two members for the management
    // records of later archives. Each add() rewrites the file, so it carries the source key and
    // anchor of the latest packet.
    J managementBinding = binding_;
    managementBinding.set("sourceKey", J::string(sourceKey));
    managementBinding.set("anchor", *packet.find("anchor"));
    write("management-binding.json", managementBinding.text());
    // The name comes from the sequence before the packet: a packet after sequence 0 gives
    // "batch-0.json", and a second one from the same point replaces it.
    write("batch-" + *packet.find("afterSequence")->asNumber() + ".json",
          J::object({{"manifest", J::string(archive.manifest)}}).text());
    // Set only after the manifest above has read the old value as its `previous`.
    last_ = archive.manifest;
    return archive;
}

VaultFixture::Archive VaultFixture::publish(J meta, const std::string& packetFile, const J& reply) const {
    // The order matters here: the packet hash must be in `meta` before `meta` is turned into text,
    // because the hash of that text names the manifest and the records below refer to it. The hash
    // covers the compressed bytes, so another compression level would change both names.
    const std::string content = Sha256::hex(packetFile);
    meta.set("contentSHA256", J::string(content));
    const std::string manifestText = meta.text();
    const std::string manifest = Sha256::hex(manifestText);
    // A key missing from `meta` becomes null in the receipt, so incomplete manifests can be
    // published too.
    const auto member = [&](const char* key) { return meta.find(key) ? *meta.find(key) : J::null(); };
    write(content + ".jsonl.gz", packetFile);
    write(manifest + ".json", manifestText);
    write("receipt-" + manifest + ".json", J::object({{"schemaVersion", J::number("1")},
                                                      {"kind", J::string("durableArchiveCopy")},
                                                      {"manifest", J::string(manifest)},
                                                      {"sourceKey", member("sourceKey")},
                                                      {"identity", identity_},
                                                      {"throughSequence", member("lastSequence")},
                                                      {"contentSHA256", J::string(content)},
                                                      {"eventDeliveryAcknowledged", J::boolean(false)},
                                                      {"sourceDeleted", J::boolean(false)}})
                                               .text());
    // Holds the plain lane binding, without the source key and anchor found in
    // "management-binding.json".
    write("management-" + manifest + ".json", J::object({{"schemaVersion", J::number("1")},
                                                         {"binding", binding_},
                                                         {"manifest", J::string(manifest)},
                                                         {"reply", reply}})
                                                  .text());
    return Archive{manifest, content, std::move(meta)};
}

std::string VaultFixture::packetFile(const std::string& lines) {
    const auto packed =
        zlib::deflate(std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()), ZlibFormat::gzip, 1);
    return std::string(packed.begin(), packed.end());
}

// Does not check that the manifest exists, so a test can also point at a missing one.
void VaultFixture::setCurrent(const std::string& manifest) const {
    write("current.json", J::object({{"schemaVersion", J::number("1")}, {"manifest", J::string(manifest)}}).text());
}

std::string VaultFixture::read(const std::string& name) const { return readTestFile(file(name)); }

void VaultFixture::write(const std::string& name, const std::string& bytes) const {
    writeTestFile(file(name), bytes, 0600);
}

namespace {

// `base` must exist, or canonical() throws. The root directory is shared by the lanes under one
// base; the journal directory is only named here, not created.
std::filesystem::path journalDirectory(const std::filesystem::path& base, const std::string& laneName) {
    const auto root = std::filesystem::canonical(base) / "root";
    makePrivateDirectory(root);
    return root / (laneName == "chime" ? "chime-journal" : "journal");
}

}  // namespace

// Members are initialised in the order the class declares them: `lane` reads `journal`, then
// `server` and `vault` read `lane`. Reordering the declarations would read members before they are
// constructed.
RetentionLaneFixture::RetentionLaneFixture(const std::filesystem::path& base, const std::string& laneName,
                                           GeneratedJournalOptions options)
    : journal(journalDirectory(base, laneName), std::move(options)),
      lane{laneName, journal.directory().string(), (std::filesystem::canonical(base) / ("vault-" + laneName)).string(),
           laneBinding("https://management.example", journal.identity(),
                       UUID::derived("retention-lane|" + laneName).lowercaseString(), laneName),
           journal.identity()},
      server(lane.binding, lane.identity),
      vault(lane.vault, lane.binding, lane.identity) {}

J RetentionLaneFixture::reply(std::int64_t first, std::int64_t last) const {
    return server.reply(journal.range(first, last), journal.anchor());
}

// Without `current`, "current.json" stays as it was, yet the next archive still chains to this
// one.
VaultFixture::Archive RetentionLaneFixture::archive(std::int64_t first, std::int64_t last, bool current) {
    auto archived = vault.add(reply(first, last), journal.sourceKey());
    if (current) vault.setCurrent(archived.manifest);
    return archived;
}

// `lanes` must not be empty. The root, identity and server URL are taken from the first lane
// alone; the others add just their name, stream ID and vault.
RetentionPlanFiles writeRetentionPlan(const std::filesystem::path& directory, const std::vector<const Lane*>& lanes) {
    const Lane& first = *lanes.front();
    const std::string root = std::filesystem::path(first.journal).parent_path().string();
    const J& serverURL = *first.binding.find("serverURL");
    J configuration = J::object({{"schemaVersion", J::number("1")},
                                 {"hotelID", *first.identity.find("hotelID")},
                                 {"deviceID", *first.identity.find("deviceID")},
                                 {"serverURL", serverURL},
                                 {"root", J::string(root)}});
    J::Array planLanes;
    for (const Lane* lane : lanes) {
        planLanes.push_back(J::object({{"lane", J::string(lane->name)},
                                       {"streamID", *lane->binding.find("streamID")},
                                       {"vault", J::string(lane->vault)}}));
    }
    // The plan starts as a copy of the configuration, so the two files agree on the shared
    // members.
    J plan = configuration;
    plan.set("lanes", J::array(std::move(planLanes)));
    RetentionPlanFiles files{(directory / "config.json").string(), (directory / "maintenance-plan.json").string()};
    writeTestFile(files.configuration, configuration.text(), 0600);
    writeTestFile(files.plan, plan.text(), 0600);
    return files;
}

}  // namespace sorvanti::testing
