// One journal collection pass of a full 64-event page against the fake management server on
// loopback, split into the local work (journal page, outbox files and their syncs, receipt
// checks) and the network exchange. The exchange is timed on its own by posting the same batch
// again from a fresh client right after each pass; the local share is the pass minus that.
// Goal: local work below 50 ms per pass.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "Fixtures/FakeJournalBatchEndpoint.h"
#include "Fixtures/FakeManagementServer.h"
#include "JournalBenchmarkSupport.h"
#include "SorvantiDelivery/Collection/JournalCollection.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDelivery/Transport/Receiver.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t journalEvents = 64 * 100;
const JournalIdentity owner{"bench-hotel", "bench-device"};

// A playback event of the usual size: about 300 bytes of JSON.
JournalEvent playbackEvent(std::uint64_t index) {
    UUID::Bytes raw{};
    for (int i = 0; i < 8; ++i) raw[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
    raw[6] = 0x40;
    raw[8] = 0x80;
    raw[0] = 0xC0;
    const UUID run(UUID::Bytes{9, 8, 7, 6, 5, 4, 0x40, 2, 0x80, 0, 1, 2, 3, 4, 5, 6});
    return JournalEvent(UUID(raw), owner, run, JournalEventKind::trackStarted, JournalEvidence::generatedAudio,
                        1'765'000'000'000 + static_cast<std::int64_t>(index) * 180'000,
                        static_cast<std::int64_t>(index) * 8'640'000, std::nullopt, JournalLane::a,
                        "assets/track-" + std::to_string(index % 211) + ".caf", "", std::nullopt, std::nullopt);
}

struct Setup {
    bench::TemporaryDirectory directory{"collection-bench"};
    std::unique_ptr<testing::FakeManagementServer> server = testing::FakeManagementServer::startHttp();
    testing::FakeJournalBatchEndpoint endpoint{*server, owner.hotelID, owner.deviceID};
    Credential credential{owner.deviceID, owner.hotelID, std::string(credentialTokenPrefix) + std::string(43, 'C'),
                          server->origin(), std::nullopt};
    fs::path credentialPath = directory.path() / "credential.json";
    fs::path journal = directory.path() / "journal";
    fs::path outbox = directory.path() / "outbox";

    Setup() {
        bench::fillJournal(journal, owner, JournalLimits(1'000'000, 1'073'741'824, 2'147'483'648, 0), journalEvents,
                           [](std::uint64_t index) { return playbackEvent(index + 1); });
        const std::vector<std::uint8_t> bytes = encodeCredential(credential);
        posix::FileDescriptor file = posix::createPrivateFile(credentialPath);
        posix::writeAll(file.get(), bytes);
    }
};

void BM_CollectionPassOfAFullPage(benchmark::State& state) {
    Setup setup;
    double passSeconds = 0;
    double networkSeconds = 0;
    std::int64_t passes = 0;
    try {
        for (auto _ : state) {
            JournalCollectionResult result;
            const double pass = bench::secondsOf([&] {
                result =
                    JournalCollection::collect(setup.credentialPath, setup.journal, setup.outbox, "song", std::nullopt);
            });
            state.SetIterationTime(pass);
            if (result.state != "received" || result.receipt->events != 64) {
                state.SkipWithError("a pass did not send a full page");
                return;
            }
            passSeconds += pass;
            ++passes;

            state.PauseTiming();
            const std::string sent = setup.endpoint.received().back().request.body;
            Receiver::Request again;
            again.body = std::vector<std::uint8_t>(sent.begin(), sent.end());
            again.maximum = 4096;
            again.journalCopy = true;
            networkSeconds += bench::secondsOf([&] {
                Receiver client(setup.credential, setup.outbox);
                (void)client.request("/v1/device/journal-batches", again);
            });
            // A drained journal starts over in a new outbox, as a new stream.
            if (result.pendingEvents == 0) fs::remove_all(setup.outbox);
            state.ResumeTiming();
        }
    } catch (const std::exception& error) {
        const std::string message = std::string(error.what()) + " after " +
                                    std::to_string(setup.endpoint.received().size()) + " requests";
        state.SkipWithError(message.c_str());
        return;
    }
    const double passMs = 1000 * passSeconds / static_cast<double>(passes);
    const double networkMs = 1000 * networkSeconds / static_cast<double>(passes);
    state.counters["pass_ms"] = passMs;
    state.counters["network_ms"] = networkMs;
    state.counters["local_ms"] = passMs - networkMs;
    std::printf("collection pass of 64 events: %.2f ms, of which network %.2f ms and local work %.2f ms (goal < 50)\n",
                passMs, networkMs, passMs - networkMs);
}
BENCHMARK(BM_CollectionPassOfAFullPage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) { return sorvanti::bench::runBenchmarks(argc, argv) ? 0 : 1; }
