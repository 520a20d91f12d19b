// What the player pays to keep checking its compact deployment: the unchanged check (local
// documents, the authority proof and one poll of a loopback server) and the loadIfChanged fast
// path with the known record. Each reports milliseconds per call and "release_files_read", the
// opens of files below "retained/" per call, counted through the file layer's system-call hook.
// Goal for both: under 5 ms and zero files. A full load is given beside them, to show what the
// fast path saves and that the count sees the release's files. Needs `lame`.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "BenchmarkSupport.h"
#include "Fixtures/FakeManagementServer.h"
#include "Fixtures/PackageFixtures.h"
#include "Fixtures/PreparationInboxFixtures.h"
#include "SorvantiDelivery/Deployment/PreparedCompactDeployment.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/SystemCallFaults.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

// Puts the records, the identity and the receipt through one encoding on their way to disk.
void save(const JsonValue& document, const fs::path& path) { delivery::save(delivery::encoded(document), path); }

// A deployment root installed and acknowledged for generation 4, built without a sync, and a
// loopback server that keeps assigning it.
struct Deployment {
    // The initializers below build on each other in declaration order: the files lie under work,
    // and the credential takes its origin from the server, which must therefore be running
    // already.
    fs::path work = bench::makeWorkDirectory("compact-deployment-bench");
    std::unique_ptr<testing::FakeManagementServer> server = testing::FakeManagementServer::startHttp();
    Credential credential{"bench-device", fixtures::CompactBGMPackage::hotelID,
                          std::string(credentialTokenPrefix) + std::string(43, 'A'), server->origin(), std::nullopt};
    fs::path credentialFile = work / "credential.json";
    fs::path root = work / "root";
    CompactDeploymentRecord record;

    // Writes by hand the files that an installation would leave: identity, directories, the
    // prepared release, then the record and its receipt. The record comes late because it needs
    // the size and two fields of the stored manifest. The server's reply is scripted last, from
    // that same record.
    Deployment() {
        // Replaces whatever mode the umask left with access for the owner alone.
        fs::permissions(work, fs::perms::owner_all, fs::perm_options::replace);
        delivery::save(encodeCredential(credential), credentialFile);
        const Identity identity = Receiver(credential, root).identity();
        delivery::directory(root);
        (void)deployment::lockRoot(root, true);
        save(identity.toJson(), root / deployment::identityName);
        delivery::directory(root / deployment::authorizationsName);
        delivery::directory(root / deployment::retainedName);
        delivery::directory(root / deployment::retainedName / "versions");
        fixtures::CompactCompletePackage package;
        const fs::path written = work / "package";
        const std::string releaseID = package.write(written);
        const fs::path version = deployment::versionDirectory(root, releaseID);
        delivery::directory(version);
        fixtures::finishCompactCompleteInbox(version, identity, written, releaseID);
        // The retained version keeps only its finished state. fs::remove deletes a directory only
        // when it is empty, so anything left in downloads would throw here instead of staying
        // unnoticed.
        fs::remove(version / "sync.lock");
        fs::remove(version / "downloads");
        const fs::path manifestFile = version / "prepared" / releaseID / "manifest.json";
        // Read from the copy under the version directory, not from the package just written, so
        // the record describes the stored bytes. The limit is 1 MiB.
        const std::vector<std::uint8_t> manifestBytes = delivery::read(manifestFile, 1 << 20);
        const JsonObjectReader parsed = JsonObjectReader::parse(
            std::string_view(reinterpret_cast<const char*>(manifestBytes.data()), manifestBytes.size()));
        // The size, bgmReleaseID and chimePlanSHA256 come from the manifest and the identity hash
        // from the identity saved above, so the record agrees with the files beside it. Generation
        // 4 is repeated as a literal in the authorization's file name and the receipt; change them
        // together.
        record = {.schemaVersion = 1,
                  .assignment = {.schemaVersion = 1,
                                 .generation = 4,
                                 .manifestBytes = static_cast<std::int64_t>(manifestBytes.size()),
                                 .hotelID = credential.hotelID,
                                 .deviceID = credential.deviceID,
                                 .releaseID = releaseID,
                                 .requiredPlayerCapability = CompactDeploymentAssignment::playerCapability,
                                 .bundleCapability = CompactDeploymentAssignment::bundleCapabilityWord,
                                 .authorizationKind = CompactDeploymentAssignment::authorization,
                                 .activationPolicy = CompactDeploymentAssignment::activation,
                                 .bgmReleaseID = parsed.string("bgmReleaseID"),
                                 .chimePlanSHA256 = parsed.string("chimePlanSHA256")},
                  .selection = {.identitySHA256 = deploymentIdentityHash(identity), .localRevision = 1,
                                .releaseID = releaseID}};
        // One record is stored twice, as the authorization of generation 4 and as the installed
        // deployment, so the two cannot differ.
        save(record.toJson(), deployment::authorizationFile(root, 4));
        save(record.toJson(), root / deployment::installedName);
        // Repeats the record's generation, release, local revision and identity hash, which marks
        // this very installation as acknowledged.
        JsonValue receipt = {{"schemaVersion", 1}, {"generation", 4}, {"releaseID", releaseID}, {"localRevision", 1},
                             {"storeIdentitySHA256", record.selection.identitySHA256}, {"state", "verifiedStored"}};
        save(receipt, root / deployment::acknowledgedName);
        JsonValue envelope = {{"deviceID", credential.deviceID}, {"hotelID", credential.hotelID},
                              {"assignment", record.assignment.toJson()}};
        // Each poll is answered with the assignment already installed, so the unchanged check has
        // nothing new to find.
        server->reply("GET", "/v1/device/compact-assignment", testing::ScriptedReply::text(200, writeJson(envelope)));
    }
    // The server stops before its files go. The error_code overload keeps a failed removal from
    // throwing out of the destructor, which would end the program.
    ~Deployment() {
        server->stop();
        std::error_code ignored;
        fs::remove_all(work, ignored);
    }
};

// Counts opens below "<root>/retained/" while alive.
class ReleaseFileCounter {
public:
    // The trailing slash limits the match to paths below the directory: "retained/versions"
    // counts, "retained" itself does not. The hook captures this, so it must not outlive the
    // counter.
    explicit ReleaseFileCounter(const fs::path& root) : prefix_((root / deployment::retainedName).string() + "/") {
        previous_ = posix::setSystemCallHook([this](posix::SystemCall call, std::string_view path) {
            // Counts opens, not distinct files: one file opened twice adds 2. The hook returns 0
            // whether or not the path matched.
            if (call == posix::SystemCall::open && path.starts_with(prefix_)) ++opens_;
            return 0;
        });
    }
    // Puts back the hook that was set before, so counters that overlap must end in reverse order
    // of their creation.
    ~ReleaseFileCounter() { posix::setSystemCallHook(previous_); }
    std::int64_t opens() const { return opens_.load(); }

private:
    std::string prefix_;
    // Atomic so that opens made on several threads at once are all counted.
    std::atomic<std::int64_t> opens_{0};
    posix::SystemCallHook previous_;
};

// Times `call` per iteration and reports milliseconds and release files opened per call.
template <typename Call>
void measure(benchmark::State& state, const Deployment& site, Call&& call) {
    // Created after the deployment is built, so the opens of that setup are not counted.
    ReleaseFileCounter counter(site.root);
    double seconds = 0;
    for (auto _ : state) seconds += bench::secondsOf([&] { call(); });
    // Both totals are divided by the iterations: 10 opens over 5 calls are reported as 2 per call.
    const auto calls = static_cast<double>(state.iterations());
    state.counters["ms"] = seconds * 1000 / calls;
    state.counters["release_files_read"] = static_cast<double>(counter.opens()) / calls;
}

void BM_UnchangedCheck(benchmark::State& state) {
    Deployment site;
    measure(state, site, [&] {
        // A false result means that the check took the deployment for changed; its time would not
        // be that of the unchanged path, so the run is marked as an error.
        if (!DeviceDownload::compactAssignmentUnchanged(site.credentialFile, site.root, site.record, nullptr)) {
            state.SkipWithError("the deployment was reported changed");
        }
    });
}

void BM_LoadIfChangedWithTheKnownRecord(benchmark::State& state) {
    Deployment site;
    measure(state, site, [&] {
        // An empty result is the fast path. Anything else means that a load took place, whose time
        // must not pass for the cost of the check.
        if (PreparedCompactDeployment::loadIfChanged(site.root, site.credential.hotelID, site.credential.deviceID,
                                                     site.credential.serverURL, site.record)) {
            state.SkipWithError("the known record was loaded again");
        }
    });
}

void BM_FullLoad(benchmark::State& state) {
    Deployment site;
    measure(state, site, [&] {
        // The loaded deployment is a temporary of this statement, so its destruction falls within
        // the measured time too.
        benchmark::DoNotOptimize(PreparedCompactDeployment::load(site.root, site.credential.hotelID,
                                                                 site.credential.deviceID, site.credential.serverURL));
    });
}

// Real time, because waiting for the loopback server costs the calling thread hardly any CPU time
// yet belongs to the price of a check.
BENCHMARK(BM_UnchangedCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadIfChangedWithTheKnownRecord)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed count spares the slow load the trial runs that settle an iteration count, each of which
// would build the deployment anew.
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) { return sorvanti::bench::runBenchmarks(argc, argv) ? 0 : 1; }
