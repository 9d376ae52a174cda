// zt41-host render BUNDLE.vst3: the render command through the bundle's VST3
// face, set up and processed offline as a host's bounce is, so that the file
// holds what the same notes play through the CLAP face of the module.
#include "commands.hpp"
#include "vst3_host.hpp"
#include "vst3_instance.hpp"
#include "wav.hpp"

#include "hostwire/wrapper/vst3/abi.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zt41_host {
namespace {

namespace abi = hostwire::wrapper::vst3::abi;
namespace host = zt41_host::vst3;
using vst3_instance::Buses;
using vst3_instance::Instance;


// One timed input: a note event or a parameter change at a sample.
struct Timed {
  std::uint64_t at;
  int order;  // releases before presses before parameters at one sample
  abi::Event event;  // unused for a parameter
  // Only a parameter entry fills this field and the next; note entries carry 0 in both.
  abi::ParamID id;
  abi::ParamValue normalized;
};

// A UTF-8 text as a zero-terminated UTF-16 text; none when it is not UTF-8.
std::optional<std::vector<abi::TChar>> utf16_of(const std::string& text) {
  std::vector<abi::TChar> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the number of bytes that follow; -1 marks a byte that
    // cannot start a character. The next check refuses a sequence cut off by the end of the text.
    const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return std::nullopt;
    // The shift leaves the lead byte's own value bits. For E2 82 AC, extra is 2 and the mask 0x0F:
    // c goes from 2 to 0x82 to 0x20AC.
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // A surrogate code point is refused because in UTF-16 it would read as half of a pair.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c >= 0x10000) {
      // Above 0xFFFF a character takes two units of ten bits each: 0x1F600 becomes 0xF600 here,
      // then D83D and DE00.
      c -= 0x10000;
      out.push_back(static_cast<abi::TChar>(0xD800 + (c >> 10)));
      out.push_back(static_cast<abi::TChar>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<abi::TChar>(c));
    }
    i += 1 + static_cast<std::size_t>(extra);
  }
  out.push_back(0);
  return out;
}

// Renders the instance into `o.out`; 0, 1 or 2 as render_vst3.
int render_instance(const std::string& bundle, Instance& in, const RenderOptions& o) {
  std::map<std::string, abi::ParamID> ids;
  for (abi::int32 i = 0; i < in.controller->getParameterCount(); ++i) {
    abi::ParameterInfo p{};
    if (in.controller->getParameterInfo(i, p) != abi::kResultOk) continue;
    // A parameter can be named by its decimal id or its title. The id is assigned and so replaces
    // an equal title, while emplace keeps what is there, so the first of several equal titles
    // wins.
    ids[std::to_string(p.id)] = p.id;
    ids.emplace(host::utf8_of(p.title, 128), p.id);
  }
  std::vector<Timed> timeline;
  for (const auto& p : o.params) {
    const auto found = ids.find(p.id);
    if (found == ids.end()) {
      std::cerr << "zt41-host render: unknown parameter '" << p.id << "'\n";
      return 2;
    }
    abi::ParamValue normalized = 0.0;
    if (p.value) {
      // A number is a plain value and a text is in the parameter's own wording; the controller
      // turns either into the normalized value that the process call carries.
      normalized = in.controller->plainParamToNormalized(found->second, *p.value);
    } else {
      auto text = utf16_of(p.text);
      if (!text || in.controller->getParamValueByString(found->second, text->data(), normalized) != abi::kResultOk ||
          !std::isfinite(normalized)) {
        std::cerr << "zt41-host render: " << param_text_refusal(p, p.id) << "\n";
        return 2;
      }
    }
    timeline.push_back({p.at, 2, abi::Event{}, found->second, normalized});
  }
  abi::int32 note_id = 0;
  for (const auto& n : o.notes) {
    const auto on = static_cast<std::uint64_t>(std::llround(n.start * o.rate));
    // A release falls at least one sample after its press, even when both round to the same
    // sample: a start at 48000 with an end at 48000.48 gives 48000 and 48001.
    const auto off = std::max(on + 1, static_cast<std::uint64_t>(std::llround((n.start + n.length) * o.rate)));
    const auto pitch = static_cast<abi::int16>(n.key);
    // Each note has its own id, shared by press and release, so overlapping notes on one key stay
    // distinct.
    ++note_id;
    abi::Event press = host::EventList::note_on(0, pitch, note_id, 0.8f);
    abi::Event release{};
    release.type = abi::kNoteOffEvent;
    release.noteOff = abi::NoteOffEvent{0, pitch, 0.0f, note_id, 0.0f};
    timeline.push_back({on, 1, press, 0, 0.0});
    timeline.push_back({off, 0, release, 0, 0.0});
  }
  // With releases first, a key struck again at the sample where it ends is let go before the new
  // press. The stable sort keeps entries that tie on both in the order they were given.
  std::stable_sort(timeline.begin(), timeline.end(),
                   [](const Timed& a, const Timed& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });

  const auto block = static_cast<abi::int32>(o.block);
  abi::ProcessSetup setup{abi::kOffline, abi::kSample32, block, o.rate};
  if (in.processor->setupProcessing(setup) != abi::kResultOk || in.component->setActive(true) != abi::kResultOk) {
    std::cerr << bundle << ": activation failed\n";
    return 1;
  }
  if (in.processor->setProcessing(true) != abi::kResultOk) {
    in.component->setActive(false);
    std::cerr << bundle << ": processing could not start\n";
    return 1;
  }
  Buses buses(in, o.block);
  // Only the first output bus is written, with at most 8 channels. Zero channels skips the file
  // and is reported after processing has stopped.
  const std::uint16_t channels = static_cast<std::uint16_t>(
      buses.out_mem.empty() ? 0 : std::min<std::size_t>(buses.out_mem[0].size(), 8));
  const auto total = static_cast<std::uint64_t>(std::llround(o.seconds * o.rate));
  // This comes before fopen, since mode "wb" would already have emptied an existing file when the
  // length is refused.
  if (const auto refusal = channels == 0 ? std::nullopt : wav_length_refusal(total, channels, o.rate)) {
    in.processor->setProcessing(false);
    in.component->setActive(false);
    std::cerr << "zt41-host render: " << *refusal << "\n";
    return 2;
  }
  std::FILE* f = channels == 0 ? nullptr : std::fopen(o.out.c_str(), "wb");
  // errno is copied at once, as the calls that stop the plug-in may change it before the message
  // is printed.
  const int open_error = errno;
  bool ok = f != nullptr;
  if (ok) {
    zt41_render::put_header(f, static_cast<std::uint32_t>(o.rate), static_cast<std::uint32_t>(total), channels);
    std::size_t next = 0;
    std::vector<float> interleaved;
    for (std::uint64_t pos = 0; pos < total && ok; pos += o.block) {
      const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(o.block, total - pos));
      host::ParamChanges changes, out_changes;
      host::EventList events;
      // The index carries over from block to block, so each entry is sent once and its offset is
      // never negative: in the block at 512, an entry at 600 gets offset 88. Entries at or after
      // the end of the render are not sent.
      for (; next < timeline.size() && timeline[next].at < pos + frames; ++next) {
        const Timed& t = timeline[next];
        const auto offset = static_cast<abi::int32>(t.at - pos);
        // The sort order also tells the kind of entry: 2 is a parameter, 0 and 1 are note events.
        if (t.order == 2) {
          abi::int32 index = 0;
          changes.add(t.id).addPoint(offset, t.normalized, index);
        } else {
          abi::Event e = t.event;
          e.sampleOffset = offset;
          events.events.push_back(e);
        }
      }
      abi::ProcessData data =
          buses.data(abi::kOffline, static_cast<abi::int32>(frames), changes, out_changes, events);
      // A refused call ends the loop, but only after this block's samples have been written.
      ok = in.processor->process(data) == abi::kResultOk;
      interleaved.assign(static_cast<std::size_t>(frames) * channels, 0.0f);
      // The plug-in fills one buffer per channel and the file wants frames: with 2 channels, frame
      // 3 of channel 1 lands at index 7.
      for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
          interleaved[static_cast<std::size_t>(i) * channels + c] = buses.out_mem[0][c][i];
      zt41_render::put_samples(f, interleaved);
    }
  }
  // Every path that started the loop or skipped it comes through here, so the instance is inactive
  // before any status is returned.
  in.processor->setProcessing(false);
  in.component->setActive(false);
  if (channels == 0) {
    std::cerr << bundle << ": no audio output\n";
    return 1;
  }
  if (f == nullptr) {
    std::cerr << o.out << ": " << std::strerror(open_error) << "\n";
    return 1;
  }
  return finish_render(f, bundle, o, ok, "the plug-in refused a process call", total, channels);
}

} // namespace

// Returns 2 when the request itself is refused (an unknown parameter, an unreadable value, a
// refused length) and 1 when the bundle, the instance or the output file fails. Otherwise the
// status is that of finish_render.
int render_vst3(const std::string& bundle, const RenderOptions& options) {
  vst3_instance::Bundle m = vst3_instance::Bundle::open(bundle);
  if (m.handle == nullptr) return 1;
  int status = 1;
  abi::IPluginFactory* f = m.entry(m.handle) ? m.get_factory() : nullptr;
  if (f == nullptr) {
    std::cerr << bundle << ": no factory\n";
  } else {
    vst3_instance::Instance in = vst3_instance::create(f);
    // An incomplete instance has already been released by create, so only a complete one goes to
    // destroy.
    if (!in.complete()) {
      std::cerr << bundle << ": the instance could not be created\n";
    } else {
      status = render_instance(bundle, in, options);
      vst3_instance::destroy(in);
    }
    f->release();
  }
  // The code of the instance and the factory lives in the library, so both are released before the
  // module is left and closed.
  m.exit();
  dlclose(m.handle);
  return status;
}

} // namespace zt41_host
