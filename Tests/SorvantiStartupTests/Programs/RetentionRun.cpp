// The retention work of SorvantiStartup without the player lease, so that the crash tests can
// kill it at any moment and run it again. Called as
//   RetentionRun <configuration> <maintenance plan> [restore | import <bundle> | maintain]
//                [kill-before-rename <file name>]
// Without a mode word it migrates every lane of the plan as the preparation modes do (lane
// access with recovery, then the schema migration) and prints each lane's result on a line;
// "restore" restores the lanes, "import" prepares the retention of the response bundle and
// "maintain" runs one maintenance pass, each printing its result line. With
// "kill-before-rename" it kills itself with SIGKILL just before the file layer renames a file
// onto that name. It exits 0; a failure is printed as its code on standard error with exit
// status 1.
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/Launcher.h"
#include "SorvantiStartup/Maintenance.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/Preparation.h"
#include "SorvantiStartup/SchemaMigration.h"
#include "SorvantiSupport/SystemCallFaults.h"

int main(int argc, char** argv) {
    using namespace sorvanti;
    ::umask(077);
    if (argc < 3) return 2;
    std::vector<std::string> words(argv + 3, argv + argc);
    if (words.size() >= 2 && words[words.size() - 2] == "kill-before-rename") {
        const std::string name = "/" + words.back();
        posix::setSystemCallHook([name](posix::SystemCall call, std::string_view path) {
            if (call == posix::SystemCall::rename && path.ends_with(name)) ::kill(::getpid(), SIGKILL);
            return 0;
        });
        words.resize(words.size() - 2);
    }
    const std::string mode = words.empty() ? "" : words.front();
    if (!(words.empty() || (words.size() == 1 && (mode == "restore" || mode == "maintain")) ||
          (words.size() == 2 && mode == "import"))) {
        return 2;
    }
    try {
        const J configured = configuration(argv[1]);
        if (mode == "maintain") {
            printLine(maintenance(argv[2], configured));
            return 0;
        }
        const std::vector<Lane> lanes = planLanes(argv[2], configured);
        if (mode == "restore") {
            printLine(restorePreparation(lanes));
        } else if (mode == "import") {
            printLine(prepareRetention(lanes, words[1]));
        } else {
            for (const Lane& lane : lanes) {
                printLine(lane.owned(true, [&](Database& database) { return prepareSchema(lane, database); }));
            }
        }
    } catch (const Failure& failure) {
        const std::string text = failure.code + "\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        return 1;
    }
    return 0;
}
