// Ctrl-C, kill, a closed terminal: the signals that end a run, handled so
// that a run leaves nothing behind before its commit point and finishes its
// commit once past it.
#pragma once

#include <string>

namespace vaskel_tool {

// A file of this run's that a termination signal removes before the run
// ends (a temporary, which no one else may ever need), from the moment it
// is armed until disarm(). The signal then ends the run as it would have.
// The directory descriptor must stay open while armed.
class RemovedOnSignal {
public:
    RemovedOnSignal(int directory_fd, const std::string &leaf);
    ~RemovedOnSignal() { disarm(); }
    RemovedOnSignal(const RemovedOnSignal &) = delete;
    RemovedOnSignal &operator=(const RemovedOnSignal &) = delete;
    void disarm();

private:
    struct Entry *entry_;
};

// While one lives, the termination signals wait: the renames of a commit
// are not cut short. The last signal is raised once it ends.
class DeferSignals {
public:
    DeferSignals();
    ~DeferSignals();
    DeferSignals(const DeferSignals &) = delete;
    DeferSignals &operator=(const DeferSignals &) = delete;

private:
    struct Saved;
    Saved *saved_;
};

}  // namespace vaskel_tool
