// The migration step of a retention preparation run without the player lease, so that the crash
// test can kill it at any moment and run it again. Called as
//   RetentionMigration <configuration> <maintenance plan>
// it migrates every lane of the plan as the preparation modes do (lane access with recovery,
// then the schema migration), prints each lane's result on a line and exits 0; a failure is
// printed as its code on standard error with exit status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/Launcher.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/SchemaMigration.h"

int main(int argc, char** argv) {
    using namespace sorvanti;
    ::umask(077);
    if (argc != 3) return 2;
    try {
        for (const Lane& lane : planLanes(argv[2], configuration(argv[1]))) {
            printLine(lane.owned(true, [&](Database& database) { return prepareSchema(lane, database); }));
        }
    } catch (const Failure& failure) {
        const std::string text = failure.code + "\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        return 1;
    }
    return 0;
}
