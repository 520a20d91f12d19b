// The migration step of a retention preparation run without the player lease, so that the crash
// tests can kill it at any moment and run it again. Called as
//   RetentionMigration <configuration> <maintenance plan>
// it migrates every lane of the plan as the preparation modes do (lane access with recovery,
// then the schema migration) and prints each lane's result on a line; with a third word
// "restore" it restores the lanes instead and prints the restore's result line. It exits 0; a
// failure is printed as its code on standard error with exit status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/Launcher.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/Preparation.h"
#include "SorvantiStartup/SchemaMigration.h"

int main(int argc, char** argv) {
    using namespace sorvanti;
    ::umask(077);
    const bool restore = argc == 4 && std::string(argv[3]) == "restore";
    if (argc != 3 && !restore) return 2;
    try {
        const std::vector<Lane> lanes = planLanes(argv[2], configuration(argv[1]));
        if (restore) {
            printLine(restorePreparation(lanes));
            return 0;
        }
        for (const Lane& lane : lanes) {
            printLine(lane.owned(true, [&](Database& database) { return prepareSchema(lane, database); }));
        }
    } catch (const Failure& failure) {
        const std::string text = failure.code + "\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        return 1;
    }
    return 0;
}
