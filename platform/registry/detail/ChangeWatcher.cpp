/*
 * Sets an event once when a watched part of the registry changes, whichever process wrote it.
 * Arming a request watches the store folder with inotify, reads the hive and keeps a text
 * fingerprint of what the request's filter covers. A single detached thread waits for folder
 * events, reloads the hives of the requests in those folders and compares fingerprints; a
 * difference removes the request and sets its event. Arming, cancelling and the thread share the
 * pending list and the folder map under one mutex, and events are set after it is released.
 */
#include "platform/registry/detail/ChangeWatcher.h"

#include "platform/crash/CrashHandler.h"
#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace Morvane::Platform::Registry::Detail {

namespace {

void AppendNumber(std::string& out, std::uint64_t value)
{
    out += std::to_string(value);
    out += ';';
}

// Writes each character as a number, so a name containing a brace, slash or letter cannot be
// mistaken for the fingerprint's own markers: "ab" becomes 97;98;/.
void AppendName(std::string& out, const std::wstring& name)
{
    for (wchar_t c : name) {
        AppendNumber(out, static_cast<std::uint64_t>(c));
    }
    out += '/';
}

// Adds only what the filter asks for, so other changes leave the text equal. A key "ab" with id 7
// and stamp 3 gives V97;98;/7;3; under LastSet. Under Name the children's ids are written too, so
// a sub-key replaced by one of the same name but another id still shows.
void DescribeOne(const KeyNode& node, std::uint32_t filter, bool isWatchedKey, std::string& out)
{
    if ((filter & NotifyFilter::LastSet) != 0 && (isWatchedKey || node.valueStamp != 0)) {
        out += 'V';
        AppendName(out, node.name);
        AppendNumber(out, node.id);
        AppendNumber(out, node.valueStamp);
    }
    if ((filter & NotifyFilter::Name) != 0) {
        for (const auto& child : node.children) {
            out += 'K';
            AppendName(out, child.name);
            AppendNumber(out, child.id);
        }
    }
}

// The watched key, and with recurse every key below it in pre-order, each sub-key's part in
// braces; from a list of pending keys, not by recursion.
void Describe(const KeyNode& node, std::uint32_t filter, bool recurse, std::string& out)
{
    DescribeOne(node, filter, true, out);
    if (!recurse) {
        return;
    }
    // Children go on in reverse so that the first is popped first, each above a null that closes
    // its brace once everything below it has been written. With children A and B, and C under A,
    // the order is {A{C}}{B}. The pointers lead into the hive, which the caller must keep alive
    // and unchanged.
    std::vector<const KeyNode*> pending;  // null closes a brace
    const auto pushChildren = [&pending](const KeyNode& parent) {
        for (auto child = parent.children.rbegin(); child != parent.children.rend(); ++child) {
            pending.push_back(nullptr);
            pending.push_back(&*child);
        }
    };
    pushChildren(node);
    while (!pending.empty()) {
        const KeyNode* next = pending.back();
        pending.pop_back();
        if (next == nullptr) {
            out += '}';
            continue;
        }
        out += '{';
        DescribeOne(*next, filter, false, out);
        pushChildren(*next);
    }
}

class ChangeWatcher {
public:
    // Never destroyed, because the detached thread may still use the mutex and lists while the
    // process exits.
    static ChangeWatcher& Instance()
    {
        static auto* watcher = new ChangeWatcher();  // lives as long as the process
        return *watcher;
    }

    // The folder must exist before it can be watched, so it is ensured first. The mutex stays held
    // from the watch to the insertion: the thread, on reading an event for a write made in
    // between, waits for it and then finds the request in the list. On failure nothing is queued
    // and the event is not set.
    std::uint32_t Arm(WatchRequest request)
    {
        if (const auto status = EnsureStoreFolder(request.location.folder); status != Error::Success) {
            return status;
        }
        std::lock_guard lock(mutex_);
        if (const auto status = StartLocked(); status != Error::Success) {
            return status;
        }
        if (const auto status = WatchFolderLocked(request.location.folder); status != Error::Success) {
            return status;
        }
        // The folder is watched before the hive is read, so no later write can slip through.
        std::shared_ptr<const Hive> hive;
        if (const auto status = LoadHive(request.location, hive); status != Error::Success) {
            return status;
        }
        Pending pending{std::move(request), {}, ++serial_};
        // Taken from pending.request, since request itself has just been moved from.
        pending.fingerprint = ChangeFingerprint(*hive, pending.request);
        pending_.push_back(std::move(pending));
        return Error::Success;
    }

    // One owner may have several requests, and all of them go. Their events are set too, so a
    // waiter wakes instead of waiting for a change that is no longer watched.
    void Cancel(std::uint64_t owner)
    {
        std::vector<std::shared_ptr<Sync::Event>> toSet;
        {
            std::lock_guard lock(mutex_);
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->request.owner == owner) {
                    toSet.push_back(it->request.event);
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& event : toSet) {
            event->Set();
        }
    }

private:
    struct Pending {
        WatchRequest request;
        std::string fingerprint;
        std::uint64_t serial = 0;
    };

    // The thread's name, as /proc/<pid>/task/<tid>/comm shows it.
    static constexpr const char* kThreadName = "registry-watch";

    // Needs mutex_ held. An open descriptor marks the watcher as started; when inotify_init1 fails
    // the descriptor stays negative, and the next call tries again.
    std::uint32_t StartLocked()
    {
        if (inotify_ >= 0) {
            return Error::Success;
        }
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) {
            return Win32ErrorFromErrno(errno);
        }
        // The thread lives as long as the process and takes none of the signals sent to it: a
        // program that reads a signal itself (sigwait, signalfd) blocks it in its threads, and a
        // thread that does not block it takes it and, where it is ignored by default (SIGCHLD),
        // drops it. It blocks all but those of its own faults, which the crash handler must see,
        // and the one that parks it while a crash dump is written.
        sigset_t asynchronous;
        // A new thread inherits the mask of its creator, so the mask is changed before the thread
        // starts, leaving no moment when it could take a signal. The caller's own mask is put back
        // on both ways out.
        sigset_t previous;
        sigfillset(&asynchronous);
        Crash::LeaveCrashSignalsDeliverable(asynchronous);
        ::pthread_sigmask(SIG_SETMASK, &asynchronous, &previous);
        try {
            std::thread watcher([this] { Run(); });
            ::pthread_setname_np(watcher.native_handle(), kThreadName);
            // Comes after the naming, because native_handle no longer refers to the thread once it
            // is detached.
            watcher.detach();
        } catch (...) {
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return Error::Success;
    }

    // Needs mutex_ held and inotify_ open. Watching a folder again yields the same descriptor, so
    // repeated requests share one map entry. IN_MOVED_TO covers a file replaced by renaming
    // another over it.
    std::uint32_t WatchFolderLocked(const std::filesystem::path& folder)
    {
        const int wd = ::inotify_add_watch(inotify_, folder.c_str(),
                                           IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE | IN_DELETE_SELF | IN_ONLYDIR);
        if (wd < 0) {
            return Win32ErrorFromErrno(errno);
        }
        folders_[wd] = folder;
        return Error::Success;
    }

    void Run()
    {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            pollfd descriptor{inotify_, POLLIN, 0};
            if (::poll(&descriptor, 1, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            bool overflow = false;
            std::vector<std::filesystem::path> changed;
            // Drains the queue until the non-blocking read has nothing left, so a burst of writes
            // leads to one recheck instead of one for each event.
            for (;;) {
                const ssize_t n = ::read(inotify_, buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                for (ssize_t offset = 0; offset < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                    // Events vary in length: len counts the padded file name that follows the
                    // fixed part.
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    // Tested before the folder lookup, since an overflow event carries no watch
                    // descriptor. Events were lost, so every pending request has to be rechecked.
                    if ((event->mask & IN_Q_OVERFLOW) != 0) {
                        overflow = true;
                        continue;
                    }
                    std::lock_guard lock(mutex_);
                    auto it = folders_.find(event->wd);
                    if (it == folders_.end()) {
                        continue;
                    }
                    // The kernel has dropped this watch, for instance because the folder was
                    // deleted, and its descriptor means nothing more. A later Arm for the folder
                    // adds a new one.
                    if ((event->mask & IN_IGNORED) != 0) {
                        folders_.erase(it);
                        continue;
                    }
                    changed.push_back(it->second);
                }
            }
            Recheck(changed, overflow);
        }
    }

    // Works on copies so that hives are loaded without the mutex, and Arm and Cancel need not wait
    // for them. The list may change meanwhile, so fired requests are found again by serial, not by
    // position. Requests that did not fire stay armed with their first fingerprint.
    void Recheck(const std::vector<std::filesystem::path>& folders, bool all)
    {
        std::vector<Pending> candidates;
        {
            std::lock_guard lock(mutex_);
            for (const auto& pending : pending_) {
                bool hit = all;
                for (const auto& folder : folders) {
                    hit = hit || folder == pending.request.location.folder;
                }
                if (hit) {
                    candidates.push_back(pending);
                }
            }
        }
        std::vector<std::uint64_t> fired;
        for (const auto& candidate : candidates) {
            std::shared_ptr<const Hive> hive;
            if (LoadHive(candidate.request.location, hive) != Error::Success) {
                continue;  // a damaged or unreadable file says nothing about the watched keys
            }
            if (ChangeFingerprint(*hive, candidate.request) != candidate.fingerprint) {
                fired.push_back(candidate.serial);
            }
        }
        if (fired.empty()) {
            return;
        }
        std::vector<std::shared_ptr<Sync::Event>> toSet;
        {
            std::lock_guard lock(mutex_);
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (std::find(fired.begin(), fired.end(), it->serial) != fired.end()) {
                    toSet.push_back(it->request.event);  // still armed: not cancelled meanwhile
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& event : toSet) {
            event->Set();
        }
    }

    std::mutex mutex_;
    int inotify_ = -1;
    std::map<int, std::filesystem::path> folders_;
    std::vector<Pending> pending_;
    std::uint64_t serial_ = 0;
};

}  // namespace

// "gone" can never equal a text starting with "present:", so deleting the key fires whatever the
// filter. A key recreated at the same path with another id also counts as gone; a keyId of 0
// accepts whichever key is there.
std::string ChangeFingerprint(const Hive& hive, const WatchRequest& request)
{
    const KeyNode* node = hive.Find(request.path);
    if (node == nullptr || (request.keyId != 0 && node->id != request.keyId)) {
        return "gone";
    }
    std::string out = "present:";
    Describe(*node, request.filter, request.subtree, out);
    return out;
}

std::uint32_t ArmChangeNotification(WatchRequest request)
{
    return ChangeWatcher::Instance().Arm(std::move(request));
}

void CancelChangeNotifications(std::uint64_t owner)
{
    ChangeWatcher::Instance().Cancel(owner);
}

}  // namespace Morvane::Platform::Registry::Detail
