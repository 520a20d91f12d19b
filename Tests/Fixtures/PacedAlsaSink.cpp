/*
 * Gives tests an ALSA device that consumes audio in real time without sound hardware: a private
 * PulseAudio daemon with a null sink, reached through PCMs defined in a generated ALSA
 * configuration. The constructor writes the configuration files, starts the daemon and returns
 * once the sink is listed. A program under test finds all this through the variables of
 * environment(). What the sink played is captured from its monitor between startRecording and
 * stopRecording, and the file PCMs write their own copy beside it. Sockets, captures and settings
 * all lie in one scratch directory.
 */
#include "Fixtures/PacedAlsaSink.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "Fixtures/Eventually.h"

namespace sorvanti::fixtures {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessOutput;
using testing::ProcessRun;

// One name ties together the device of the ALSA PCMs, the daemon's null sink, the readiness check
// and the recorder's ".monitor" source.
constexpr const char* sinkName = "sorvanti_sink";
// These two PCMs take arguments. fixedRateFilePCM and fixedPeriodPCM build the full names, and
// their argument names must match the @args in the configuration.
constexpr const char* fixedRateFile = "sorvanti_fixed_rate_file";
constexpr const char* fixedPeriod = "sorvanti_paced_fixed_period";

fs::path requiredProgram(const std::string& name) {
    const std::optional<fs::path> path = findProgram(name);
    if (!path) {
        throw std::runtime_error("the paced ALSA sink needs `" + name +
                                 "` (Debian pulseaudio, pulseaudio-utils and libasound2-plugins; scripts/setup installs "
                                 "them)");
    }
    return *path;
}

// A file that does not exist yet counts as empty, so a waiting loop can ask before the recorder
// has created it.
std::uintmax_t sizeOf(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

}  // namespace

// Goes through PATH in order and returns the first match this user may execute. With PATH unset it
// searches /usr/bin and /bin; an empty entry, which a shell takes as the current directory, is
// passed over.
std::optional<fs::path> findProgram(const std::string& name) {
    const char* variable = std::getenv("PATH");
    std::stringstream directories(variable != nullptr ? variable : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        if (directory.empty()) continue;
        const fs::path candidate = fs::path(directory) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::vector<float> readRawFloats(const fs::path& path) {
    const std::string bytes = testing::readTestFile(path);
    // The division drops an incomplete last sample: 10 bytes give 2 floats. The bytes are taken in
    // the host's order, so the little-endian captures need a little-endian host.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The order of the steps matters: the files must exist before the daemon and the clients are
// pointed at them, and the sink must be listed before a test opens a PCM. If a step throws, the
// destructor does not run, though members already built are still destroyed.
// userAlsaConfiguration_ is made from userHome_, so the class must declare userHome_ first.
PacedAlsaSink::PacedAlsaSink(int sampleRate)
    : sampleRate_(sampleRate),
      socket_(scratch_ / "native"),
      fileCapture_(scratch_ / "file-pcm.raw"),
      monitorCapture_(scratch_ / "monitor.raw"),
      alsaConfiguration_(scratch_ / "asound.conf"),
      userHome_(scratch_ / "user"),
      userAlsaConfiguration_(userHome_ / ".asoundrc"),
      clientConfiguration_(scratch_ / "client.conf"),
      leakSuppressions_(scratch_ / "leaks.supp") {
    const fs::path pulseaudio = requiredProgram("pulseaudio");
    // Needed later, by startRecording; asking here makes a missing program show before anything is
    // started.
    requiredProgram("parec");
    if (!fs::exists("/usr/share/alsa/alsa.conf")) {
        throw std::runtime_error("the paced ALSA sink needs alsa-lib's /usr/share/alsa/alsa.conf (Debian libasound2-data)");
    }
    // "user" is the home that programs under test see; the other four belong to the daemon, so
    // neither reads the other's settings.
    for (const char* name : {"home", "runtime", "state", "config", "user"}) fs::create_directory(scratch_ / name);
    // Sets owner-only access whatever the umask left, since the directory holds the daemon's
    // runtime files.
    fs::permissions(scratch_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    // No autospawn: a client that cannot reach this daemon must fail, not start another one.
    testing::writeTestFile(clientConfiguration_, "autospawn = no\n");
    // The a52 plugin's leak: its parameter container, allocated through alsa-lib (whose frames
    // the sanitizer's fast unwinder cannot walk past). We allocate ours on the stack.
    testing::writeTestFile(leakSuppressions_, "leak:snd_pcm_hw_params_malloc\n");
    // alsa-lib reads the one file ALSA_CONFIG_PATH names instead of its own: include that, then
    // add the test's PCMs.
    std::ostringstream alsa;
    // The paced PCM and the underrun PCM play to the same sink and differ in handle_underrun
    // alone. The file PCM copies the raw audio to fileCapture_ while passing it on to the paced
    // one, so it runs at the sink's speed.
    alsa << "</usr/share/alsa/alsa.conf>\n"
         << "pcm." << pacedPCM << " {\n  type pulse\n  server \"" << server() << "\"\n  device \"" << sinkName
         << "\"\n}\n"
         << "pcm." << underrunPCM << " {\n  type pulse\n  server \"" << server() << "\"\n  device \"" << sinkName
         << "\"\n  handle_underrun true\n}\n"
         << "pcm." << filePCM << " {\n  type file\n  slave.pcm \"" << pacedPCM << "\"\n  file \""
         << fileCapture_.string() << "\"\n  format \"raw\"\n  truncate true\n}\n"
         << "pcm." << refusingPCM << " {\n  type a52\n  slavepcm \"null\"\n}\n";
#ifdef SORVANTI_FIXED_RATE_ALSA_PLUGIN
    // The parameterised file PCM has "null" behind it, so the daemon does not pace it, while the
    // fixed-period one plays to the paced sink. Both file PCMs write to fileCapture_ and truncate
    // it on opening, so read one capture before opening the next.
    alsa << "pcm_type.sorvanti_fixed_rate {\n  lib \"" << SORVANTI_FIXED_RATE_ALSA_PLUGIN << "\"\n}\n"
         << "pcm." << fixedRatePCM << " {\n  type sorvanti_fixed_rate\n  slave \"" << pacedPCM << "\"\n  rate "
         << sampleRate_ << "\n}\n"
         << "pcm." << fixedRateFile << " {\n  @args [ RATE FORMAT CHANNELS PERIOD ]\n  @args.RATE { type integer }\n"
         << "  @args.FORMAT { type string }\n  @args.CHANNELS { type integer }\n"
         << "  @args.PERIOD { type integer }\n  type file\n  file \""
         << fileCapture_.string() << "\"\n  format \"raw\"\n  truncate true\n"
         << "  slave.pcm {\n    type sorvanti_fixed_rate\n    slave \"null\"\n    rate $RATE\n    format $FORMAT\n"
         << "    channels $CHANNELS\n    period $PERIOD\n  }\n}\n"
         << "pcm." << fixedPeriod << " {\n  @args [ RATE PERIOD ]\n  @args.RATE { type integer }\n"
         << "  @args.PERIOD { type integer }\n  type sorvanti_fixed_rate\n  slave \"" << pacedPCM
         << "\"\n  rate $RATE\n  format \"FLOAT_LE\"\n  channels 2\n  period $PERIOD\n}\n";
#endif
    testing::writeTestFile(alsaConfiguration_, alsa.str());

    ProcessOptions options;
    options.environment = daemonEnvironment();
    // With -n the daemon skips its default start-up script, so the modules named here are the ones
    // it starts with. They load in order, the socket before the sink.
    daemon_ = std::make_unique<ProcessRun>(
        scratch_.path(), pulseaudio,
        std::vector<std::string>{
            // A test process that dies leaves no daemon behind for long: it ends ten minutes after
            // its last client.
            "-n", "--daemonize=no", "--system=no", "--exit-idle-time=600", "--use-pid-file=no", "--disable-shm=yes",
            "--realtime=no", "--high-priority=no", "--log-target=stderr", "--log-level=warning",
            "-L", "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1",
            // No rewinds: what the sink already played stays played, so its monitor is exact.
            "-L", std::string("module-null-sink sink_name=") + sinkName + " rate=" + std::to_string(sampleRate_) +
                      " format=float32le channels=2 channel_map=front-left,front-right norewinds=1"},
        options);

    const fs::path pactl = requiredProgram("pactl");
    const bool ready = testing::eventually(
        [&] {
            // A daemon that has exited ends the wait at once instead of using up the 60 seconds;
            // the test after the loop tells this from success.
            if (!daemon_->running()) return true;
            // Without the socket pactl could not connect, so no process is spent on asking yet.
            if (!fs::exists(socket_)) return false;
            ProcessOptions client;
            client.environment = environment();
            // The socket alone does not prove the sink is there, because its module loads second;
            // the sink has to show up in the list.
            const ProcessOutput sinks =
                testing::runProcess(scratch_.path(), pactl, {"--server=" + server(), "list", "short", "sinks"}, client);
            return sinks.exitStatus == 0 && sinks.out.find(sinkName) != std::string::npos;
        },
        std::chrono::seconds(60));
    if (!ready || !daemon_->running()) {
        // The daemon is stopped before its log is read, so the exception can carry what it wrote
        // to standard error.
        const ProcessOutput log = daemon_->killAndWait();
        daemon_.reset();
        throw std::runtime_error("the paced ALSA sink's PulseAudio daemon did not start" +
                                 std::string(ready ? " (it exited)" : " (no sink within 60 s)") + ": " + log.err);
    }
}

PacedAlsaSink::~PacedAlsaSink() {
    // The recorder goes first because it is a client of the daemon. Each gets SIGTERM and up to 20
    // seconds to leave by itself.
    for (std::unique_ptr<ProcessRun>* process : {&recorder_, &daemon_}) {
        if (!*process) continue;
        (*process)->signal(SIGTERM);
        if (testing::eventually([&] { return !(*process)->running(); }, std::chrono::seconds(20))) {
            (*process)->wait();
        }
        process->reset();  // kills one that would not stop
    }
}

// The same address goes into the ALSA configuration, the PULSE_SERVER variable and the command
// lines of pactl and parec, so all of them reach this daemon and not the user's.
std::string PacedAlsaSink::server() const { return "unix:" + socket_.string(); }

// For 44100, "S16_LE", 2 and 1024 this gives
// "sorvanti_fixed_rate_file:RATE=44100,FORMAT=S16_LE,CHANNELS=2,PERIOD=1024". The PCM is defined
// in builds that set SORVANTI_FIXED_RATE_ALSA_PLUGIN.
std::string PacedAlsaSink::fixedRateFilePCM(int rate, const std::string& format, int channels, int period) {
    return std::string(fixedRateFile) + ":RATE=" + std::to_string(rate) + ",FORMAT=" + format +
           ",CHANNELS=" + std::to_string(channels) + ",PERIOD=" + std::to_string(period);
}

// Takes no format or channel count, because the configuration fixes this PCM at stereo FLOAT_LE.
// It depends on the same build setting as fixedRateFilePCM.
std::string PacedAlsaSink::fixedPeriodPCM(int rate, int period) {
    return std::string(fixedPeriod) + ":RATE=" + std::to_string(rate) + ",PERIOD=" + std::to_string(period);
}

std::map<std::string, std::optional<std::string>> PacedAlsaSink::environment() const {
    std::string leakOptions = "suppressions=" + leakSuppressions_.string();
    // Options already set are kept and ours are added behind a colon: "exitcode=7" becomes
    // "exitcode=7:suppressions=" and the file's path.
    if (const char* given = std::getenv("LSAN_OPTIONS"); given != nullptr && *given != '\0') {
        leakOptions = given + (":" + leakOptions);
    }
    // alsa-lib reads ~/.asoundrc and $XDG_CONFIG_HOME/alsa/asoundrc too: the machine user's must
    // not reach a test.
    return {{"ALSA_CONFIG_PATH", alsaConfiguration_.string()},
            {"HOME", userHome_.string()},
            {"XDG_CONFIG_HOME", (userHome_ / ".config").string()},
            {"PULSE_SERVER", server()},
            {"PULSE_CLIENTCONFIG", clientConfiguration_.string()},
            {"LSAN_OPTIONS", leakOptions}};
}

// Starts from the clients' variables and replaces the directories, so the daemon keeps its state
// apart from the home the programs under test see. The bus address keeps it off the session bus of
// the machine's user.
std::map<std::string, std::optional<std::string>> PacedAlsaSink::daemonEnvironment() const {
    std::map<std::string, std::optional<std::string>> variables = environment();
    variables["HOME"] = (scratch_ / "home").string();
    variables["XDG_RUNTIME_DIR"] = (scratch_ / "runtime").string();
    variables["XDG_CONFIG_HOME"] = (scratch_ / "config").string();
    variables["PULSE_RUNTIME_PATH"] = (scratch_ / "runtime").string();
    variables["PULSE_STATE_PATH"] = (scratch_ / "state").string();
    variables["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    variables["DISPLAY"] = std::nullopt;
    return variables;
}

// The caller owns the guards and should keep the vector for as long as this process uses the sink.
// Other threads should not be reading the environment meanwhile.
std::vector<std::unique_ptr<testing::ScopedEnvironmentVariable>> PacedAlsaSink::applyToThisProcess() const {
    std::vector<std::unique_ptr<testing::ScopedEnvironmentVariable>> variables;
    for (const auto& [name, value] : environment()) {
        variables.push_back(std::make_unique<testing::ScopedEnvironmentVariable>(name, value));
    }
    return variables;
}

// Returns once the first bytes are in the capture file, so that sound played afterwards is not
// lost while parec is still connecting. The capture therefore begins with a stretch from before
// the test's own sound.
void PacedAlsaSink::startRecording() {
    if (recorder_) throw std::logic_error("the paced sink is already recording");
    ProcessOptions options;
    options.environment = environment();
    recorder_ = std::make_unique<ProcessRun>(
        scratch_.path(), requiredProgram("parec"),
        std::vector<std::string>{"--server=" + server(), std::string("--device=") + sinkName + ".monitor",
                                 "--format=float32le", "--rate=" + std::to_string(sampleRate_), "--channels=2",
                                 "--raw", "--latency-msec=20", monitorCapture_.string()},
        options);
    // A recorder that has exited also ends the wait, which is why running() is asked again below.
    const bool delivering = testing::eventually(
        [&] { return !recorder_->running() || sizeOf(monitorCapture_) > 0; }, std::chrono::seconds(60));
    if (!delivering || !recorder_->running()) {
        const ProcessOutput log = recorder_->killAndWait();
        recorder_.reset();
        throw std::runtime_error("parec does not record the paced sink's monitor: " + log.err);
    }
}

// Waits for `settleSeconds` more of recorded audio before stopping, so the end of what was just
// played still gets into the file. Returns the whole capture as interleaved left and right
// samples.
std::vector<float> PacedAlsaSink::stopRecording(double settleSeconds) {
    if (!recorder_) throw std::logic_error("the paced sink is not recording");
    // The wait is counted in bytes received, not in clock time, so a slow machine does not shorten
    // it: 0.5 s at 48000 Hz is 24000 frames * 2 channels * 4 bytes = 192000 bytes more.
    const auto wanted = sizeOf(monitorCapture_) +
                        static_cast<std::uintmax_t>(settleSeconds * sampleRate_) * 2 * sizeof(float);
    const bool settled = testing::eventually(
        [&] { return !recorder_->running() || sizeOf(monitorCapture_) >= wanted; }, std::chrono::seconds(120));
    // SIGTERM comes first so that parec can end by itself; killAndWait then collects its output
    // and ends one still running after 20 seconds.
    recorder_->signal(SIGTERM);
    testing::eventually([&] { return !recorder_->running(); }, std::chrono::seconds(20));
    const ProcessOutput log = recorder_->killAndWait();
    // Cleared before anything below can throw, so startRecording may be called again either way.
    recorder_.reset();
    if (!settled) throw std::runtime_error("parec stopped recording the paced sink's monitor: " + log.err);
    return readRawFloats(monitorCapture_);
}

}  // namespace sorvanti::fixtures
