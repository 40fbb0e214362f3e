#include "base/background_threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/thread_name.h"

namespace kestrolan {
namespace {

struct Released {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};

// The threads released to the program's end. Every thread marks its own
// end here, released or not, so a wait for the released ones wakes on it.
class ProgramEnd {
public:
    void mark_ended(std::atomic<bool>& ended) {
        {
            // Under the lock, so that a thread whose flag reads true has let
            // go of it: joining it while holding the lock cannot deadlock.
            const std::lock_guard lock(mutex_);
            ended.store(true);
        }
        changed_.notify_all();
    }

    void adopt(std::jthread thread, std::shared_ptr<std::atomic<bool>> ended) {
        std::stop_source stop(std::nostopstate);
        {
            const std::lock_guard lock(mutex_);
            join_ended();
            // Released while the end waits, it is asked to stop like the
            // rest. One that never reads its token (an engine worker let go
            // after its connect timed out, already told to stop through its
            // own flag) is simply waited for, up to the end's deadline.
            if (stopping_) stop = thread.get_stop_source();
            released_.push_back({std::move(thread), std::move(ended)});
        }
        // Outside the lock, for the reason stop_all gives.
        stop.request_stop();
    }

    bool stop_all(std::chrono::steady_clock::time_point deadline) {
        // A stop runs the thread's stop callbacks at once, on this thread;
        // one may release a thread (which takes the lock) or end one it owns
        // (whose end is marked under the lock), so the stops are asked with
        // the lock let go. A thread released from here on finds stopping_
        // set and is asked by adopt.
        std::vector<std::stop_source> to_stop;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto& r : released_) to_stop.push_back(r.thread.get_stop_source());
        }
        for (auto& stop : to_stop) stop.request_stop();
        std::unique_lock lock(mutex_);
        const bool all_ended = changed_.wait_until(lock, deadline, [&] {
            return std::ranges::all_of(released_, [](const Released& r) { return r.ended->load(); });
        });
        join_ended();
        stopping_ = false;
        return all_ended;
    }

private:
    // Joining a thread that has marked its end waits only for the last of
    // its exit (its thread-local teardown), never for its work.
    void join_ended() {
        std::erase_if(released_, [](Released& r) {
            if (!r.ended->load()) return false;
            r.thread.join();
            return true;
        });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Released> released_;
    bool stopping_ = false;
};

ProgramEnd& program_end() {
    // Never destroyed: threads still running when the process ends mark
    // their end here.
    static auto* registry = new ProgramEnd;
    return *registry;
}

}  // namespace

std::expected<BackgroundThread, IoError> BackgroundThread::start(std::string_view name, Body body) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    BackgroundThread handle;
    try {
        handle.thread_ =
            std::jthread([name = std::string(name), body = std::move(body), ended](std::stop_token token) mutable {
                if (!name.empty()) set_current_thread_name(name);
                {
                    // What the body holds goes with it, before its end is
                    // marked: nothing of it is released under a waiter that
                    // believes the thread done.
                    Body run = std::move(body);
                    run(std::move(token));
                }
                program_end().mark_ended(*ended);
            });
    } catch (const std::system_error& e) {
        return std::unexpected(IoError::from_errno(e.code().value()));
    }
    handle.ended_ = std::move(ended);
    return handle;
}

void BackgroundThread::join() {
    if (thread_.joinable()) thread_.join();
}

void BackgroundThread::release_to_program_end() && {
    if (!thread_.joinable()) return;
    program_end().adopt(std::move(thread_), std::move(ended_));
}

std::expected<void, IoError> start_background_thread(std::string_view name, BackgroundThread::Body body) {
    auto thread = BackgroundThread::start(name, std::move(body));
    if (!thread) return std::unexpected(thread.error());
    std::move(*thread).release_to_program_end();
    return {};
}

bool stop_background_threads(std::chrono::steady_clock::time_point deadline) {
    return program_end().stop_all(deadline);
}

bool sleep_unless_stopped(const std::stop_token& token, std::chrono::steady_clock::duration duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    (void)wake.wait_for(lock, token, duration, [] { return false; });
    return token.stop_requested();
}

}  // namespace kestrolan
