// Service package verification of a package holding three 32 MiB executables, against
// `sha256sum` of the same 96 MiB in the same run. The counter "ratio" is the verification's
// time over sha256sum's (goal: at most 1.2). Both read from the page cache: the files were
// just written, and each side runs once before it is timed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "BenchmarkSupport.h"
#include "Fixtures/ServicePackageFixtures.h"
#include "SorvantiDelivery/Installation/ServicePackage.h"

namespace sorvanti {
namespace {

using bench::secondsOf;

constexpr std::size_t executableBytes = std::size_t{32} << 20;

std::string randomBytes(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed | 1;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (int b = 0; b < 8; ++b) bytes[i + static_cast<std::size_t>(b)] = static_cast<char>(state >> (8 * b));
    }
    return bytes;
}

struct Package {
    std::unique_ptr<testing::PackageSite> site;
    std::string manifestSHA256;
    std::vector<std::string> executables;
};

Package makePackage() {
    Package package;
    package.site = std::make_unique<testing::PackageSite>(testing::PackageSite::Inputs{
        .startup = randomBytes(executableBytes, 1),
        .player = randomBytes(executableBytes, 2),
        .script = randomBytes(executableBytes, 3),
    });
    package.manifestSHA256 = installation::digest(package.site->writeInto(package.site->service));
    for (const installation::PackageInput& input : installation::inputs) {
        package.executables.push_back(package.site->service + "/" + std::string(input.packageName));
    }
    return package;
}

void BM_VerifyPackage(benchmark::State& state) {
    const Package package = makePackage();
    const auto verify = [&] { installation::verifyPackage(package.site->service, package.manifestSHA256); };
    const auto reference = [&] { benchmark::DoNotOptimize(bench::runSha256sum(package.executables)); };
    verify();
    reference();
    double verifySeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        const double ours = secondsOf(verify);
        verifySeconds += ours;
        referenceSeconds += secondsOf(reference);
        state.SetIterationTime(ours);
    }
    const double ratio = verifySeconds / referenceSeconds;
    state.counters["ratio"] = ratio;
    std::printf("verifyPackage %.1f ms vs sha256sum %.1f ms per 96 MiB: ratio %.2f (goal <= 1.2)\n",
                1000 * verifySeconds / static_cast<double>(state.iterations()),
                1000 * referenceSeconds / static_cast<double>(state.iterations()), ratio);
}
BENCHMARK(BM_VerifyPackage)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) { return sorvanti::bench::runBenchmarks(argc, argv) ? 0 : 1; }
