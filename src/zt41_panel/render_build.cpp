// Building a renderer and its first frame on several threads at once: the
// worn look's pictures decoded on one thread while the background begins with
// what does not need them, the background (its own passes spread in bands) on
// the caller's thread while helpers rasterise the layers, each helper with
// fonts and caches of its own. Rasterising a layer depends only on
// the layer, the look and the scale, and the background only on look,
// lettering and scale, so the pieces are the very pixels one thread would
// draw, and the composition over them is the one `render` does.
#include "zt41_panel/render_build.hpp"

#include <algorithm>
#include <latch>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <utility>
#include <vector>

#include "canvas/blocks.hpp"
#include "canvas/draw.hpp"
#include "zt41_panel/parts.hpp"
#include "zt41_rt/held.hpp"

namespace zt41_panel::render {

Renderer::Renderer(Helper, const Renderer& base)
    : fonts_(std::make_unique<fonts::Fonts>()), layout_(base.layout_), scale_(base.scale_), factor_(base.factor_),
      look_(base.look_) {
    if (base.pictures_) pictures_.emplace(base.pictures_->share());
}

Renderer Renderer::blank(std::uint8_t look, bool lettering, double scale, double factor) {
    return Renderer(look, lettering, scale, factor);
}

std::optional<Renderer> Renderer::build(std::uint8_t look, bool lettering, double scale, double factor,
                                        const Scene& scene, unsigned threads, const std::atomic<bool>* stop) {
    Renderer r(look, lettering, scale, factor);
    // The worn look's pictures are decoded on a thread of their own while
    // the background draws what does not need them; the helpers share them
    // once decoded.
    std::latch decoded(1);
    Parts decoder;
    if (look == 1) {
        if (!decoder.start([&r, &decoded] {
                (void)r.pictures();
                decoded.count_down();
            })) {
            (void)r.pictures();
            decoded.count_down();
        }
    } else {
        decoded.count_down();
    }
    std::vector<art::Layer> list = r.layers(scene);
    std::vector<std::optional<Raster>> done(list.size());
    std::atomic<std::size_t> next{0};
    const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
    // Takes layers from the shared counter until none is left.
    const auto work = [&](Renderer& by) {
        for (std::size_t i; !stopped() && (i = next.fetch_add(1, std::memory_order_relaxed)) < list.size();)
            done[i] = by.rasterise(list[i]);
    };
    {
        Parts helpers;
        const std::size_t n = std::min<std::size_t>(threads > 1 ? threads - 1 : 0, list.size());
        for (std::size_t k = 0; k < n; ++k) {
            // A thread the system refuses leaves its layers to the others.
            if (!helpers.start([&r, &work, &decoded] {
                    decoded.wait();
                    Renderer helper(Helper{}, r);
                    work(helper);
                }))
                break;
        }
        r.paint_background(threads, [&decoded] { decoded.wait(); }, stop);
        // The caller takes what is left once its background is done.
        work(r);
    }
    decoder.wait();
    if (stopped()) return std::nullopt;
    r.slots_.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        Slot& slot = r.slots_[i];
        slot.layer = std::move(list[i]);
        if (done[i]) {
            slot.x = done[i]->x;
            slot.y = done[i]->y;
            slot.pixels = std::move(done[i]->pixels);
        }
    }
    r.rasterised_ = r.slots_.size();
    r.last_ = scene;
    r.damage_.assign(1, Damage{0, 0, r.frame_.width(), r.frame_.height()});
    r.recompose(r.damage_.front());
    return r;
}

} // namespace zt41_panel::render

// ---- Building off the window thread, and the kept face ------------------------------

namespace zt41_panel::render {

namespace {

// Once no face is kept, the large pixel buffers cached for reuse by later
// builds go back to the system (a closed editor's face dropped after a minute
// would otherwise leave some 100-170 MB resident at the widest face at host
// scale 2). The C library's own trim is not asked: it walks every arena of
// the host's process under its lock, and gave back little here.
void give_back_memory() noexcept { canvas::BlockCache::shared().release(); }

} // namespace

Renderer Renderer::sketch(std::uint8_t look, bool lettering, double scale, double factor, unsigned threads) {
    Renderer r(look, lettering, scale, factor);
    if (look == 1)
        r.background_ = worn_background(r.layout_, r.scale_, *r.fonts_, [] { return nullptr; }, nullptr, threads);
    else
        r.background_ = render::background(look, r.layout_, r.scale_, *r.fonts_, nullptr, nullptr, threads);
    r.frame_ = r.background_;
    r.damage_.assign(1, Damage{0, 0, r.frame_.width(), r.frame_.height()});
    return r;
}

namespace {

// The scheduling niceness of a face build's threads (0 is the default).
constexpr int BUILD_NICE = 10;

} // namespace

Building::Building(FaceKey key, const Scene& scene, unsigned threads, BandMaker band, std::optional<double> sketch)
    : key_(key), thread_([this, scene, threads, band = std::move(band), sketch] {
          pthread_setname_np(pthread_self(), "zt41-face");
          running_.fetch_add(1, std::memory_order_relaxed);
          // Below the host's threads and the window's (the threads it starts
          // inherit it): a frame or a close under way is served first, and
          // the build takes what is left of the cores.
          (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), BUILD_NICE);
          // The band's layers take about as long as the face on all cores:
          // they are drawn beside it.
          const auto make_band = [this, &band] {
              band_ = band(key_.scale);
              if (band_ && !stop_.load(std::memory_order_relaxed)) band_->prepare(&stop_);
          };
          Parts banding;
          const bool band_apart = band && banding.start(make_band);
          // The band's thread counts among the threads asked for.
          const unsigned face_threads = band_apart && threads > 1 ? threads - 1 : threads;
          // The sketch comes first: it is the first picture a cold opening
          // shows, and the face is not the last to end (the band is).
          if (sketch) {
              sketch_ = Renderer::sketch(key_.look, key_.lettering, *sketch, key_.factor, face_threads);
              sketched_.store(true, std::memory_order_release);
              const auto until = std::chrono::steady_clock::now() + show_wait;
              while (!shown_.load(std::memory_order_acquire) && !stop_.load(std::memory_order_relaxed) &&
                     std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::microseconds(250));
          }
          result_ = Renderer::build(key_.look, key_.lettering, key_.scale, key_.factor, scene, face_threads, &stop_);
          if (band_apart)
              banding.wait();
          else if (band && !stop_.load(std::memory_order_relaxed))
              make_band();
          running_.fetch_sub(1, std::memory_order_relaxed);
          done_.store(true, std::memory_order_release);
          // A build let go is dropped here: its holder has gone.
          if (owner_.exchange(ENDED, std::memory_order_acq_rel) == LET_GO) {
              delete this;
              let_go_.fetch_sub(1, std::memory_order_acq_rel);
          }
      }) {
    // Named, so that a look at the process's threads tells a face build.
    pthread_setname_np(thread_.native_handle(), "zt41-face");
}

void Building::let_go(std::unique_ptr<Building> build) noexcept {
    if (!build) return;
    build->stop_.store(true, std::memory_order_relaxed);
    if (!build->thread_.joinable()) return;
    // Detached first: once marked let go, the thread may drop the build
    // (with its thread object) at any moment.
    build->thread_.detach();
    Building* const raw = build.release();
    let_go_.fetch_add(1, std::memory_order_acq_rel);
    if (raw->owner_.exchange(LET_GO, std::memory_order_acq_rel) == ENDED) {
        delete raw;
        let_go_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

Building::~Building() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

std::optional<Renderer> Building::take() {
    if (!ready()) return std::nullopt;
    return std::exchange(result_, std::nullopt);
}

std::optional<Renderer> Building::take_sketch() {
    // The build's thread leaves the sketch alone once it is marked drawn.
    if (!sketched_.load(std::memory_order_acquire)) return std::nullopt;
    return std::exchange(sketch_, std::nullopt);
}

bool Building::wait_sketch(std::chrono::milliseconds limit, const std::function<bool()>& give_up) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!sketched_.load(std::memory_order_acquire) && !ready()) {
        if (std::chrono::steady_clock::now() >= until || (give_up && give_up())) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return sketched_.load(std::memory_order_acquire);
}

std::optional<strip::worn::StripRenderer> Building::take_band() {
    if (!ready()) return std::nullopt;
    return std::exchange(band_, std::nullopt);
}

void Renderer::trim() noexcept {
    placed_.clear();
    snapshots_.clear();
    if (pictures_) pictures_->clear_cache();
}

unsigned build_threads() noexcept {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 1;
}

FaceKey key_of(const Renderer& r) noexcept { return {r.look(), r.lettering(), r.scale(), r.factor()}; }

Keep::Keep(Clock clock, bool timer) : clock_(std::move(clock)), timer_(timer) {}

Keep::~Keep() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    // The last instance is gone, and its face with it.
    face_.reset();
    give_back_memory();
}

std::shared_ptr<Keep> Keep::shared() {
    // Never destroyed: a closed window's thread may park its face here while
    // the process exits.
    static zt41_rt::held::Mutex& mutex = *new zt41_rt::held::Mutex{"the face builds' memory"};
    static std::weak_ptr<Keep>& current = *new std::weak_ptr<Keep>;
    const std::lock_guard lock(mutex);
    std::shared_ptr<Keep> keep = current.lock();
    if (!keep) {
        keep = std::make_shared<Keep>();
        current = keep;
    }
    return keep;
}

void Keep::park(Face face) {
    // The transformed-picture and kept-layer caches only speed up later
    // changes; a parked face is kept small.
    face.panel.trim();
    if (face.band && face.band->scale() != face.panel.scale()) face.band.reset();
    std::optional<Face> old;
    bool start = false;
    {
        const std::lock_guard lock(mutex_);
        old = std::exchange(face_, std::move(face));
        parked_ = clock_();
        start = timer_ && !ending_ && !watching_;
        if (start) watching_ = true;
    }
    wake_.notify_all();
    // The editor that parks its face is closing: buffers cached for its
    // builds serve none until the next opening.
    old.reset();
    canvas::BlockCache::shared().release();
    if (!start) return;
    const std::lock_guard starting(starting_);
    // A watcher that ended (no face was left to watch) is joined first.
    if (watcher_.joinable()) watcher_.join();
    try {
        watcher_ = std::jthread([this] { watch(); });
    } catch (const std::system_error&) {
        // No thread to watch the time: the face goes at the next opening.
        const std::lock_guard lock(mutex_);
        watching_ = false;
    }
}

// Runs while a face is kept: looks at the keep's clock every WATCH_STEP (the
// clock need not be the steady one), drops the face once the idle limit of
// the face parked last has passed, and ends once none is kept.
void Keep::watch() {
    zt41_rt::held::Lock lock(mutex_);
    while (!ending_ && face_) {
        const auto due = parked_ + IDLE_LIMIT;
        const auto now = clock_();
        if (now >= due) {
            std::optional<Face> old = std::exchange(face_, std::nullopt);
            lock.unlock();
            old.reset();
            give_back_memory();
            lock.lock();
            continue;
        }
        wake_.wait_for(lock.native(), std::min<std::chrono::steady_clock::duration>(due - now, WATCH_STEP));
    }
    watching_ = false;
}

std::optional<Face> Keep::take(const FaceKey& key) {
    std::optional<Face> out;
    {
        const std::lock_guard lock(mutex_);
        out = std::exchange(face_, std::nullopt);
    }
    wake_.notify_all();
    if (out && !(key_of(out->panel) == key)) out.reset();
    return out;
}

void Keep::expire() {
    {
        std::optional<Face> old;
        const std::lock_guard lock(mutex_);
        if (!face_ || clock_() - parked_ < IDLE_LIMIT) return;
        old = std::exchange(face_, std::nullopt);
    }
    give_back_memory();
}

bool Keep::holds() const {
    const std::lock_guard lock(mutex_);
    return face_.has_value();
}

void Keep::clear() {
    std::optional<Face> old;
    {
        const std::lock_guard lock(mutex_);
        old = std::exchange(face_, std::nullopt);
    }
    wake_.notify_all();
    old.reset();
    give_back_memory();
}

std::optional<canvas::Picture> scaled(const canvas::Picture& source, int width, int height) {
    auto made = canvas::Picture::make(std::max(width, 1), std::max(height, 1));
    if (!made) return std::nullopt;
    std::optional<canvas::Picture> out = std::move(*made);
    draw_scaled(*out, source);
    return out;
}

void draw_scaled(canvas::Picture& target, const canvas::Picture& source, int top) {
    if (target.empty()) return;
    target.fill(canvas::Color::rgb(0x3b2213));
    if (source.empty()) return;
    const double k = static_cast<double>(target.width()) / source.width();
    canvas::DrawOptions o;
    o.transform = top == 0 ? canvas::Transform::scale(k, k)
                           : canvas::Transform::translate(0, -static_cast<double>(top)) * canvas::Transform::scale(k, k);
    o.filter = canvas::Filter::Bilinear;
    canvas::draw(target, source, o);
}

} // namespace zt41_panel::render
