// A verified ranged download (fetch) of a 256 MiB file over loopback HTTPS from the fake
// management server, next to `curl -o` of the same file from the same server and `sha256sum`
// of it, all in the same run. fetch syncs every 256 KiB piece to storage and re-reads the file
// for its digest, so it is expected to cost more than curl + sha256sum; the counters show how
// much.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Fixtures/FakeManagementServer.h"
#include "Fixtures/TestCertificates.h"
#include "SorvantiDelivery/Transport/Receiver.h"

extern char** environ;

namespace sorvanti {
namespace {

constexpr std::size_t fileSize = std::size_t{256} << 20;
// Registered with the server and then requested by both fetch and curl, so both download the same
// resource.
const std::string filePath = "/v1/device/releases/bench/assets/big";

// Everything the benchmark shares: the authority issues the server's certificate, and the same
// authority's certificate goes to fetch inside the credential and to curl as anchorFile. Built
// once in main, so neither key setup nor content generation is timed.
struct Setup {
    std::filesystem::path directory;
    testing::TestCertificateAuthority authority{"Benchmark Root"};
    std::unique_ptr<testing::FakeManagementServer> server;
    // The digest serveFile returned for the content; fetch receives it as the expected value, and
    // curl's copy is checked against it.
    std::string hash;
    std::filesystem::path anchorFile;

    Setup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "transport-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        directory = pattern;
        std::string content(fileSize, '\0');
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        // Eight bytes per step: 268,435,456 / 8 is 33,554,432 steps, and the bound keeps the last
        // copy inside the string.
        for (std::size_t index = 0; index + 8 <= fileSize; index += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // memcpy stores the word without needing the character buffer to be aligned for, or
            // accessed as, a 64-bit integer.
            std::memcpy(content.data() + index, &state, 8);
        }
        server = testing::FakeManagementServer::startHttps(authority.server());
        // The content is moved, which avoids a second 256 MiB buffer at this call.
        hash = server->serveFile(filePath, std::move(content));
        anchorFile = directory / "anchor.pem";
        // The temporary stream is closed at the end of the statement, so the certificate is
        // flushed before curl opens the file.
        std::ofstream(anchorFile) << authority.certificatePEM();
    }
    ~Setup() {
        // Members are destroyed only after this body, so without the reset the server would still
        // exist while its directory is removed.
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
};

// Points at the object in main and is null until main sets it; the benchmark dereferences it
// unchecked.
Setup* setup = nullptr;

// Runs a program without a shell, its output discarded; returns its first output line when
// `capture` is set. Throws when it cannot start or exits non-zero.
std::string run(std::vector<std::string> arguments, bool capture = false) {
    int pipeFds[2];
    // O_CLOEXEC closes both pipe ends in the child when the program starts. The copy that dup2
    // puts on standard output does not inherit the flag and stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // These pointers refer into the argument strings, so the vector must stay unchanged until the
    // spawn; the list has to end with a null pointer.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH for the program and returns an error number directly instead of setting errno.
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    std::string output;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file arrives only when no write end is left open, which is why the parent closes
        // its own before this loop.
        if (n <= 0) break;
        // Output is read even when it is not kept, since a child that fills the pipe would block
        // and never exit.
        if (capture) output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // Reaps the child, repeating the wait if a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure just like a non-zero exit status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(arguments[0] + " failed");
    return output;
}

template <typename F>
double secondsOf(F&& f) {
    // The steady clock cannot jump when the system time is adjusted.
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FetchVersusCurlAndSha256sum(benchmark::State& state) {
    double fetchSeconds = 0;
    double curlSeconds = 0;
    double sumSeconds = 0;
    const std::filesystem::path fetched = setup->directory / "fetched";
    const std::filesystem::path curled = setup->directory / "curled";
    try {
        const Credential credential{"bench-device", "bench-hotel", std::string(credentialTokenPrefix) + std::string(43, 'B'),
                                    setup->server->origin(), setup->authority.certificateBase64()};
        for (auto _ : state) {
            // Each round starts without the earlier copies; remove does not treat a missing file
            // as an error, so the first round passes too.
            std::filesystem::remove(fetched);
            std::filesystem::remove(curled);
            double t = secondsOf([&] {
                // Constructed and destroyed inside the timed part, so its setup counts, as process
                // start does in curl's time.
                Receiver receiver(credential, setup->directory);
                receiver.fetch(filePath, fetched, static_cast<std::int64_t>(fileSize), setup->hash, false, false, false);
            });
            state.SetIterationTime(t);
            fetchSeconds += t;
            curlSeconds += secondsOf([&] {
                // --fail turns an HTTP error status into a non-zero exit, which run() throws on;
                // otherwise an error page could be timed as a download. --cacert lets curl accept
                // the server's certificate.
                run({"curl", "--silent", "--show-error", "--fail", "--http1.1", "--cacert", setup->anchorFile.string(),
                     "-o", curled.string(), setup->server->origin() + filePath});
            });
            std::string printed;
            sumSeconds += secondsOf([&] { printed = run({"sha256sum", curled.string()}, true); });
            // sha256sum prints 64 hex digits followed by the file name, so only the digits are
            // compared.
            if (printed.substr(0, 64) != setup->hash) {
                state.SkipWithError("curl's copy has another digest");
                return;
            }
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fileSize));
    state.counters["curl_s"] = curlSeconds / iterations;
    state.counters["sha256sum_s"] = sumSeconds / iterations;
    // With 3 s for fetch, 1 s for curl and 0.5 s for sha256sum this is 3 / 1.5 = 2.0. The
    // iteration count cancels out, so plain sums are enough.
    state.counters["fetch_over_curl_plus_sum"] = fetchSeconds / (curlSeconds + sumSeconds);
    std::printf("256 MiB over loopback HTTPS: fetch %.2f s, curl -o %.2f s, sha256sum %.2f s (per run)\n",
                fetchSeconds / iterations, curlSeconds / iterations, sumSeconds / iterations);
}
BENCHMARK(BM_FetchVersusCurlAndSha256sum)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Starts the server before any benchmark runs and must stay alive until they finish, because
    // the namespace pointer refers to it.
    sorvanti::Setup setup;
    sorvanti::setup = &setup;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
