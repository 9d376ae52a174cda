#pragma once
// Threads that take a share of one build's work ("zt41-part": the face's
// layers, the worn look's pictures, the lower band, a background's bands),
// waited for by the thread that started them.
//
// They are detached and counted, not joined: the build that starts them may
// be one let go by a closed editor, still running when the process exits,
// and a part that had finished its share would then be left unjoined for
// good. Each part lowers the count as its last step and touches nothing of
// its starter's after it, so the starter's wait is all the ordering needed;
// the thread then ends on its own.
//
// Threads: a `Parts` is used by the thread that made it; its work runs on the
// threads it starts. Starting a part allocates (the thread and its work).
#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "zt41_rt/held.hpp"

namespace zt41_panel::render {

class Parts {
public:
    Parts() = default;
    // Waits for every part started.
    ~Parts() { wait(); }
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;

    // Runs `work` on a thread of its own; false, with the work not run, when
    // the system refuses the thread.
    template <typename Work>
    bool start(Work work) {
        // Made at the first part: a build on one thread starts none.
        if (!count_) count_ = std::make_shared<Count>();
        count_->add();
        try {
            std::thread thread([count = count_, work = std::move(work)]() mutable {
                {
                    // The work, and whatever it holds, is gone before the
                    // count says so.
                    Work mine = std::move(work);
                    mine();
                }
                count->lower();
            });
            // Named apart from the build's own thread ("zt41-face"), so that a
            // look at the process's threads counts builds.
            pthread_setname_np(thread.native_handle(), "zt41-part");
            thread.detach();
            return true;
        } catch (const std::system_error&) {
            count_->lower();
            return false;
        } catch (...) {
            count_->lower();
            throw;
        }
    }

    // Waits until every part started has returned from its work.
    void wait() noexcept {
        if (count_) count_->wait();
    }

private:
    // Shared with the parts' threads, so that one still ending never
    // outlives what it lowers.
    struct Count {
        zt41_rt::held::Mutex mutex{"the face parts' count"};
        std::condition_variable ended;
        int running = 0;

        void add() {
            const std::lock_guard lock(mutex);
            ++running;
        }
        void lower() {
            const std::lock_guard lock(mutex);
            if (--running == 0) ended.notify_all();
        }
        void wait() {
            zt41_rt::held::Lock lock(mutex);
            ended.wait(lock.native(), [this] { return running == 0; });
        }
    };
    std::shared_ptr<Count> count_;
};

} // namespace zt41_panel::render
