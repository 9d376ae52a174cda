#pragma once
// Our declarations of the VST3 binary interface on x86-64 Linux (non-COM
// byte order and result codes, UTF-16 text). Interfaces are abstract classes
// with pure virtual functions only, no data and no virtual destructor, so each
// is one vtable pointer and its slots follow declaration order. Structs use
// natural alignment: no packing pragma anywhere.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace hostwire::wrapper::vst3::abi {

using int8 = char;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using tresult = int32;
using TBool = uint8;
using char8 = char;
using char16 = char16_t;
using TChar = char16;
using String128 = TChar[128];
using CString = const char8*;
using FIDString = const char8*;
using TUID = char[16];
using MediaType = int32;
using BusDirection = int32;
using BusType = int32;
using IoMode = int32;
using UnitID = int32;
using ProgramListID = int32;
using ParamID = uint32;
using ParamValue = double;
using CtrlNumber = int16;
using TQuarterNotes = double;
using TSamples = int64;
using Sample32 = float;
using Sample64 = double;
using SampleRate = double;
using SpeakerArrangement = uint64;
using Speaker = uint64;
using NoteExpressionTypeID = uint32;
using NoteExpressionValue = double;
using FileDescriptor = int;
using TimerInterval = uint64;

// ---- Result codes (non-COM values) ----
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;

// ---- Interface ids: four 32-bit words, each most significant byte first ----
struct Iid {
  unsigned char bytes[16];
};
constexpr Iid make_iid(uint32 l1, uint32 l2, uint32 l3, uint32 l4) {
  Iid id{};
  const uint32 words[4]{l1, l2, l3, l4};
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b)
      id.bytes[w * 4 + b] = static_cast<unsigned char>(words[w] >> (24 - 8 * b));
  return id;
}
// Full 16-byte comparison; a null id matches nothing.
bool iid_equal(const char* a, const Iid& b) noexcept;

inline constexpr Iid FUnknown_iid = make_iid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
inline constexpr Iid IPluginBase_iid = make_iid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
inline constexpr Iid IPluginFactory_iid = make_iid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
inline constexpr Iid IPluginFactory2_iid = make_iid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
inline constexpr Iid IPluginFactory3_iid = make_iid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
inline constexpr Iid IComponent_iid = make_iid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
inline constexpr Iid IAudioProcessor_iid = make_iid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
inline constexpr Iid IProcessContextRequirements_iid =
    make_iid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
inline constexpr Iid IEditController_iid = make_iid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
inline constexpr Iid IMidiMapping_iid = make_iid(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
inline constexpr Iid IUnitInfo_iid = make_iid(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);
inline constexpr Iid INoteExpressionController_iid =
    make_iid(0xB7F8F859, 0x41234872, 0x91169581, 0x4F3721A3);
inline constexpr Iid IPlugView_iid = make_iid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
inline constexpr Iid IPlugViewContentScaleSupport_iid =
    make_iid(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
inline constexpr Iid IEventHandler_iid = make_iid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
inline constexpr Iid IComponentHandler_iid = make_iid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
inline constexpr Iid IComponentHandler2_iid = make_iid(0xF040B4B3, 0xA36045EC, 0xABCDC045, 0xB4D5A2CC);
inline constexpr Iid IPlugFrame_iid = make_iid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
inline constexpr Iid IRunLoop_iid = make_iid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
inline constexpr Iid IBStream_iid = make_iid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
inline constexpr Iid IParameterChanges_iid = make_iid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
inline constexpr Iid IParamValueQueue_iid = make_iid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
inline constexpr Iid IEventList_iid = make_iid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);

// ---- Constants ----
inline constexpr MediaType kAudio = 0;
inline constexpr MediaType kEvent = 1;
inline constexpr BusDirection kInput = 0;
inline constexpr BusDirection kOutput = 1;
inline constexpr BusType kMain = 0;
inline constexpr BusType kAux = 1;
inline constexpr uint32 kDefaultActive = 1;
inline constexpr IoMode kSimple = 0;
inline constexpr IoMode kAdvanced = 1;
inline constexpr IoMode kOfflineProcessing = 2;
inline constexpr int32 kSample32 = 0;
inline constexpr int32 kSample64 = 1;
inline constexpr int32 kRealtime = 0;
inline constexpr int32 kPrefetch = 1;
inline constexpr int32 kOffline = 2;
inline constexpr uint32 kNoTail = 0;
inline constexpr uint32 kInfiniteTail = 0xFFFFFFFFu;

inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kVstVersionString = "VST 3.6.14";

// ProcessContext::state
inline constexpr uint32 kPlaying = 0x2;
inline constexpr uint32 kCycleActive = 0x4;
inline constexpr uint32 kRecording = 0x8;
inline constexpr uint32 kSystemTimeValid = 0x100;
inline constexpr uint32 kProjectTimeMusicValid = 0x200;
inline constexpr uint32 kTempoValid = 0x400;
inline constexpr uint32 kBarPositionValid = 0x800;
inline constexpr uint32 kCycleValid = 0x1000;
inline constexpr uint32 kTimeSigValid = 0x2000;
inline constexpr uint32 kSmpteValid = 0x4000;
inline constexpr uint32 kClockValid = 0x8000;
inline constexpr uint32 kContTimeValid = 0x20000;
inline constexpr uint32 kChordValid = 0x40000;

// IProcessContextRequirements flags
inline constexpr uint32 kNeedSystemTime = 0x1;
inline constexpr uint32 kNeedContinousTimeSamples = 0x2;
inline constexpr uint32 kNeedProjectTimeMusic = 0x4;
inline constexpr uint32 kNeedBarPositionMusic = 0x8;
inline constexpr uint32 kNeedCycleMusic = 0x10;
inline constexpr uint32 kNeedSamplesToNextClock = 0x20;
inline constexpr uint32 kNeedTempo = 0x40;
inline constexpr uint32 kNeedTimeSignature = 0x80;
inline constexpr uint32 kNeedChord = 0x100;
inline constexpr uint32 kNeedFrameRate = 0x200;
inline constexpr uint32 kNeedTransportState = 0x400;

// Event::type and flags, DataEvent::type
inline constexpr uint16 kNoteOnEvent = 0;
inline constexpr uint16 kNoteOffEvent = 1;
inline constexpr uint16 kDataEvent = 2;
inline constexpr uint16 kPolyPressureEvent = 3;
inline constexpr uint16 kNoteExpressionValueEvent = 4;
inline constexpr uint16 kNoteExpressionTextEvent = 5;
inline constexpr uint16 kChordEvent = 6;
inline constexpr uint16 kScaleEvent = 7;
inline constexpr uint16 kLegacyMIDICCOutEvent = 65535;
inline constexpr uint16 kIsLive = 0x1;
inline constexpr uint32 kMidiSysEx = 0;

// ParameterInfo::flags and restartComponent flags
inline constexpr int32 kNoFlags = 0;
inline constexpr int32 kCanAutomate = 0x1;
inline constexpr int32 kIsReadOnly = 0x2;
inline constexpr int32 kIsWrapAround = 0x4;
inline constexpr int32 kIsList = 0x8;
inline constexpr int32 kIsHidden = 0x10;
inline constexpr int32 kIsProgramChange = 0x8000;
inline constexpr int32 kIsBypass = 0x10000;
inline constexpr int32 kParamValuesChanged = 0x4;
inline constexpr int32 kLatencyChanged = 0x8;

// Units, parameter ids, MIDI controller numbers
inline constexpr UnitID kRootUnitId = 0;
inline constexpr UnitID kNoParentUnitId = -1;
inline constexpr ProgramListID kNoProgramListId = -1;
inline constexpr ParamID kNoParamId = 0xFFFFFFFFu;
inline constexpr CtrlNumber kAfterTouch = 128;
inline constexpr CtrlNumber kPitchBend = 129;
inline constexpr CtrlNumber kCountCtrlNumber = 130;

// Speakers and arrangements
inline constexpr Speaker kSpeakerL = 0x1;
inline constexpr Speaker kSpeakerR = 0x2;
inline constexpr Speaker kSpeakerC = 0x4;
inline constexpr Speaker kSpeakerLfe = 0x8;
inline constexpr Speaker kSpeakerLs = 0x10;
inline constexpr Speaker kSpeakerRs = 0x20;
inline constexpr Speaker kSpeakerLc = 0x40;
inline constexpr Speaker kSpeakerRc = 0x80;
inline constexpr Speaker kSpeakerM = 0x80000;
namespace SpeakerArr {
inline constexpr SpeakerArrangement kEmpty = 0x0;
inline constexpr SpeakerArrangement kMono = 0x80000;
inline constexpr SpeakerArrangement kStereo = 0x3;
inline constexpr SpeakerArrangement k50 = 0x37;
inline constexpr SpeakerArrangement k51 = 0x3F;
inline constexpr SpeakerArrangement k70Cine = 0xF7;
inline constexpr SpeakerArrangement k71Cine = 0xFF;
} // namespace SpeakerArr

// IBStream seek modes
inline constexpr int32 kIBSeekSet = 0;
inline constexpr int32 kIBSeekCur = 1;
inline constexpr int32 kIBSeekEnd = 2;

// Note expressions
inline constexpr NoteExpressionTypeID kVolumeTypeID = 0;
inline constexpr NoteExpressionTypeID kPanTypeID = 1;
inline constexpr NoteExpressionTypeID kTuningTypeID = 2;
inline constexpr NoteExpressionTypeID kVibratoTypeID = 3;
inline constexpr NoteExpressionTypeID kExpressionTypeID = 4;
inline constexpr NoteExpressionTypeID kBrightnessTypeID = 5;
inline constexpr NoteExpressionTypeID kTextTypeID = 6;
inline constexpr NoteExpressionTypeID kPhonemeTypeID = 7;
inline constexpr NoteExpressionTypeID kInvalidTypeID = 0xFFFFFFFFu;
inline constexpr int32 kIsBipolar = 0x1;
inline constexpr int32 kIsOneShot = 0x2;
inline constexpr int32 kIsAbsolute = 0x4;
inline constexpr int32 kAssociatedParameterIDValid = 0x8;

// Factory flags and class values
inline constexpr int32 kFactoryNoFlags = 0;
inline constexpr int32 kClassesDiscardable = 0x1;
inline constexpr int32 kComponentNonDiscardable = 0x8;
inline constexpr int32 kUnicode = 0x10;
inline constexpr int32 kManyInstances = 0x7FFFFFFF;
inline constexpr uint32 kDistributable = 0x1;
inline constexpr uint32 kSimpleModeSupported = 0x2;

// View strings
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";
inline constexpr const char* kEditor = "editor";

// ---- Structs ----
struct PFactoryInfo {
  char8 vendor[64];
  char8 url[256];
  char8 email[128];
  int32 flags;
};
struct PClassInfo {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
};
struct PClassInfo2 {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char8 vendor[64];
  char8 version[64];
  char8 sdkVersion[64];
};
struct PClassInfoW {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char16 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};
struct BusInfo {
  MediaType mediaType;
  BusDirection direction;
  int32 channelCount;
  String128 name;
  BusType busType;
  uint32 flags;
};
struct RoutingInfo {
  MediaType mediaType;
  int32 busIndex;
  int32 channel;
};
struct ProcessSetup {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 maxSamplesPerBlock;
  SampleRate sampleRate;
};
struct AudioBusBuffers {
  int32 numChannels;
  uint64 silenceFlags;
  union {
    Sample32** channelBuffers32;
    Sample64** channelBuffers64;
  };
};
class IParameterChanges;
class IEventList;
struct ProcessContext;
struct ProcessData {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 numSamples;
  int32 numInputs;
  int32 numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};
struct Chord {
  uint8 keyNote;
  uint8 rootNote;
  int16 chordMask;
};
struct FrameRate {
  uint32 framesPerSecond;
  uint32 flags;
};
struct ProcessContext {
  uint32 state;
  double sampleRate;
  TSamples projectTimeSamples;
  int64 systemTime;
  TSamples continousTimeSamples;
  TQuarterNotes projectTimeMusic;
  TQuarterNotes barPositionMusic;
  TQuarterNotes cycleStartMusic;
  TQuarterNotes cycleEndMusic;
  double tempo;
  int32 timeSigNumerator;
  int32 timeSigDenominator;
  Chord chord;
  int32 smpteOffsetSubframes;
  FrameRate frameRate;
  int32 samplesToNextClock;
};
struct NoteOnEvent {
  int16 channel;
  int16 pitch;
  float tuning;
  float velocity;
  int32 length;
  int32 noteId;
};
struct NoteOffEvent {
  int16 channel;
  int16 pitch;
  float velocity;
  int32 noteId;
  float tuning;
};
struct DataEvent {
  uint32 size;
  uint32 type;
  const uint8* bytes;
};
struct PolyPressureEvent {
  int16 channel;
  int16 pitch;
  float pressure;
  int32 noteId;
};
struct NoteExpressionValueEvent {
  NoteExpressionTypeID typeId;
  int32 noteId;
  NoteExpressionValue value;
};
struct NoteExpressionTextEvent {
  NoteExpressionTypeID typeId;
  int32 noteId;
  uint32 textLen;
  const TChar* text;
};
struct ChordEvent {
  int16 root;
  int16 bassNote;
  int16 mask;
  uint16 textLen;
  const TChar* text;
};
struct ScaleEvent {
  int16 root;
  int16 mask;
  uint16 textLen;
  const TChar* text;
};
struct LegacyMIDICCOutEvent {
  uint8 controlNumber;
  int8 channel;
  int8 value;
  int8 value2;
};
struct Event {
  int32 busIndex;
  int32 sampleOffset;
  TQuarterNotes ppqPosition;
  uint16 flags;
  uint16 type;
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    DataEvent data;
    PolyPressureEvent polyPressure;
    NoteExpressionValueEvent noteExpressionValue;
    NoteExpressionTextEvent noteExpressionText;
    ChordEvent chord;
    ScaleEvent scale;
    LegacyMIDICCOutEvent midiCCOut;
  };
};
struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  int32 stepCount;
  ParamValue defaultNormalizedValue;
  UnitID unitId;
  int32 flags;
};
struct UnitInfo {
  UnitID id;
  UnitID parentUnitId;
  String128 name;
  ProgramListID programListId;
};
struct ProgramListInfo {
  ProgramListID id;
  String128 name;
  int32 programCount;
};
struct NoteExpressionValueDescription {
  NoteExpressionValue defaultValue;
  NoteExpressionValue minimum;
  NoteExpressionValue maximum;
  int32 stepCount;
};
struct NoteExpressionTypeInfo {
  NoteExpressionTypeID typeId;
  String128 title;
  String128 shortTitle;
  String128 units;
  int32 unitId;
  NoteExpressionValueDescription valueDesc;
  ParamID associatedParameterId;
  int32 flags;
};
struct ViewRect {
  int32 left;
  int32 top;
  int32 right;
  int32 bottom;
};

// ---- Interfaces (slot order as declared; no virtual destructor) ----
// The warning about a non-virtual destructor does not apply: objects are
// never deleted through these types.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class FUnknown {
public:
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;
  virtual uint32 addRef() = 0;
  virtual uint32 release() = 0;
};

class IPluginBase : public FUnknown {
public:
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
};

class IPluginFactory : public FUnknown {
public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual int32 countClasses() = 0;
  virtual tresult getClassInfo(int32 index, PClassInfo* info) = 0;
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
};
class IPluginFactory2 : public IPluginFactory {
public:
  virtual tresult getClassInfo2(int32 index, PClassInfo2* info) = 0;
};
class IPluginFactory3 : public IPluginFactory2 {
public:
  virtual tresult getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
  virtual tresult setHostContext(FUnknown* context) = 0;
};

class IBStream : public FUnknown {
public:
  virtual tresult read(void* buffer, int32 numBytes, int32* numBytesRead) = 0;
  virtual tresult write(void* buffer, int32 numBytes, int32* numBytesWritten) = 0;
  virtual tresult seek(int64 pos, int32 mode, int64* result) = 0;
  virtual tresult tell(int64* pos) = 0;
};

class IComponent : public IPluginBase {
public:
  virtual tresult getControllerClassId(TUID classId) = 0;
  virtual tresult setIoMode(IoMode mode) = 0;
  virtual int32 getBusCount(MediaType type, BusDirection dir) = 0;
  virtual tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
  virtual tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
};

class IAudioProcessor : public FUnknown {
public:
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                     SpeakerArrangement* outputs, int32 numOuts) = 0;
  virtual tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) = 0;
  virtual tresult canProcessSampleSize(int32 symbolicSampleSize) = 0;
  virtual uint32 getLatencySamples() = 0;
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData& data) = 0;
  virtual uint32 getTailSamples() = 0;
};

class IProcessContextRequirements : public FUnknown {
public:
  virtual uint32 getProcessContextRequirements() = 0;
};

class IComponentHandler : public FUnknown {
public:
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(int32 flags) = 0;
};

// The handler's second face, found by queryInterface on the handler; only
// `setDirty` is called (unsaved changes that no parameter shows).
class IComponentHandler2 : public FUnknown {
public:
  virtual tresult setDirty(TBool state) = 0;
  virtual tresult requestOpenEditor(FIDString name) = 0;
  virtual tresult startGroupEdit() = 0;
  virtual tresult finishGroupEdit() = 0;
};

class IPlugView;

class IEditController : public IPluginBase {
public:
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual int32 getParameterCount() = 0;
  virtual tresult getParameterInfo(int32 paramIndex, ParameterInfo& info) = 0;
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
  virtual tresult getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) = 0;
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  virtual IPlugView* createView(FIDString name) = 0;
};

class IMidiMapping : public FUnknown {
public:
  virtual tresult getMidiControllerAssignment(int32 busIndex, int16 channel,
                                              CtrlNumber midiControllerNumber, ParamID& id) = 0;
};

class IUnitInfo : public FUnknown {
public:
  virtual int32 getUnitCount() = 0;
  virtual tresult getUnitInfo(int32 unitIndex, UnitInfo& info) = 0;
  virtual int32 getProgramListCount() = 0;
  virtual tresult getProgramListInfo(int32 listIndex, ProgramListInfo& info) = 0;
  virtual tresult getProgramName(ProgramListID listId, int32 programIndex, String128 name) = 0;
  virtual tresult getProgramInfo(ProgramListID listId, int32 programIndex, CString attributeId,
                                 String128 attributeValue) = 0;
  virtual tresult hasProgramPitchNames(ProgramListID listId, int32 programIndex) = 0;
  virtual tresult getProgramPitchName(ProgramListID listId, int32 programIndex, int16 midiPitch,
                                      String128 name) = 0;
  virtual UnitID getSelectedUnit() = 0;
  virtual tresult selectUnit(UnitID unitId) = 0;
  virtual tresult getUnitByBus(MediaType type, BusDirection dir, int32 busIndex, int32 channel,
                               UnitID& unitId) = 0;
  virtual tresult setUnitProgramData(int32 listOrUnitId, int32 programIndex, IBStream* data) = 0;
};

class INoteExpressionController : public FUnknown {
public:
  virtual int32 getNoteExpressionCount(int32 busIndex, int16 channel) = 0;
  virtual tresult getNoteExpressionInfo(int32 busIndex, int16 channel, int32 noteExpressionIndex,
                                        NoteExpressionTypeInfo& info) = 0;
  virtual tresult getNoteExpressionStringByValue(int32 busIndex, int16 channel, NoteExpressionTypeID id,
                                                 NoteExpressionValue valueNormalized,
                                                 String128 string) = 0;
  virtual tresult getNoteExpressionValueByString(int32 busIndex, int16 channel, NoteExpressionTypeID id,
                                                 const TChar* string,
                                                 NoteExpressionValue& valueNormalized) = 0;
};

class IPlugFrame;

class IPlugView : public FUnknown {
public:
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16 key, int16 keyCode, int16 modifiers) = 0;
  virtual tresult onKeyUp(char16 key, int16 keyCode, int16 modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* newSize) = 0;
  virtual tresult onFocus(TBool state) = 0;
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  virtual tresult canResize() = 0;
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
};

class IPlugViewContentScaleSupport : public FUnknown {
public:
  using ScaleFactor = float;
  virtual tresult setContentScaleFactor(ScaleFactor factor) = 0;
};

class IPlugFrame : public FUnknown {
public:
  virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;
};

class IEventHandler : public FUnknown {
public:
  // The host reads no result.
  virtual void onFDIsSet(FileDescriptor fd) = 0;
};

class ITimerHandler;

class IRunLoop : public FUnknown {
public:
  virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;
};

class IParamValueQueue : public FUnknown {
public:
  virtual ParamID getParameterId() = 0;
  virtual int32 getPointCount() = 0;
  virtual tresult getPoint(int32 index, int32& sampleOffset, ParamValue& value) = 0;
  virtual tresult addPoint(int32 sampleOffset, ParamValue value, int32& index) = 0;
};

class IParameterChanges : public FUnknown {
public:
  virtual int32 getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(int32 index) = 0;
  virtual IParamValueQueue* addParameterData(const ParamID& id, int32& index) = 0;
};

class IEventList : public FUnknown {
public:
  virtual int32 getEventCount() = 0;
  virtual tresult getEvent(int32 index, Event& e) = 0;
  virtual tresult addEvent(Event& e) = 0;
};

#pragma GCC diagnostic pop

// ---- Layout checks ----
#define HOSTWIRE_VST3_LAYOUT(T, SIZE, ALIGN) \
  static_assert(sizeof(T) == SIZE && alignof(T) == ALIGN, #T " layout")
#define HOSTWIRE_VST3_AT(T, M, OFF) static_assert(offsetof(T, M) == OFF, #T "::" #M " offset")

HOSTWIRE_VST3_LAYOUT(PFactoryInfo, 452, 4);
HOSTWIRE_VST3_AT(PFactoryInfo, vendor, 0);
HOSTWIRE_VST3_AT(PFactoryInfo, url, 64);
HOSTWIRE_VST3_AT(PFactoryInfo, email, 320);
HOSTWIRE_VST3_AT(PFactoryInfo, flags, 448);
HOSTWIRE_VST3_LAYOUT(PClassInfo, 116, 4);
HOSTWIRE_VST3_AT(PClassInfo, cid, 0);
HOSTWIRE_VST3_AT(PClassInfo, cardinality, 16);
HOSTWIRE_VST3_AT(PClassInfo, category, 20);
HOSTWIRE_VST3_AT(PClassInfo, name, 52);
HOSTWIRE_VST3_LAYOUT(PClassInfo2, 440, 4);
HOSTWIRE_VST3_AT(PClassInfo2, cid, 0);
HOSTWIRE_VST3_AT(PClassInfo2, cardinality, 16);
HOSTWIRE_VST3_AT(PClassInfo2, category, 20);
HOSTWIRE_VST3_AT(PClassInfo2, name, 52);
HOSTWIRE_VST3_AT(PClassInfo2, classFlags, 116);
HOSTWIRE_VST3_AT(PClassInfo2, subCategories, 120);
HOSTWIRE_VST3_AT(PClassInfo2, vendor, 248);
HOSTWIRE_VST3_AT(PClassInfo2, version, 312);
HOSTWIRE_VST3_AT(PClassInfo2, sdkVersion, 376);
HOSTWIRE_VST3_LAYOUT(PClassInfoW, 696, 4);
HOSTWIRE_VST3_AT(PClassInfoW, cid, 0);
HOSTWIRE_VST3_AT(PClassInfoW, cardinality, 16);
HOSTWIRE_VST3_AT(PClassInfoW, category, 20);
HOSTWIRE_VST3_AT(PClassInfoW, name, 52);
HOSTWIRE_VST3_AT(PClassInfoW, classFlags, 180);
HOSTWIRE_VST3_AT(PClassInfoW, subCategories, 184);
HOSTWIRE_VST3_AT(PClassInfoW, vendor, 312);
HOSTWIRE_VST3_AT(PClassInfoW, version, 440);
HOSTWIRE_VST3_AT(PClassInfoW, sdkVersion, 568);
HOSTWIRE_VST3_LAYOUT(BusInfo, 276, 4);
HOSTWIRE_VST3_AT(BusInfo, mediaType, 0);
HOSTWIRE_VST3_AT(BusInfo, direction, 4);
HOSTWIRE_VST3_AT(BusInfo, channelCount, 8);
HOSTWIRE_VST3_AT(BusInfo, name, 12);
HOSTWIRE_VST3_AT(BusInfo, busType, 268);
HOSTWIRE_VST3_AT(BusInfo, flags, 272);
HOSTWIRE_VST3_LAYOUT(RoutingInfo, 12, 4);
HOSTWIRE_VST3_AT(RoutingInfo, mediaType, 0);
HOSTWIRE_VST3_AT(RoutingInfo, busIndex, 4);
HOSTWIRE_VST3_AT(RoutingInfo, channel, 8);
HOSTWIRE_VST3_LAYOUT(ProcessSetup, 24, 8);
HOSTWIRE_VST3_AT(ProcessSetup, processMode, 0);
HOSTWIRE_VST3_AT(ProcessSetup, symbolicSampleSize, 4);
HOSTWIRE_VST3_AT(ProcessSetup, maxSamplesPerBlock, 8);
HOSTWIRE_VST3_AT(ProcessSetup, sampleRate, 16);
HOSTWIRE_VST3_LAYOUT(AudioBusBuffers, 24, 8);
HOSTWIRE_VST3_AT(AudioBusBuffers, numChannels, 0);
HOSTWIRE_VST3_AT(AudioBusBuffers, silenceFlags, 8);
HOSTWIRE_VST3_AT(AudioBusBuffers, channelBuffers32, 16);
HOSTWIRE_VST3_AT(AudioBusBuffers, channelBuffers64, 16);
HOSTWIRE_VST3_LAYOUT(ProcessData, 80, 8);
HOSTWIRE_VST3_AT(ProcessData, processMode, 0);
HOSTWIRE_VST3_AT(ProcessData, symbolicSampleSize, 4);
HOSTWIRE_VST3_AT(ProcessData, numSamples, 8);
HOSTWIRE_VST3_AT(ProcessData, numInputs, 12);
HOSTWIRE_VST3_AT(ProcessData, numOutputs, 16);
HOSTWIRE_VST3_AT(ProcessData, inputs, 24);
HOSTWIRE_VST3_AT(ProcessData, outputs, 32);
HOSTWIRE_VST3_AT(ProcessData, inputParameterChanges, 40);
HOSTWIRE_VST3_AT(ProcessData, outputParameterChanges, 48);
HOSTWIRE_VST3_AT(ProcessData, inputEvents, 56);
HOSTWIRE_VST3_AT(ProcessData, outputEvents, 64);
HOSTWIRE_VST3_AT(ProcessData, processContext, 72);
HOSTWIRE_VST3_LAYOUT(Chord, 4, 2);
HOSTWIRE_VST3_AT(Chord, keyNote, 0);
HOSTWIRE_VST3_AT(Chord, rootNote, 1);
HOSTWIRE_VST3_AT(Chord, chordMask, 2);
HOSTWIRE_VST3_LAYOUT(FrameRate, 8, 4);
HOSTWIRE_VST3_AT(FrameRate, framesPerSecond, 0);
HOSTWIRE_VST3_AT(FrameRate, flags, 4);
HOSTWIRE_VST3_LAYOUT(ProcessContext, 112, 8);
HOSTWIRE_VST3_AT(ProcessContext, state, 0);
HOSTWIRE_VST3_AT(ProcessContext, sampleRate, 8);
HOSTWIRE_VST3_AT(ProcessContext, projectTimeSamples, 16);
HOSTWIRE_VST3_AT(ProcessContext, systemTime, 24);
HOSTWIRE_VST3_AT(ProcessContext, continousTimeSamples, 32);
HOSTWIRE_VST3_AT(ProcessContext, projectTimeMusic, 40);
HOSTWIRE_VST3_AT(ProcessContext, barPositionMusic, 48);
HOSTWIRE_VST3_AT(ProcessContext, cycleStartMusic, 56);
HOSTWIRE_VST3_AT(ProcessContext, cycleEndMusic, 64);
HOSTWIRE_VST3_AT(ProcessContext, tempo, 72);
HOSTWIRE_VST3_AT(ProcessContext, timeSigNumerator, 80);
HOSTWIRE_VST3_AT(ProcessContext, timeSigDenominator, 84);
HOSTWIRE_VST3_AT(ProcessContext, chord, 88);
HOSTWIRE_VST3_AT(ProcessContext, smpteOffsetSubframes, 92);
HOSTWIRE_VST3_AT(ProcessContext, frameRate, 96);
HOSTWIRE_VST3_AT(ProcessContext, samplesToNextClock, 104);
HOSTWIRE_VST3_LAYOUT(NoteOnEvent, 20, 4);
HOSTWIRE_VST3_AT(NoteOnEvent, channel, 0);
HOSTWIRE_VST3_AT(NoteOnEvent, pitch, 2);
HOSTWIRE_VST3_AT(NoteOnEvent, tuning, 4);
HOSTWIRE_VST3_AT(NoteOnEvent, velocity, 8);
HOSTWIRE_VST3_AT(NoteOnEvent, length, 12);
HOSTWIRE_VST3_AT(NoteOnEvent, noteId, 16);
HOSTWIRE_VST3_LAYOUT(NoteOffEvent, 16, 4);
HOSTWIRE_VST3_AT(NoteOffEvent, channel, 0);
HOSTWIRE_VST3_AT(NoteOffEvent, pitch, 2);
HOSTWIRE_VST3_AT(NoteOffEvent, velocity, 4);
HOSTWIRE_VST3_AT(NoteOffEvent, noteId, 8);
HOSTWIRE_VST3_AT(NoteOffEvent, tuning, 12);
HOSTWIRE_VST3_LAYOUT(DataEvent, 16, 8);
HOSTWIRE_VST3_AT(DataEvent, size, 0);
HOSTWIRE_VST3_AT(DataEvent, type, 4);
HOSTWIRE_VST3_AT(DataEvent, bytes, 8);
HOSTWIRE_VST3_LAYOUT(PolyPressureEvent, 12, 4);
HOSTWIRE_VST3_AT(PolyPressureEvent, channel, 0);
HOSTWIRE_VST3_AT(PolyPressureEvent, pitch, 2);
HOSTWIRE_VST3_AT(PolyPressureEvent, pressure, 4);
HOSTWIRE_VST3_AT(PolyPressureEvent, noteId, 8);
HOSTWIRE_VST3_LAYOUT(NoteExpressionValueEvent, 16, 8);
HOSTWIRE_VST3_AT(NoteExpressionValueEvent, typeId, 0);
HOSTWIRE_VST3_AT(NoteExpressionValueEvent, noteId, 4);
HOSTWIRE_VST3_AT(NoteExpressionValueEvent, value, 8);
HOSTWIRE_VST3_LAYOUT(NoteExpressionTextEvent, 24, 8);
HOSTWIRE_VST3_AT(NoteExpressionTextEvent, typeId, 0);
HOSTWIRE_VST3_AT(NoteExpressionTextEvent, noteId, 4);
HOSTWIRE_VST3_AT(NoteExpressionTextEvent, textLen, 8);
HOSTWIRE_VST3_AT(NoteExpressionTextEvent, text, 16);
HOSTWIRE_VST3_LAYOUT(ChordEvent, 16, 8);
HOSTWIRE_VST3_AT(ChordEvent, root, 0);
HOSTWIRE_VST3_AT(ChordEvent, bassNote, 2);
HOSTWIRE_VST3_AT(ChordEvent, mask, 4);
HOSTWIRE_VST3_AT(ChordEvent, textLen, 6);
HOSTWIRE_VST3_AT(ChordEvent, text, 8);
HOSTWIRE_VST3_LAYOUT(ScaleEvent, 16, 8);
HOSTWIRE_VST3_AT(ScaleEvent, root, 0);
HOSTWIRE_VST3_AT(ScaleEvent, mask, 2);
HOSTWIRE_VST3_AT(ScaleEvent, textLen, 4);
HOSTWIRE_VST3_AT(ScaleEvent, text, 8);
HOSTWIRE_VST3_LAYOUT(LegacyMIDICCOutEvent, 4, 1);
HOSTWIRE_VST3_AT(LegacyMIDICCOutEvent, controlNumber, 0);
HOSTWIRE_VST3_AT(LegacyMIDICCOutEvent, channel, 1);
HOSTWIRE_VST3_AT(LegacyMIDICCOutEvent, value, 2);
HOSTWIRE_VST3_AT(LegacyMIDICCOutEvent, value2, 3);
HOSTWIRE_VST3_LAYOUT(Event, 48, 8);
HOSTWIRE_VST3_AT(Event, busIndex, 0);
HOSTWIRE_VST3_AT(Event, sampleOffset, 4);
HOSTWIRE_VST3_AT(Event, ppqPosition, 8);
HOSTWIRE_VST3_AT(Event, flags, 16);
HOSTWIRE_VST3_AT(Event, type, 18);
HOSTWIRE_VST3_AT(Event, noteOn, 24);
HOSTWIRE_VST3_AT(Event, noteOff, 24);
HOSTWIRE_VST3_AT(Event, data, 24);
HOSTWIRE_VST3_AT(Event, polyPressure, 24);
HOSTWIRE_VST3_AT(Event, noteExpressionValue, 24);
HOSTWIRE_VST3_AT(Event, noteExpressionText, 24);
HOSTWIRE_VST3_AT(Event, chord, 24);
HOSTWIRE_VST3_AT(Event, scale, 24);
HOSTWIRE_VST3_AT(Event, midiCCOut, 24);
HOSTWIRE_VST3_LAYOUT(ParameterInfo, 792, 8);
HOSTWIRE_VST3_AT(ParameterInfo, id, 0);
HOSTWIRE_VST3_AT(ParameterInfo, title, 4);
HOSTWIRE_VST3_AT(ParameterInfo, shortTitle, 260);
HOSTWIRE_VST3_AT(ParameterInfo, units, 516);
HOSTWIRE_VST3_AT(ParameterInfo, stepCount, 772);
HOSTWIRE_VST3_AT(ParameterInfo, defaultNormalizedValue, 776);
HOSTWIRE_VST3_AT(ParameterInfo, unitId, 784);
HOSTWIRE_VST3_AT(ParameterInfo, flags, 788);
HOSTWIRE_VST3_LAYOUT(UnitInfo, 268, 4);
HOSTWIRE_VST3_AT(UnitInfo, id, 0);
HOSTWIRE_VST3_AT(UnitInfo, parentUnitId, 4);
HOSTWIRE_VST3_AT(UnitInfo, name, 8);
HOSTWIRE_VST3_AT(UnitInfo, programListId, 264);
HOSTWIRE_VST3_LAYOUT(ProgramListInfo, 264, 4);
HOSTWIRE_VST3_AT(ProgramListInfo, id, 0);
HOSTWIRE_VST3_AT(ProgramListInfo, name, 4);
HOSTWIRE_VST3_AT(ProgramListInfo, programCount, 260);
HOSTWIRE_VST3_LAYOUT(NoteExpressionValueDescription, 32, 8);
HOSTWIRE_VST3_AT(NoteExpressionValueDescription, defaultValue, 0);
HOSTWIRE_VST3_AT(NoteExpressionValueDescription, minimum, 8);
HOSTWIRE_VST3_AT(NoteExpressionValueDescription, maximum, 16);
HOSTWIRE_VST3_AT(NoteExpressionValueDescription, stepCount, 24);
HOSTWIRE_VST3_LAYOUT(NoteExpressionTypeInfo, 816, 8);
HOSTWIRE_VST3_AT(NoteExpressionTypeInfo, typeId, 0);
HOSTWIRE_VST3_AT(NoteExpressionTypeInfo, title, 4);
HOSTWIRE_VST3_AT(NoteExpressionTypeInfo, shortTitle, 260);
HOSTWIRE_VST3_AT(NoteExpressionTypeInfo, units, 516);
HOSTWIRE_VST3_AT(NoteExpressionTypeInfo, unitId, 772);
HOSTWIRE_VST3_AT(NoteExpressionTypeInfo, valueDesc, 776);
HOSTWIRE_VST3_AT(NoteExpressionTypeInfo, associatedParameterId, 808);
HOSTWIRE_VST3_AT(NoteExpressionTypeInfo, flags, 812);
HOSTWIRE_VST3_LAYOUT(ViewRect, 16, 4);
HOSTWIRE_VST3_AT(ViewRect, left, 0);
HOSTWIRE_VST3_AT(ViewRect, top, 4);
HOSTWIRE_VST3_AT(ViewRect, right, 8);
HOSTWIRE_VST3_AT(ViewRect, bottom, 12);
static_assert(sizeof(TBool) == 1 && sizeof(TChar) == 2 && sizeof(String128) == 256 &&
              sizeof(TUID) == 16 && sizeof(ParamID) == 4 && sizeof(ParamValue) == 8 &&
              sizeof(SpeakerArrangement) == 8 && sizeof(tresult) == 4);

#define HOSTWIRE_VST3_INTERFACE(I)                                                     \
  static_assert(sizeof(I) == 8 && std::is_polymorphic_v<I> && !std::has_virtual_destructor_v<I>, \
                #I " is one vtable pointer without a virtual destructor")
HOSTWIRE_VST3_INTERFACE(FUnknown);
HOSTWIRE_VST3_INTERFACE(IPluginBase);
HOSTWIRE_VST3_INTERFACE(IPluginFactory);
HOSTWIRE_VST3_INTERFACE(IPluginFactory2);
HOSTWIRE_VST3_INTERFACE(IPluginFactory3);
HOSTWIRE_VST3_INTERFACE(IComponent);
HOSTWIRE_VST3_INTERFACE(IAudioProcessor);
HOSTWIRE_VST3_INTERFACE(IProcessContextRequirements);
HOSTWIRE_VST3_INTERFACE(IEditController);
HOSTWIRE_VST3_INTERFACE(IMidiMapping);
HOSTWIRE_VST3_INTERFACE(IUnitInfo);
HOSTWIRE_VST3_INTERFACE(INoteExpressionController);
HOSTWIRE_VST3_INTERFACE(IPlugView);
HOSTWIRE_VST3_INTERFACE(IPlugViewContentScaleSupport);
HOSTWIRE_VST3_INTERFACE(IEventHandler);
HOSTWIRE_VST3_INTERFACE(IComponentHandler);
HOSTWIRE_VST3_INTERFACE(IComponentHandler2);
HOSTWIRE_VST3_INTERFACE(IPlugFrame);
HOSTWIRE_VST3_INTERFACE(IRunLoop);
HOSTWIRE_VST3_INTERFACE(IBStream);
HOSTWIRE_VST3_INTERFACE(IParameterChanges);
HOSTWIRE_VST3_INTERFACE(IParamValueQueue);
HOSTWIRE_VST3_INTERFACE(IEventList);

#undef HOSTWIRE_VST3_INTERFACE
#undef HOSTWIRE_VST3_LAYOUT
#undef HOSTWIRE_VST3_AT

static_assert(IComponent_iid.bytes[0] == 0xE8 && IComponent_iid.bytes[15] == 0x02);
static_assert(FUnknown_iid.bytes[8] == 0xC0 && FUnknown_iid.bytes[15] == 0x46);
static_assert((kNeedProjectTimeMusic | kNeedBarPositionMusic | kNeedCycleMusic | kNeedTempo |
               kNeedTimeSignature | kNeedTransportState) == 1244);

} // namespace hostwire::wrapper::vst3::abi
