#pragma once
// The main panel's face built off the window thread, and the face of the last
// closed editor kept for the next opening.
//
// Threads: a `Building` is made, polled and dropped on one thread (the
// window thread); its own thread builds through `Renderer::build`, which
// spreads the work over further threads it waits for, and the lower band's
// renderer on one more. `Keep` is shared by every
// instance of the process and guarded by a mutex.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "canvas/picture.hpp"
#include "zt41_panel/render.hpp"
#include "zt41_panel/strip_worn.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_panel::render {

// What a face is a pure function of: look, lettering, scale and factor.
struct FaceKey {
    std::uint8_t look = 0;
    bool lettering = false;
    double scale = 1, factor = 1;
    friend bool operator==(const FaceKey&, const FaceKey&) = default;
};

// The lower band's renderer a build makes beside the panel's face, for the
// face's scale (none: no band). Called on a thread of the build's.
using BandMaker = std::function<std::optional<strip::worn::StripRenderer>(double scale)>;

// A renderer being built with its first frame for a scene, on a thread of
// its own; the result is taken once `ready`. Dropping it asks the build to
// stop (the layers not yet begun are skipped) and joins its thread, which
// finishes the background (and the band) it is drawing first. A build let
// go (`let_go`) is not waited for: its thread ends it and drops it.
class Building {
public:
    // With a band maker, the band's renderer is made and prepared on a
    // further thread while the face is built. With a sketch scale, a sketch
    // of the face at that scale (`Renderer::sketch`) is drawn before the
    // face, to stand in as soon as it is done.
    Building(FaceKey key, const Scene& scene, unsigned threads, BandMaker band = {},
             std::optional<double> sketch = std::nullopt);
    ~Building();
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;

    // Asks the build to stop at its next step (between layers); it is
    // `ready` soon after, and dropping it then does not wait.
    void cancel() noexcept { stop_.store(true, std::memory_order_relaxed); }
    // The builds of the process that have not ended (their threads run).
    static int running() noexcept { return running_.load(std::memory_order_relaxed); }
    // The builds let go that have not ended yet. A new build starts only
    // while fewer than LET_GO_LIMIT run (`may_start`), so toggling the
    // editor quickly never piles them up: each stops at its next step.
    static int let_go_running() noexcept { return let_go_.load(std::memory_order_acquire); }
    static constexpr int LET_GO_LIMIT = 2;
    static bool may_start() noexcept { return let_go_running() < LET_GO_LIMIT; }
    // Asks the build to stop and returns at once: its thread finishes the
    // step it is in and drops the build (and what it was given: the scene's
    // copy, the band and its maker), touching nothing of the caller's. For
    // an editor closing while its face is built.
    static void let_go(std::unique_ptr<Building> build) noexcept;

    const FaceKey& key() const noexcept { return key_; }
    // Whether the build has ended (its result can be taken without waiting).
    bool ready() const noexcept { return done_.load(std::memory_order_acquire); }
    // The renderer once ready (none before, after a stop, or when taken).
    std::optional<Renderer> take();
    // The band's prepared renderer once ready (none before, without a band
    // maker, or when taken).
    std::optional<strip::worn::StripRenderer> take_band();
    // The sketch once drawn, before the build is ready (none before, without
    // a sketch scale, or when taken).
    std::optional<Renderer> take_sketch();
    // Waits until the sketch is drawn (or the build has ended), at most
    // `limit`, and no longer once `give_up` answers true; true when it is
    // drawn.
    bool wait_sketch(std::chrono::milliseconds limit, const std::function<bool()>& give_up = {});
    // Says the sketch is on screen. The face's own threads start only then
    // (or `show_wait` after the sketch is drawn), so the first picture is
    // scaled and shown without them taking every core.
    void sketch_shown() noexcept { shown_.store(true, std::memory_order_release); }
    static constexpr std::chrono::milliseconds show_wait{100};

private:
    static inline std::atomic<int> running_{0};
    static inline std::atomic<int> let_go_{0};
    FaceKey key_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> sketched_{false};
    std::atomic<bool> shown_{false};
    // Who drops the build: its holder, the thread (let go), or the one of
    // the two that comes last once the thread has ended.
    enum Owner : int { HELD, LET_GO, ENDED };
    std::atomic<int> owner_{HELD};
    std::optional<Renderer> sketch_;
    std::optional<Renderer> result_;
    std::optional<strip::worn::StripRenderer> band_;
    std::jthread thread_;
};

// The threads a face is built with: every core the machine has but one, left
// to the host (its main thread and the window's), at least 1.
unsigned build_threads() noexcept;

// A kept face: the main panel's renderer and the lower band's, drawn at the
// same scale.
struct Face {
    Renderer panel;
    std::optional<strip::worn::StripRenderer> band;
};

// The face of the last editor closed, kept for an opening at the same size.
// Bound: one face, the one of the last editor closed, at its size, and
// nothing else: the main panel's background and frame (2 x 4 x W x H bytes
// for a W x H pixel face) with its slot buffers, the lower band's buffers
// (about 2 x 4 x W x H x 850/1775) and the pictures the two share (some
// 30 MB, the keyboard's included); the transformed-picture and kept-layer
// caches are emptied when it is parked. About 60 MB at the default width,
// some 260 MB at the widest face at host scale 2. It is dropped when an
// editor opens at another size or look (its size is left), and when no
// editor has opened for IDLE_LIMIT since it was parked.
class Keep {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds IDLE_LIMIT{60};
    // How often the keep's thread looks at its clock while a face is kept.
    static constexpr std::chrono::seconds WATCH_STEP{1};

    // `clock` tells the time the idle limit is measured by. With `timer`, a
    // thread of the keep's own (running only while a face is kept) drops
    // the face once the limit has passed; without, `expire` does when called.
    explicit Keep(Clock clock = [] { return std::chrono::steady_clock::now(); }, bool timer = true);
    ~Keep();
    Keep(const Keep&) = delete;
    Keep& operator=(const Keep&) = delete;

    // The process's keep: the same one while any holder of it lives, a new
    // empty one after the last holder has dropped it.
    static std::shared_ptr<Keep> shared();

    // Keeps the face (replacing any kept before).
    void park(Face face);
    // The kept face when it was built for this key (it leaves the keep); a
    // face for another key is dropped.
    std::optional<Face> take(const FaceKey& key);
    // Drops the kept face once IDLE_LIMIT has passed since it was parked.
    void expire();
    // Whether a face is kept.
    bool holds() const;
    // Drops the kept face.
    void clear();

private:
    void watch();

    Clock clock_;
    bool timer_;
    mutable zt41_rt::held::Mutex mutex_{"the kept face"};
    std::condition_variable wake_;
    bool ending_ = false;
    bool watching_ = false;  // the watcher runs
    std::optional<Face> face_;
    std::chrono::steady_clock::time_point parked_{};
    // Held while `watcher_` is joined and started again: two parks may both
    // find the watcher ended, and the thread object is not shared safely.
    zt41_rt::held::Mutex starting_{"the kept face's watch start"};
    std::jthread watcher_;
};

// The face key of a renderer.
FaceKey key_of(const Renderer& r) noexcept;

// A width x height frame of `source` scaled (bilinear) by width / its width
// on both axes, from its top-left corner, the panel colour where it does not
// reach: a face of another size shown while the face at this size is being
// built. None without memory.
std::optional<canvas::Picture> scaled(const canvas::Picture& source, int width, int height);
// The same drawn over all of `target` (opaque, whatever it held), which
// holds the frame's rows from `top` on.
void draw_scaled(canvas::Picture& target, const canvas::Picture& source, int top = 0);

} // namespace zt41_panel::render
