/*
 * Lets tests run the backup program under control. A BackupTurn serialises the runs of one user
 * through a file lock, and a BackupOnPath keeps a directory whose "backup" is either a link to the
 * real program or a generated Python wrapper around it. The wrapper runs the program inside its
 * own process, counts its changes, and can fail or kill it at a chosen one. A run that ends on its
 * own leaves its count in the file "changes", which changes() reads.
 */
#include "Fixtures/BackupProgram.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ScratchDirectory.h"

namespace sorvanti::testing {

namespace fs = std::filesystem;

fs::path backupProgram() { return deviceProgram("backup"); }

// Takes the home directory from the password database, so a changed HOME variable does not move
// the path.
fs::path backupLock() { return fs::path(::getpwuid(::getuid())->pw_dir) / ".sorvanti-backup.lock"; }

// Each turn opens the file anew, and flock belongs to the open file, so turns exclude each other
// within one process too; a second turn on a thread that still holds one would wait forever.
// O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor and holding the lock
// past the turn's end.
BackupTurn::BackupTurn()
    : fd_(::open(("/tmp/sorvanti-backup-tests-" + std::to_string(::getuid()) + ".lock").c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // A signal can interrupt the wait with EINTR, which is no answer yet, so the lock is asked for
    // again.
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

BackupTurn::~BackupTurn() {
    // Closing the descriptor releases the lock. The file stays, so that later turns lock the same
    // file; if it were removed, a waiter on the old one and a newcomer on a new one could both
    // hold a turn.
    if (fd_ >= 0) ::close(fd_);
}

BackupOnPath::BackupOnPath(const fs::path& directory, const fs::path& root) : directory(directory), root(root) {
    fs::create_directories(directory);
    unwatch();
}

// The directory comes first so that its "backup" wins, and the old PATH follows so that other
// programs are still found. The newline ends the assignment before the block's own text.
std::string BackupOnPath::prefix() const { return "PATH=" + pythonQuoted(directory) + ":$PATH\n"; }

void BackupOnPath::unwatch() const {
    // Removes the link or the wrapper itself, never a link's target; create_symlink would fail on
    // an existing name.
    fs::remove(directory / "backup");
    fs::create_symlink(backupProgram(), directory / "backup");
}

// Audit hooks run before the operation they announce, so a change that is failed or killed has not
// happened. The count rises before it is compared: with `at` 3, two changes pass and the third is
// stopped, and 0 never matches. `failing` is tested first, so it applies even before `after` is
// seen and adds nothing to the count. Renames and links are judged by their source path. The root
// gets a trailing slash, so "/t/home/a" matches "/t/home" but "/t/home2/a" does not. Writes
// through os.write count whatever file they go to.
void BackupOnPath::watch(const BackupWatch& watch) const {
    // The link has to go first: writing through it could overwrite the repository's own program.
    fs::remove(directory / "backup");
    // An old count must not pass for the next run's. The wrapper writes the new one in a
    // `finally`, so an exit or an exception still leaves it, while SIGKILL leaves none; it sets
    // `done` first, so that writing this file is not counted.
    fs::remove(directory / "changes");
    // The program's changes are the os module's calls that the audit hook sees, its own
    // "backup.publish" and "backup.exchange", and every os.write; its reads and what Python itself
    // opens are left out.
    // A name relative to a directory's descriptor is taken below that directory: the audit
    // events carry the descriptor, but for "open", whose os.open names it here.
    writeTestFile(directory / "backup",
                  "#!/usr/bin/env python3\n"
                  "import errno, os, runpy, signal, sys, time\n"
                  "ROOT = " + pythonQuoted(root / "") + "\n"
                  "FAILING = " + pythonQuoted(watch.failing) + "\n"
                  "FAILING_ERROR = " + std::to_string(watch.failingError) + "\n"
                  "STAMP = '" + watch.stamp + "'\n"
                  "AT, FAIL = " + std::to_string(watch.at) + ", " + (watch.fail ? "True" : "False") + "\n"
                  "AFTER = '" + watch.after + "'\n"
                  "started = not AFTER\n"
                  "CHANGES = {'os.rename', 'os.mkdir', 'os.rmdir', 'os.remove', 'os.chmod', 'os.utime', 'os.link',\n"
                  "           'backup.publish', 'backup.exchange'}\n"
                  "NO_EXCHANGE = " + (watch.noExchange ? "True" : "False") + "\n"
                  "changes, done = 0, False\n"
                  "if STAMP:\n"
                  "    fixed = time.strptime(STAMP, '%Y%m%d-%H%M%S')\n"
                  "    time.localtime = lambda *arguments: fixed\n"
                  + (watch.home.empty() ? std::string() : pythonHomeOf(watch.home)) +
                  "def change(path=None):\n"
                  "    global changes\n"
                  "    if FAILING and path == FAILING:\n"
                  "        raise OSError(FAILING_ERROR, os.strerror(FAILING_ERROR), path)\n"
                  "    if not started:\n"
                  "        return\n"
                  "    changes += 1\n"
                  "    if changes == AT and FAIL:\n"
                  "        raise OSError(errno.EIO, os.strerror(errno.EIO))\n"
                  "    if changes == AT:\n"
                  "        os.kill(os.getpid(), signal.SIGKILL)\n"
                  "DIRECTORY_AT = {'os.mkdir': 2, 'os.rmdir': 1, 'os.remove': 1, 'os.chmod': 2, 'os.utime': 3,\n"
                  "                'os.rename': 2, 'os.link': 2, 'backup.publish': 2, 'backup.exchange': 2}\n"
                  "opening_in = None\n"
                  "def watch(event, arguments):\n"
                  "    global started\n"
                  "    if event == 'backup.exchange' and NO_EXCHANGE:\n"
                  "        raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))\n"
                  "    if event == AFTER and not started:\n"
                  "        started = True\n"
                  "        return\n"
                  "    writing = event == 'open' and arguments[2] & (os.O_WRONLY | os.O_RDWR | os.O_CREAT)\n"
                  "    if done or event not in CHANGES and not writing:\n"
                  "        return\n"
                  "    path = arguments[0]\n"
                  "    directory = opening_in if event == 'open' else None\n"
                  "    if event in DIRECTORY_AT and len(arguments) > DIRECTORY_AT[event]:\n"
                  "        directory = arguments[DIRECTORY_AT[event]]\n"
                  "    if isinstance(path, int):\n"
                  "        change()\n"
                  "    elif isinstance(path, (str, bytes)):\n"
                  "        path = os.fsdecode(path)\n"
                  "        if isinstance(directory, int) and directory >= 0 and not path.startswith('/'):\n"
                  "            path = os.path.join(os.readlink(f'/proc/self/fd/{directory}'), path)\n"
                  "        if os.path.abspath(path).startswith(ROOT):\n"
                  "            change(os.path.abspath(path))\n"
                  "real_open = os.open\n"
                  "def open_in(path, flags, mode=0o777, *, dir_fd=None):\n"
                  "    global opening_in\n"
                  "    opening_in = dir_fd\n"
                  "    try:\n"
                  "        return real_open(path, flags, mode, dir_fd=dir_fd)\n"
                  "    finally:\n"
                  "        opening_in = None\n"
                  "os.open = open_in\n"
                  "write = os.write\n"
                  "def counted(descriptor, data):\n"
                  "    if not done:\n"
                  "        change()\n"
                  "    return write(descriptor, data)\n"
                  "os.write = counted\n"
                  "sys.addaudithook(watch)\n"
                  "try:\n"
                  "    runpy.run_path(" + pythonQuoted(backupProgram()) + ", run_name='__main__')\n"
                  "finally:\n"
                  "    done = True\n"
                  "    with open(" + pythonQuoted(directory / "changes") + ", 'w') as file:\n"
                  "        file.write(str(changes))\n",
                  0700);
}

// If an unstopped run counts N, then `at` values 1 to N each stop a run that makes the same
// changes.
std::uint64_t BackupOnPath::changes() const { return std::stoull(readTestFile(directory / "changes")); }

// 128 + 9 is 137; a program that exits with 137 by itself is taken for killed as well.
bool killed(const ProcessOutput& output) { return output.signal == SIGKILL || output.exitStatus == 128 + SIGKILL; }

}  // namespace sorvanti::testing
