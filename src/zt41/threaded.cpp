// Part threads of a split ULTRA voice and the caller's side of each request.
#include "zt41/threaded.hpp"
#include "zt41_rt/held.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zt41::threaded {

namespace {

using voice::KeyStep;
using voice::Panel;

// Stands for an unpatched loudness control input, so that an optional voltage can travel through
// plain double arrays from the caller to the contour thread and on to the bias thread, where it
// becomes an empty optional again.
constexpr double EMPTY_CV = std::numeric_limits<double>::quiet_NaN();
// A part thread waiting for work spins, yields and sleeps this long before it
// parks until the next request.
constexpr std::uint64_t PARK_AFTER_NS = 300'000;

// One sample of each part: inputs `in`, outputs `out`.
void step(voice::KeyboardPart& p, const Panel& panel, const KeyStep& k, const double*, double* out) noexcept {
  out[0] = p.tick(panel, k);
}

void step(voice::ControlPart& p, const Panel& panel, const KeyStep& k, const double* in, double* out) noexcept {
  const voice::ControlOutputs c = p.tick(panel, k);
  // The slot order is shared with two readers: the bias thread takes slots 1 and 5, and sub_block
  // on the caller takes slots 0 to 4. Moving a value here means changing both.
  out[0] = c.filter_contour;
  out[1] = c.loudness_contour;
  out[2] = c.noise[0];
  out[3] = c.noise[1];
  out[4] = c.noise[2];
  out[5] = in[0]; // the loudness control input, passed on to the bias thread
}

void step(voice::BiasPart& p, const Panel& panel, const KeyStep&, const double* in, double* out) noexcept {
  // Keeping absent apart from 0.0 matters: a patched jack at 0 V reaches the bias part as a real
  // value, while NaN arrives as no value.
  const std::optional<double> cv = std::isnan(in[5]) ? std::nullopt : std::optional<double>(in[5]);
  const vca::VcaDrive d = p.tick(panel, in[1], cv);
  std::copy(d.d.begin(), d.d.end(), out);
}

void step(voice::PreampPart& p, const Panel& panel, const KeyStep&, const double* in, double* out) noexcept {
  out[0] = p.tick(panel, in[0]);
  out[1] = p.lamp;
}

void step(voice::BackPart& p, const Panel& panel, const KeyStep&, const double* in, double* out) noexcept {
  const voice::FrontOutputs front{in[0], in[1], in[2]};
  vca::VcaDrive d;
  // The 23 inputs are three front values in slots 0 to 2 and the 20 drive values in slots 3 to 22,
  // as sub_block writes them.
  std::copy(in + 3, in + 23, d.d.begin());
  const auto [filtered, sample] = p.tick(panel, front, d);
  out[0] = filtered;
  out[1] = sample;
}

// Waits until the request generation moves past `last`; false when stopped.
template <class S>
bool wait_for_request(S& s, std::uint64_t last) noexcept {
  // The clock is first read at the 64th look and from then on at every look, so parking can begin
  // at any count, while yields and sleeps happen only on multiples of 64. For example, at 250 us
  // the thread sleeps once per 64 looks, and from 300 us it parks.
  std::uint32_t count = 0;
  std::optional<std::uint64_t> start;
  while (true) {
    // Stop is tested before the request, so a thread told to stop leaves even when a new request
    // is waiting.
    if (s.stop.load(std::memory_order_acquire)) return false;
    if (s.request.load(std::memory_order_acquire) != last) return true;
    ++count;
    if (!start && count % Backoff::CLOCK_EVERY != 0) {
      zt41_rt::spin_hint();
      continue;
    }
    const std::uint64_t now = zt41_rt::now_ns();
    if (!start) start = now;
    const std::uint64_t elapsed = now - *start;
    if (elapsed >= PARK_AFTER_NS) {
      // A return from parking proves nothing by itself; the loop tests both flags again and, with
      // no news, parks again at once because `start` is kept.
      zt41_rt::park();
    } else if (count % Backoff::CLOCK_EVERY != 0 || elapsed < Backoff::SPIN_NS) {
      zt41_rt::spin_hint();
    } else if (elapsed < Backoff::YIELD_NS) {
      zt41_rt::yield_now();
    } else {
      zt41_rt::sleep_ns(Backoff::SLEEP_NS);
    }
  }
}

// Waits until the streamed input of sample i is in; false when the thread is
// stopped or its upstream has died.
template <class S>
bool wait_for_input(S& s, std::size_t i) noexcept {
  Backoff b;
  // Sample i is present once fed is at least i + 1. The acquire load pairs with the release store
  // made after the values were written, so the plain buffer can then be read.
  while (s.fed.load(std::memory_order_acquire) <= i) {
    if (s.stop.load(std::memory_order_acquire)) return false;
    // The filter thread has no upstream flag because the caller feeds it, so only a new sample or
    // a stop ends its wait.
    if (s.upstream && !s.upstream->load(std::memory_order_acquire)) {
      // The last samples may have arrived before it ended.
      return s.fed.load(std::memory_order_acquire) > i;
    }
    b.snooze();
  }
  return true;
}

// The body of every part thread.
template <class Part, std::size_t N_IN, std::size_t N_OUT>
void work(std::shared_ptr<Shared<Part, N_IN, N_OUT>> shared, StartHook hook) {
  // The thread owns a reference of its own, so the record outlives a Worker that is destroyed
  // while a request is still running.
  auto& s = *shared;
  // Warm the paths the first request takes.
  (void)zt41_rt::current();
  zt41_rt::park_timeout(1);
  (void)zt41_rt::now_ns();
  if (hook && *hook) (*hook)();

  // The caller numbers its requests from 1, so 0 means that none has been served yet.
  std::uint64_t last = 0;
  while (wait_for_request(s, last)) {
    const std::uint64_t gen = s.request.load(std::memory_order_acquire);
    bool ended = false;
    {
      const std::lock_guard lock(s.job_lock);
      auto& job = s.job;
      const zt41_rt::DenormalsScope fp(job.denormals);
      for (std::size_t i = 0; i < job.count; ++i) {
        const double* in = job.inputs.data() + i * N_IN;
        if (s.streamed) {
          if (!wait_for_input(s, i)) {
            ended = true;
            break;
          }
          in = s.streamed_in.data() + i * N_IN;
        }
        double* out = s.outputs.data() + i * N_OUT;
        step(job.part, job.panel, job.steps[i], in, out);
        // Published only after step has filled the row, so a reader that sees i + 1 may read the
        // outputs of sample i.
        s.produced.store(i + 1, std::memory_order_release);
        if (s.downstream) s.downstream->feed(i, std::span<const double>(out, N_OUT));
      }
    }
    // Leaves without publishing `done`; callers waiting for this request are released by the
    // cleared alive flag instead.
    if (ended) break;
    // The job lock has been released by now. A caller that sees this generation finished can
    // therefore take the lock at its first try, which the next post and the closing swap in play
    // depend on.
    s.done.store(gen, std::memory_order_release);
    last = gen;
  }
  s.alive->store(false, std::memory_order_release);
}

template <class W, class Part>
std::optional<W> start_worker(Part part, Alive alive, Alive upstream, bool streamed, const char* name,
                              const StartHook& hook, std::shared_ptr<Feed> downstream = {}) {
  using S = typename W::SharedT;
  auto shared = std::make_shared<S>(std::move(part), std::move(alive), std::move(upstream), streamed);
  // Set before the thread starts, so the thread can read the pointer without further
  // synchronisation.
  shared->downstream = std::move(downstream);
  auto handle = zt41_rt::spawn(name, [shared, hook] { work(shared, hook); });
  if (!handle) return std::nullopt;
  return W(std::move(shared), handle->detach());
}

// Waits until `produced` passes j; false when the thread died first.
template <class S>
bool wait_produced(const S& s, std::size_t j) noexcept {
  Backoff b;
  while (s.produced.load(std::memory_order_acquire) <= j) {
    // The counter is read again after the flag because the thread may have published sample j
    // between the two loads and then ended; that sample still counts.
    if (!s.alive->load(std::memory_order_acquire)) return s.produced.load(std::memory_order_acquire) > j;
    b.snooze();
  }
  return true;
}

// Waits until the thread has finished request `gen`; false when it died.
template <class S>
bool wait_done(const S& s, std::uint64_t gen) noexcept {
  Backoff b;
  while (s.done.load(std::memory_order_acquire) != gen) {
    if (!s.alive->load(std::memory_order_acquire)) return s.done.load(std::memory_order_acquire) == gen;
    b.snooze();
  }
  return true;
}

// Posts a sub-block to one thread: false when its job is locked.
template <class S>
bool post(S& s, const Panel& panel, std::size_t m, std::span<const KeyStep> steps, const double* inputs,
          std::uint64_t gen, zt41_rt::Denormals fp) noexcept {
  // A held lock means the thread is still busy with an earlier job. Nothing has been written at
  // this point, so that job stays intact.
  if (!s.job_lock.try_lock()) return false;
  auto& job = s.job;
  job.panel = panel;
  job.count = m;
  job.denormals = fp;
  std::copy_n(steps.begin(), m, job.steps.begin());
  if (inputs != nullptr) std::copy_n(inputs, m * S::INPUTS, job.inputs.begin());
  s.job_lock.unlock();
  // Both counters must be zero before the request is published. A left-over 256 would make every
  // wait of the new sub-block succeed at once on old data, and a reset after the request could
  // wipe out fresh progress. The release store below makes the zeros visible along with the job.
  s.produced.store(0, std::memory_order_relaxed);
  s.fed.store(0, std::memory_order_relaxed);
  s.request.store(gen, std::memory_order_release);
  return true;
}

template <class W>
void wake(const W& w) noexcept {
  w.thread().unpark();
}

} // namespace

void Backoff::perform(Step s) noexcept {
  switch (s) {
  case Step::Spin: zt41_rt::spin_hint(); break;
  case Step::Yield: zt41_rt::yield_now(); break;
  case Step::Sleep: zt41_rt::sleep_ns(SLEEP_NS); break;
  }
}

std::optional<Parts> Parts::spawn(voice::KeyboardPart keyboard, voice::ControlPart contours, voice::BiasPart bias,
                                  voice::PreampPart preamp, voice::BackPart back, const StartHook& hook) {
  const auto flag = [] { return std::make_shared<std::atomic<bool>>(true); };
  // Created ahead of its own thread because the bias thread starts first and watches this flag,
  // while the contour thread in turn needs the finished bias record as its downstream.
  const Alive contours_alive = flag();
  auto bias_w = start_worker<Bias>(std::move(bias), flag(), contours_alive, true, "zt41-vca-bias", hook);
  if (!bias_w) return std::nullopt;
  auto keyboard_w = start_worker<Keyboard>(std::move(keyboard), flag(), {}, false, "zt41-keyboard", hook);
  // Each early return destroys the workers started so far, and their destructors set stop and wake
  // them.
  if (!keyboard_w) return std::nullopt;
  auto contours_w = start_worker<Contours>(std::move(contours), contours_alive, {}, false, "zt41-contours", hook,
                                           std::shared_ptr<Feed>(bias_w->shared_ptr()));
  if (!contours_w) return std::nullopt;
  auto preamp_w = start_worker<Preamp>(std::move(preamp), flag(), {}, false, "zt41-preamp", hook);
  if (!preamp_w) return std::nullopt;
  auto filter_w = start_worker<Filter>(std::move(back), flag(), {}, true, "zt41-filter", hook);
  if (!filter_w) return std::nullopt;
  return Parts{std::move(*keyboard_w), std::move(*contours_w), std::move(*bias_w), std::move(*preamp_w),
               std::move(*filter_w)};
}

bool Parts::swap(voice::Voice& v) noexcept {
  zt41_rt::held::Mutex* locks[5] = {&keyboard.shared().job_lock, &contours.shared().job_lock, &bias.shared().job_lock,
                          &preamp.shared().job_lock, &filter.shared().job_lock};
  std::size_t taken = 0;
  // All or nothing: if the fourth lock is busy, the three already taken are released and neither
  // side has changed. Trying instead of blocking also means that the order of the locks cannot
  // cause a deadlock.
  for (; taken < 5; ++taken) {
    if (!locks[taken]->try_lock()) break;
  }
  if (taken < 5) {
    for (std::size_t i = 0; i < taken; ++i) locks[i]->unlock();
    return false;
  }
  using std::swap;
  // An exchange, not a copy: play calls this once to lend the lane's parts to the threads and once
  // more to bring them back with their advanced state.
  swap(v.keyboard, keyboard.shared().job.part);
  swap(v.control, contours.shared().job.part);
  swap(v.bias, bias.shared().job.part);
  swap(v.audio.preamp, preamp.shared().job.part);
  swap(v.audio.back, filter.shared().job.part);
  for (zt41_rt::held::Mutex* l : locks) l->unlock();
  return true;
}

std::optional<Helpers> Helpers::make(voice::Voice v, StartHook hook) {
  // Read before the bias part is moved away; it is the drive the filter receives until the bias
  // thread has delivered a first sample.
  const vca::VcaDrive drive = v.bias.vca.drive();
  auto parts = Parts::spawn(std::move(v.keyboard), std::move(v.control), std::move(v.bias),
                            std::move(v.audio.preamp), std::move(v.audio.back), hook);
  if (!parts) return std::nullopt;
  return Helpers(std::move(*parts), drive);
}

} // namespace zt41::threaded

namespace zt41::threaded {

namespace {

// Applies the events due at or before sample p.
void apply_events(voice::Voice& v, std::span<const Event> events, std::size_t& next, std::size_t p) noexcept {
  // `next` lives in play and carries over from one sub-block to the next. Several events at one
  // offset are applied in list order, and an event whose offset has already passed is applied at
  // the next sample, not dropped.
  while (next < events.size() && events[next].offset <= p) {
    v.note(events[next].key, events[next].on);
    ++next;
  }
}

} // namespace

void Helpers::sub_block(voice::Voice& v, std::span<const Event> events, std::size_t& next_event,
                        std::span<const voice::Jacks> jacks, std::span<double> out, std::span<std::uint8_t> gates,
                        std::size_t s, std::size_t m, Last& last) noexcept {
  // Scratch of one sub-block, on the caller's stack.
  std::array<KeyStep, SUB_BLOCK> steps;
  std::array<double, SUB_BLOCK> contour_in;
  std::array<double, SUB_BLOCK> preamp_in;
  std::array<bool, SUB_BLOCK> played{};

  // Events and key steps run here for the whole sub-block before anything is posted, so that all
  // five threads work from the same sequence of steps.
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t p = s + j;
    apply_events(v, events, next_event, p);
    const voice::Jacks& jk = jacks[p];
    KeyStep k = v.keys.step(v.panel.priority);
    k.contour_flag = jk.contour_flag;
    steps[j] = k;
    gates[p] = k.gate ? 1 : 0;
    preamp_in[j] = jk.external;
    contour_in[j] = jk.loudness_cv ? *jk.loudness_cv : EMPTY_CV;
  }

  // Advances even when a post fails. Threads only test for a generation different from their last
  // one, so gaps do no harm.
  const std::uint64_t gen = ++generation_;
  const zt41_rt::Denormals fp = zt41_rt::denormals();
  const std::span<const KeyStep> st(steps.data(), m);
  auto& bias = parts_.bias.shared();
  auto& keyboard = parts_.keyboard.shared();
  auto& contours = parts_.contours.shared();
  auto& preamp = parts_.preamp.shared();
  auto& filter = parts_.filter.shared();
  // The bias job goes first because its post resets `fed`. The contour thread starts feeding the
  // bias record as soon as it runs; a reset after that would lose samples and leave the bias
  // thread waiting for them.
  const bool bias_posted = post(bias, v.panel, m, st, nullptr, gen, fp);
  if (bias_posted) wake(parts_.bias);
  const bool keyboard_posted = post(keyboard, v.panel, m, st, nullptr, gen, fp);
  if (keyboard_posted) wake(parts_.keyboard);
  const bool contours_posted = post(contours, v.panel, m, st, contour_in.data(), gen, fp);
  if (contours_posted) wake(parts_.contours);
  const bool preamp_posted = post(preamp, v.panel, m, st, preamp_in.data(), gen, fp);
  if (preamp_posted) wake(parts_.preamp);
  const bool filter_posted = post(filter, v.panel, m, st, nullptr, gen, fp);
  if (filter_posted) wake(parts_.filter);
  const bool all = bias_posted && keyboard_posted && contours_posted && preamp_posted && filter_posted;

  for (std::size_t j = 0; j < m; ++j) {
    voice::FrontOutputs front{0.0, IDLE_CONDUCTANCE, 0.0};
    // Points at last_drive_ itself, so the copy further down also updates what the filter is sent.
    // When a sample is missed, the filter gets the last drive that was delivered.
    const double* drive = last_drive_.d.data();
    if (all) {
      // Every wait runs, so a dead thread never hides a late one.
      bool ok = wait_produced(keyboard, j);
      ok = wait_produced(contours, j) && ok;
      ok = wait_produced(preamp, j) && ok;
      ok = wait_produced(bias, j) && ok;
      if (ok) {
        const double* c = contours.outputs.data() + j * 6;
        const double kv = keyboard.outputs[j];
        voice::ControlOutputs control;
        control.filter_contour = c[0];
        control.loudness_contour = c[1];
        control.noise = {c[2], c[3], c[4]};
        front = v.audio.front.tick(v.panel, jacks[s + j], control, kv, preamp.outputs[j * 2]);
        std::copy_n(bias.outputs.data() + j * 20, 20, last_drive_.d.begin());
        played[j] = true;
        last.keyboard = kv;
        last.front = front.mixer_current;
        last.contours = {c[0], c[1]};
      }
    }
    // The filter is fed even for samples that could not be played. It waits for every sample of
    // its job, and a gap would keep both it and the wait for its end from finishing.
    if (filter_posted) {
      double* in = filter.streamed_in.data() + j * 23;
      in[0] = front.mixer_current;
      in[1] = front.mixer_conductance;
      in[2] = front.control;
      std::copy_n(drive, 20, in + 3);
      filter.fed.store(j + 1, std::memory_order_release);
    }
  }

  // Collected in a second pass, so the filter can work on earlier samples while the caller
  // computes later ones.
  for (std::size_t j = 0; j < m; ++j) {
    const bool got = filter_posted && wait_produced(filter, j);
    if (played[j] && got) {
      last.filter = filter.outputs[j * 2];
      last.output = filter.outputs[j * 2 + 1];
      out[s + j] = last.output;
    } else {
      out[s + j] = 0.0;
      // With one dead thread, a full sub-block counts 256 silent samples here and one more below,
      // 257 in all.
      ++failures_;
    }
  }

  bool dead = false;
  // The wait stands to the left of ||, so each posted thread is waited for even after a dead one
  // is found. Otherwise a live thread might still hold its lock when play swaps the parts back.
  if (bias_posted) dead = !wait_done(bias, gen) || dead;
  if (keyboard_posted) dead = !wait_done(keyboard, gen) || dead;
  if (contours_posted) dead = !wait_done(contours, gen) || dead;
  if (preamp_posted) dead = !wait_done(preamp, gen) || dead;
  if (filter_posted) dead = !wait_done(filter, gen) || dead;
  if (dead) ++failures_;
}

std::uint64_t Helpers::play(voice::Voice& v, std::span<const Event> events, std::span<const voice::Jacks> jacks,
                            std::span<double> out, std::span<std::uint8_t> gates) noexcept {
  const std::size_t n = std::min({jacks.size(), out.size(), gates.size()});
  const std::uint64_t at_entry = failures_;
  // FEEDBACK is not applied on this path; the preamplifier sees each
  // external sample unchanged.
  v.audio.preamp.lo = v.lo;
  v.audio.preamp.feedback = false;
  std::size_t next_event = 0;

  if (!parts_.swap(v)) {
    // A thread is still late with an earlier request: silence for this call.
    // The keys still take the call's events and advance, so no note-on or
    // note-off is lost and key timing stays on the lane's clock.
    for (std::size_t p = 0; p < n; ++p) {
      apply_events(v, events, next_event, p);
      gates[p] = v.keys.step(v.panel.priority).gate ? 1 : 0;
      out[p] = 0.0;
    }
    failures_ += n;
    return n;
  }

  Last last;
  // The last sub-block takes the remainder: 600 samples run as 256, 256 and 88.
  for (std::size_t s = 0; s < n; s += SUB_BLOCK) {
    sub_block(v, events, next_event, jacks, out, gates, s, std::min(SUB_BLOCK, n - s), last);
  }
  (void)parts_.swap(v);

  // If no sample of the call was delivered, these become the zeros that `last` started with; the
  // early return above leaves them untouched.
  v.last_keyboard = last.keyboard;
  v.last_front = last.front;
  v.last_filter = last.filter;
  v.last_output = last.output;
  v.contours = last.contours;
  return failures_ - at_entry;
}

} // namespace zt41::threaded
