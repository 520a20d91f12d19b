#pragma once

// Reference measurements shared by the benchmarks: timing a call, running `sha256sum` (or
// `cp`, `sync`) on the same files in the same run, and writing a WAV source to import.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace sorvanti::bench {

// Runs the registered benchmarks as the command line asks; false (nothing run) when it holds
// arguments Google Benchmark does not know.
inline bool runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

// The calling thread's CPU time in seconds: on a machine shared with other work it measures the
// calls themselves, not the time they waited for a core.
inline double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The process's CPU time in seconds, every thread included.
inline double processCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The machine as a figure was measured on: online cores and the load averages, e.g.
// "8 cores, load average 3.10 2.50 1.20". The machine may be shared with other work.
inline std::string machineLoad() {
    std::string averages = "unknown";
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        double one = 0, five = 0, fifteen = 0;
        if (std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen) == 3) {
            char text[64];
            std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
            averages = text;
        }
        std::fclose(file);
    }
    return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores, load average " + averages;
}

template <typename F>
double secondsOf(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The CPU share of one core that a thread doing nothing but `passes` sleeps of `step` seconds
// uses: the wake-up floor under a polling loop's share, which no pass can remove.
inline double sleepFloorPercent(int passes, double step) {
    const double begin = threadCPUSeconds();
    const double wall = secondsOf([&] {
        for (int pass = 0; pass < passes; ++pass) std::this_thread::sleep_for(std::chrono::duration<double>(step));
    });
    return 100.0 * (threadCPUSeconds() - begin) / wall;
}

// Takes every "<prefix>N" out of `arguments` (the last one wins) and returns N, at least
// `minimum`; `fallback` when there is none. The other arguments stay, in order.
inline std::int64_t takeNumberOption(std::vector<char*>& arguments, std::string_view prefix, std::int64_t fallback,
                                     std::int64_t minimum = 1) {
    std::int64_t value = fallback;
    std::vector<char*> rest;
    for (char* argument : arguments) {
        if (std::string_view(argument).starts_with(prefix)) {
            value = std::max<std::int64_t>(minimum, std::strtoll(argument + prefix.size(), nullptr, 10));
        } else {
            rest.push_back(argument);
        }
    }
    arguments = std::move(rest);
    return value;
}

// A fresh directory "<temporary directory>/<prefix>-XXXXXX" (mode 0700). Throws when it cannot
// be made.
inline std::filesystem::path makeWorkDirectory(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

// Runs a program found on PATH with `arguments` (the first is its name), without a shell, and
// returns what it printed; throws unless it exits with status 0.
inline std::string runProgram(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, arguments.at(0).c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    std::string output;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(arguments[0] + " failed");
    return output;
}

// Runs `sha256sum files...` and returns what it printed.
inline std::string runSha256sum(const std::vector<std::string>& files) {
    std::vector<std::string> arguments{"sha256sum"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    return runProgram(arguments);
}

// The reference of a download benchmark: `curl` of every URL (HTTP/1.1, the anchor in the PEM
// file the only trust root) into files of `directory` (created, removed afterwards), then
// `sha256sum` of those files; the seconds of each.
struct CurlReference {
    double curlSeconds = 0;
    double sha256sumSeconds = 0;
};
inline CurlReference timeCurlAndSha256sum(const std::filesystem::path& anchorPEM, const std::vector<std::string>& urls,
                                          const std::filesystem::path& directory) {
    std::filesystem::create_directory(directory);
    std::vector<std::string> arguments{"curl",      "--silent", "--show-error",    "--fail",
                                       "--http1.1", "--cacert", anchorPEM.string()};
    std::vector<std::string> files;
    for (std::size_t index = 0; index < urls.size(); ++index) {
        files.push_back((directory / std::to_string(index)).string());
        arguments.insert(arguments.end(), {"-o", files.back(), urls[index]});
    }
    CurlReference reference;
    reference.curlSeconds = secondsOf([&] { runProgram(arguments); });
    reference.sha256sumSeconds = secondsOf([&] { runSha256sum(files); });
    std::filesystem::remove_all(directory);
    return reference;
}

// Writes a 16-bit stereo WAV of two quiet tones (440 and 660 Hz) in 1 MiB pieces.
inline void writeToneWAV(const std::filesystem::path& path, std::int64_t frames, std::uint32_t sampleRate) {
    std::vector<std::uint8_t> out;
    const auto put = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(frames) * 4;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put(static_cast<std::uint32_t>(36 + dataBytes), 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(sampleRate, 4);
    put(sampleRate * 4, 4);
    put(4, 2);
    put(16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put(static_cast<std::uint32_t>(dataBytes), 4);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    const auto flush = [&] {
        for (std::size_t done = 0; done < out.size();) {
            ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("cannot write " + path.string());
            done += static_cast<std::size_t>(n);
        }
        out.clear();
    };
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        const double t = static_cast<double>(frame) / sampleRate;
        put(static_cast<std::uint32_t>(static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t))), 2);
        put(static_cast<std::uint32_t>(static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 660 * t))), 2);
        if (out.size() >= (1U << 20)) flush();
    }
    flush();
    ::close(fd);
}

// The digest `sha256sum` prints for one file.
inline std::string sha256sumDigest(const std::string& path) {
    std::string output = runSha256sum({path});
    if (output.size() < 64) throw std::runtime_error("sha256sum failed");
    return output.substr(0, 64);
}

}  // namespace sorvanti::bench
