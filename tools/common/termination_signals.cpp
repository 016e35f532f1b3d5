#include "termination_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace vaskel_tool {

namespace {

constexpr int kTermination[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

// Entries are never freed: a handler may walk the list at any instant.
// Each is whole before it is linked in.
struct Entry {
    int directory;
    char leaf[NAME_MAX + 1];
    std::atomic<bool> armed;
    Entry *next;
};

namespace {

std::atomic<Entry *> entries{nullptr};
std::once_flag installed;

// The signal is blocked while this runs: raised again with its default
// action, it ends the run as soon as this returns.
void remove_and_end(int signal)
{
    const int saved = errno;
    for (Entry *e = entries.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (e->armed.load(std::memory_order_acquire)) unlinkat(e->directory, e->leaf, 0);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
    errno = saved;
}

void install()
{
    for (int signal : kTermination) {
        struct sigaction previous;
        // A signal the run was started to ignore (nohup) stays ignored.
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = remove_and_end;
        sigfillset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

volatile sig_atomic_t deferred_signal = 0;

void defer(int signal) { deferred_signal = signal; }

}  // namespace

RemovedOnSignal::RemovedOnSignal(int directory_fd, const std::string &leaf) : entry_(new Entry)
{
    std::call_once(installed, install);
    entry_->directory = directory_fd;
    std::strncpy(entry_->leaf, leaf.c_str(), NAME_MAX);
    entry_->leaf[NAME_MAX] = '\0';
    entry_->armed.store(leaf.size() <= NAME_MAX, std::memory_order_relaxed);
    entry_->next = entries.load(std::memory_order_relaxed);
    while (!entries.compare_exchange_weak(entry_->next, entry_, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

void RemovedOnSignal::disarm() { entry_->armed.store(false, std::memory_order_release); }

struct DeferSignals::Saved {
    struct sigaction previous[std::size(kTermination)];
};

DeferSignals::DeferSignals() : saved_(new Saved)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = defer;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kTermination); ++i) {
        sigaction(kTermination[i], nullptr, &saved_->previous[i]);
        if (saved_->previous[i].sa_handler != SIG_IGN) sigaction(kTermination[i], &action, nullptr);
    }
}

DeferSignals::~DeferSignals()
{
    for (size_t i = 0; i < std::size(kTermination); ++i) sigaction(kTermination[i], &saved_->previous[i], nullptr);
    delete saved_;
    if (deferred_signal != 0) raise(deferred_signal);
}

}  // namespace vaskel_tool
