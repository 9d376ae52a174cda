/*
 * Host calls enter through one of the tables, which turns references into checkable pointers and
 * host booleans into bool, then passes the call to the inner state that all tables share. Answers
 * that do not vary by instance, such as the note expression types and the empty program lists, are
 * given on the spot. query picks the table for an interface id, and the release that brings the
 * count to zero, through whichever table, deletes the whole object. The inner state is held by
 * shared_ptr and can outlast the object, so the destructor first cuts its ties to the host.
 */
#pragma once
// The object a VST3 host receives for one instance (included by wrapper.hpp):
// one reference count and seven interface tables. Each table is a small
// forwarding class holding only the way back to its object; component and
// controller both declare setState and getState, so they must be separate
// classes. Every slot is noexcept and catches what the code under it may throw.
#include "hostwire/wrapper/vst3/ref_count.hpp"
#include "hostwire/wrapper/vst3/wrapper.hpp"

namespace hostwire::wrapper::vst3 {

// Lives only on the heap: constructor and destructor are private, make() creates and release()
// deletes. The tables are members, so a pointer handed to the host is valid only while the count
// is above zero.
template <plugin::Plugin P>
class Wrapper {
  // The FUnknown slots of every table forward to the object.
  template <class I>
  struct Face : I {
    // Not counted: the table is a member of the object it points to, so the pointer cannot outlive
    // its target, and counting it would keep the object alive for good.
    Wrapper* w;
    explicit Face(Wrapper* owner) : w(owner) {}
    abi::tresult queryInterface(const abi::TUID iid, void** obj) noexcept override { return w->query(iid, obj); }
    abi::uint32 addRef() noexcept override { return w->add_ref(); }
    // May delete the object together with this table, so nothing here may be touched after the
    // call.
    abi::uint32 release() noexcept override { return w->release(); }
    // Not usable while the tables are being constructed, because inner_ is declared last and is
    // set after them.
    WrapperInner<P>& inner() const noexcept { return *w->inner_; }
  };

  // The base depends on P, so unqualified lookup does not search it; the using line is what lets
  // the slots call inner() by its bare name.
  struct Component final : Face<abi::IComponent> {
    using Face<abi::IComponent>::Face;
    using Face<abi::IComponent>::inner;
    // The host context is ignored, as make() has already built the inner state in full.
    abi::tresult initialize(abi::FUnknown*) noexcept override { return abi::kResultOk; }
    abi::tresult terminate() noexcept override { return abi::kResultOk; }
    // There is no separate controller class to name. The host gets the controller by asking this
    // same object for IEditController, and the id buffer stays unwritten.
    abi::tresult getControllerClassId(abi::TUID) noexcept override { return abi::kNoInterface; }
    abi::tresult setIoMode(abi::IoMode) noexcept override { return abi::kResultOk; }
    abi::int32 getBusCount(abi::MediaType type, abi::BusDirection dir) noexcept override {
      // Called without guarded, like the other plain forwards: an exception escaping here would
      // hit noexcept and end the process, so the inner method must not throw.
      return inner().getBusCount(type, dir);
    }
    abi::tresult getBusInfo(abi::MediaType type, abi::BusDirection dir, abi::int32 index,
                            abi::BusInfo& bus) noexcept override {
      // host_ptr gives the inner method a pointer in place of the reference, so that an address of
      // null can be tested for before anything is written.
      return inner().getBusInfo(type, dir, index, host_ptr(bus));
    }
    abi::tresult getRoutingInfo(abi::RoutingInfo& in, abi::RoutingInfo& out) noexcept override {
      return inner().getRoutingInfo(host_ptr(in), host_ptr(out));
    }
    // The on/off flag is not passed on, so switching a bus on and switching it off lead to the
    // same inner call and the same answer.
    abi::tresult activateBus(abi::MediaType type, abi::BusDirection dir, abi::int32 index,
                             abi::TBool) noexcept override {
      return inner().activateBus(type, dir, index);
    }
    abi::tresult setActive(abi::TBool state) noexcept override {
      // TBool is an integer, so any nonzero value counts as true. An exception becomes
      // kResultFalse.
      return guarded(abi::kResultFalse, [&] { return inner().setActive(state != 0); });
    }
    // The only way in for saved state; the controller's slot of the same name leaves its stream
    // unread.
    abi::tresult setState(abi::IBStream* stream) noexcept override {
      return guarded(abi::kResultFalse, [&] { return inner().setState(stream); });
    }
    abi::tresult getState(abi::IBStream* stream) noexcept override {
      return guarded(abi::kResultFalse, [&] { return inner().getState(stream); });
    }
  };

  struct AudioProcessor final : Face<abi::IAudioProcessor> {
    using Face<abi::IAudioProcessor>::Face;
    using Face<abi::IAudioProcessor>::inner;
    abi::tresult setBusArrangements(abi::SpeakerArrangement* inputs, abi::int32 num_ins,
                                    abi::SpeakerArrangement* outputs, abi::int32 num_outs) noexcept override {
      return inner().setBusArrangements(inputs, num_ins, outputs, num_outs);
    }
    abi::tresult getBusArrangement(abi::BusDirection dir, abi::int32 index,
                                   abi::SpeakerArrangement& arr) noexcept override {
      return inner().getBusArrangement(dir, index, host_ptr(arr));
    }
    abi::tresult canProcessSampleSize(abi::int32 size) noexcept override {
      // Only 32-bit samples are accepted; a host asking for 64-bit gets kResultFalse.
      return size == abi::kSample32 ? abi::kResultOk : abi::kResultFalse;
    }
    abi::uint32 getLatencySamples() noexcept override { return inner().getLatencySamples(); }
    abi::tresult setupProcessing(abi::ProcessSetup& setup) noexcept override {
      return inner().setupProcessing(host_ptr(setup));
    }
    abi::tresult setProcessing(abi::TBool state) noexcept override { return inner().setProcessing(state != 0); }
    abi::tresult process(abi::ProcessData& data) noexcept override {
      // Declared outside the block so that it survives the end of in_call and can be returned
      // after the follow-up work.
      abi::tresult result = abi::kResultFalse;
      {
        // Marks the thread as inside process for the length of this block. It needs a name: an
        // unnamed temporary would be destroyed before process starts.
        const typename WrapperInner<P>::InProcessCall in_call;
        // Only growth past the reserved lists and a state load can throw.
        result = guarded(abi::kResultFalse, [&] { return inner().process(host_ptr(data)); });
      }
      // Runs after in_call is gone, so this work is not counted as part of the process call, and
      // it runs even when process failed or threw. It is outside guarded and so must not throw
      // itself.
      inner().serve_after_process();
      return result;
    }
    abi::uint32 getTailSamples() noexcept override { return inner().getTailSamples(); }
  };

  struct ContextRequirements final : Face<abi::IProcessContextRequirements> {
    using Face<abi::IProcessContextRequirements>::Face;
    // A fixed mask, the same for each instance, so this table needs no access to the inner state.
    abi::uint32 getProcessContextRequirements() noexcept override { return PROCESS_CONTEXT_REQUIREMENTS; }
  };

  struct EditController final : Face<abi::IEditController> {
    using Face<abi::IEditController>::Face;
    using Face<abi::IEditController>::inner;
    abi::tresult initialize(abi::FUnknown*) noexcept override { return abi::kResultOk; }
    abi::tresult terminate() noexcept override { return abi::kResultOk; }
    // Component and controller are one object with one state.
    abi::tresult setComponentState(abi::IBStream*) noexcept override { return abi::kResultOk; }
    // Succeeds without touching the stream, and getState below writes nothing, so the state is not
    // stored or applied twice.
    abi::tresult setState(abi::IBStream*) noexcept override { return abi::kResultOk; }
    abi::tresult getState(abi::IBStream*) noexcept override { return abi::kResultOk; }
    abi::int32 getParameterCount() noexcept override { return inner().getParameterCount(); }
    abi::tresult getParameterInfo(abi::int32 index, abi::ParameterInfo& info) noexcept override {
      return inner().getParameterInfo(index, host_ptr(info));
    }
    abi::tresult getParamStringByValue(abi::ParamID id, abi::ParamValue value, abi::String128 string) noexcept override {
      return guarded(abi::kResultFalse, [&] { return inner().getParamStringByValue(id, value, string); });
    }
    abi::tresult getParamValueByString(abi::ParamID id, abi::TChar* string,
                                       abi::ParamValue& value) noexcept override {
      // Parsing is guarded, so a throw reaches the host as kResultFalse.
      return guarded(abi::kResultFalse, [&] { return inner().getParamValueByString(id, string, host_ptr(value)); });
    }
    abi::ParamValue normalizedParamToPlain(abi::ParamID id, abi::ParamValue value) noexcept override {
      // The return type has no room for an error code, so an unknown id must be dealt with by the
      // inner method through the value it returns.
      return inner().normalizedParamToPlain(id, value);
    }
    abi::ParamValue plainParamToNormalized(abi::ParamID id, abi::ParamValue value) noexcept override {
      return inner().plainParamToNormalized(id, value);
    }
    abi::ParamValue getParamNormalized(abi::ParamID id) noexcept override { return inner().getParamNormalized(id); }
    abi::tresult setParamNormalized(abi::ParamID id, abi::ParamValue value) noexcept override {
      return inner().setParamNormalized(id, value);
    }
    abi::tresult setComponentHandler(abi::IComponentHandler* handler) noexcept override {
      // Null is a valid argument: the destructor uses it to clear the handler.
      return inner().setComponentHandler(handler);
    }
    abi::IPlugView* createView(abi::FIDString) noexcept override {
      // The requested view name is ignored. If building the view throws, the host gets null, which
      // means no view.
      return guarded(static_cast<abi::IPlugView*>(nullptr), [&] { return inner().createView(); });
    }
  };

  struct MidiMapping final : Face<abi::IMidiMapping> {
    using Face<abi::IMidiMapping>::Face;
    abi::tresult getMidiControllerAssignment(abi::int32 bus, abi::int16 channel, abi::CtrlNumber controller,
                                             abi::ParamID& id) noexcept override {
      // The mapping comes from a free function, not from the instance, so it is the same for all
      // instances.
      const auto param = midi_controller_param(bus, channel, controller);
      // Tests whether there is a mapping, not its value, so a parameter id of 0 still counts. On
      // failure the host's id is left as it was.
      if (!param) return abi::kResultFalse;
      abi::ParamID* out = host_ptr(id);
      if (out == nullptr) return abi::kInvalidArgument;
      *out = *param;
      return abi::kResultOk;
    }
  };

  struct NoteExpressions final : Face<abi::INoteExpressionController> {
    using Face<abi::INoteExpressionController>::Face;
    // Six types on bus 0, for whatever channel is asked. The 6 must agree with the bound of 5 and
    // the size of kTypes in getNoteExpressionInfo.
    abi::int32 getNoteExpressionCount(abi::int32 bus, abi::int16) noexcept override { return bus == 0 ? 6 : 0; }
    abi::tresult getNoteExpressionInfo(abi::int32 bus, abi::int16, abi::int32 index,
                                       abi::NoteExpressionTypeInfo& info) noexcept override {
      abi::NoteExpressionTypeInfo* out = host_ptr(info);
      // The cast covers negative indexes too: -1 becomes 4294967295, which is above 5 and is
      // refused.
      if (bus != 0 || static_cast<std::uint32_t>(index) > 5 || out == nullptr) return abi::kInvalidArgument;
      // The position in this table is also the type id reported to the host: index 2 gives Tuning
      // with typeId 2. Reordering the rows would change what each id means.
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
          {"Volume", "dB"}, {"Pan", ""}, {"Tuning", "semitones"},
          {"Vibrato", ""}, {"Expression", ""}, {"Brightness", ""},
      }};
      // Clears what the host left in the struct, so fields not set below read as zero.
      std::memset(out, 0, sizeof *out);
      const auto& [title, units] = kTypes[static_cast<std::size_t>(index)];
      out->typeId = static_cast<abi::NoteExpressionTypeID>(index);
      // The limit is the array's element count, not its size in bytes.
      u16strlcpy(out->title, std::size(out->title), title);
      u16strlcpy(out->shortTitle, std::size(out->shortTitle), title);
      u16strlcpy(out->units, std::size(out->units), units);
      // -1 means that the type belongs to no unit.
      out->unitId = -1;
      // Default, minimum, maximum and step count: each type starts at the middle of 0 to 1, and 0
      // steps means a continuous value.
      out->valueDesc = abi::NoteExpressionValueDescription{0.5, 0.0, 1.0, 0};
      out->associatedParameterId = abi::kNoParamId;
      out->flags = abi::kIsAbsolute;
      return abi::kResultOk;
    }
    abi::tresult getNoteExpressionStringByValue(abi::int32, abi::int16, abi::NoteExpressionTypeID,
                                                abi::NoteExpressionValue, abi::String128) noexcept override {
      // No text is offered for a value, and the host's buffer is left untouched.
      return abi::kResultFalse;
    }
    abi::tresult getNoteExpressionValueByString(abi::int32, abi::int16, abi::NoteExpressionTypeID, const abi::TChar*,
                                                abi::NoteExpressionValue&) noexcept override {
      return abi::kResultFalse;
    }
  };

  struct UnitInfo final : Face<abi::IUnitInfo> {
    using Face<abi::IUnitInfo>::Face;
    using Face<abi::IUnitInfo>::inner;
    abi::int32 getUnitCount() noexcept override { return inner().getUnitCount(); }
    abi::tresult getUnitInfo(abi::int32 index, abi::UnitInfo& info) noexcept override {
      return inner().getUnitInfo(index, host_ptr(info));
    }
    // With no lists, no list id or index can be valid, which is why the program calls below all
    // answer kInvalidArgument.
    abi::int32 getProgramListCount() noexcept override { return 0; }
    abi::tresult getProgramListInfo(abi::int32, abi::ProgramListInfo&) noexcept override {
      return abi::kInvalidArgument;
    }
    abi::tresult getProgramName(abi::ProgramListID, abi::int32, abi::String128) noexcept override {
      return abi::kInvalidArgument;
    }
    abi::tresult getProgramInfo(abi::ProgramListID, abi::int32, abi::CString, abi::String128) noexcept override {
      return abi::kInvalidArgument;
    }
    abi::tresult hasProgramPitchNames(abi::ProgramListID, abi::int32) noexcept override {
      return abi::kInvalidArgument;
    }
    abi::tresult getProgramPitchName(abi::ProgramListID, abi::int32, abi::int16, abi::String128) noexcept override {
      return abi::kInvalidArgument;
    }
    abi::UnitID getSelectedUnit() noexcept override { return abi::kRootUnitId; }
    // The root unit stays selected whatever is asked, even when the id given is the root's own.
    abi::tresult selectUnit(abi::UnitID) noexcept override { return abi::kResultFalse; }
    abi::tresult getUnitByBus(abi::MediaType, abi::BusDirection, abi::int32, abi::int32,
                              abi::UnitID&) noexcept override {
      return abi::kResultFalse;
    }
    abi::tresult setUnitProgramData(abi::int32, abi::int32, abi::IBStream*) noexcept override {
      return abi::kInvalidArgument;
    }
  };

public:
  // A new instance with one reference (the creator's). Main thread; throws
  // only std::bad_alloc.
  static Wrapper* make() { return new Wrapper(WrapperInner<P>::make()); }

  // FUnknown, IPluginBase and IComponent give the component table; the other
  // six ids their own tables. Each answer adds one reference.
  abi::tresult query(const abi::TUID iid, void** obj) noexcept {
    // Checked first because obj is written on both success and failure.
    if (obj == nullptr) return abi::kInvalidArgument;
    void* found = nullptr;
    // FUnknown yields the same address whichever table is asked, so a host can compare those
    // pointers to tell whether two interfaces belong to one object. Each branch casts to the
    // interface type before the pointer becomes void*, since the host will read it back as that
    // interface.
    if (abi::iid_equal(iid, abi::FUnknown_iid) || abi::iid_equal(iid, abi::IPluginBase_iid) ||
        abi::iid_equal(iid, abi::IComponent_iid))
      found = static_cast<abi::IComponent*>(&component_);
    else if (abi::iid_equal(iid, abi::IEditController_iid))
      found = static_cast<abi::IEditController*>(&controller_);
    else if (abi::iid_equal(iid, abi::IAudioProcessor_iid))
      found = static_cast<abi::IAudioProcessor*>(&processor_);
    else if (abi::iid_equal(iid, abi::IMidiMapping_iid))
      found = static_cast<abi::IMidiMapping*>(&midi_mapping_);
    else if (abi::iid_equal(iid, abi::INoteExpressionController_iid))
      found = static_cast<abi::INoteExpressionController*>(&note_expressions_);
    else if (abi::iid_equal(iid, abi::IProcessContextRequirements_iid))
      found = static_cast<abi::IProcessContextRequirements*>(&requirements_);
    else if (abi::iid_equal(iid, abi::IUnitInfo_iid))
      found = static_cast<abi::IUnitInfo*>(&units_);
    *obj = found;
    // By now *obj is already null, so an unknown id leaves no stale pointer behind, and no
    // reference is added.
    if (found == nullptr) return abi::kNoInterface;
    add_ref();
    return abi::kResultOk;
  }
  abi::uint32 add_ref() noexcept { return refs_.add(); }
  abi::uint32 release() noexcept {
    // Kept in a local because refs_ is destroyed with the object, yet the count must still be
    // returned.
    const abi::uint32 left = refs_.drop();
    if (left == 0) delete this;
    return left;
  }

  // Adds no reference, unlike query, so the pointer is borrowed from whoever holds one.
  abi::IComponent* component() noexcept { return &component_; }
  WrapperInner<P>& inner_for_testing() noexcept { return *inner_; }

private:
  // Passing this to the tables so early is fine because their constructors only store it.
  explicit Wrapper(std::shared_ptr<WrapperInner<P>> inner)
      : component_(this), controller_(this), processor_(this), midi_mapping_(this), note_expressions_(this),
        requirements_(this), units_(this), inner_(std::move(inner)) {}
  // A view the host never removed and the host's handler would otherwise be
  // held by the inner state past the object's end.
  ~Wrapper() {
    // The destructor body runs before members are destroyed, so inner_ is still valid here.
    inner_->drop_open_view();
    inner_->setComponentHandler(nullptr);
  }

  Component component_;
  EditController controller_;
  AudioProcessor processor_;
  MidiMapping midi_mapping_;
  NoteExpressions note_expressions_;
  ContextRequirements requirements_;
  UnitInfo units_;
  RefCount refs_;
  // Shared, not solely owned, so destroying this member need not end the inner state.
  std::shared_ptr<WrapperInner<P>> inner_;
};

} // namespace hostwire::wrapper::vst3
