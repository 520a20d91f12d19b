#pragma once

#include <string>

namespace sorvanti::testing {

// Tests that take this user's real player or service lease ("/tmp/sorvanti-player-<uid>.lock",
// "/tmp/sorvanti-service-<uid>.lock") run one at a time, across suites and processes: each holds
// the turn (a blocking lock on a test-only file) for its whole run, after waiting up to a minute
// for any other holder of those leases (a player started by hand, another checkout's tests) to
// let go. Not copyable; one owner thread.
class UserLeaseTurn {
public:
    UserLeaseTurn();
    ~UserLeaseTurn();
    UserLeaseTurn(const UserLeaseTurn&) = delete;
    UserLeaseTurn& operator=(const UserLeaseTurn&) = delete;

    // Whether both leases were free when the turn began.
    bool leasesFree() const { return free_; }

    static std::string playerLeasePath();
    static std::string serviceLeasePath();

private:
    int fd_;
    bool free_ = false;
};

}  // namespace sorvanti::testing
