// The VST3 declarations against the binary interface: every slot number (read
// from the Itanium pointer-to-member encoding, 1 + 8 * slot) and the ids'
// byte order.
#include "hostwire/wrapper/vst3/abi.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace hostwire::wrapper::vst3::abi;

// Finds the vtable slot of a virtual member function without an object or a call. The argument
// must point to a virtual function: for others the first word holds a code address and the result
// means nothing. For setBusArrangements the word is 1 + 8 * 3 = 25, and (25 - 1) / 8 gives 3
// again.
template <class M>
std::uint64_t slot_of(M member) {
  // Itanium member pointers are two 8-byte words, the function part and the adjustment of this. On
  // an ABI with a different size the build stops here instead of comparing numbers that mean
  // something else.
  static_assert(sizeof(M) == 16);
  std::uint64_t word = 0;
  // A member pointer cannot be cast to an integer, so its bytes are copied. sizeof word limits the
  // copy to the first word; the adjustment is not looked at.
  std::memcpy(&word, &member, sizeof word);
  // The 1 marks the function as virtual and has to go before the division by the 8-byte size of a
  // vtable entry.
  return (word - 1) / 8;
}

// One table row: name serves only the failure message, actual comes from slot_of and expected is
// the number fixed by the interface.
struct Slot {
  const char* name;
  std::uint64_t actual;
  std::uint64_t expected;
};

// A host compiled separately calls through slot numbers, not names, so a function moved, added or
// removed in the middle of an interface would make it call the wrong one with no error from
// compiler or linker. Slots 0 to 2 belong to FUnknown, hence an interface derived straight from it
// starts at 3.
TEST(Vst3Abi, EverySlotIsWhereTheHostCallsIt) {
  // Numbering continues along the chain of inheritance. IPluginBase adds 3 and 4, so IComponent
  // and IEditController begin at 5; IPluginFactory ends at 6, so IPluginFactory2 has 7 and
  // IPluginFactory3 has 8 and 9. A virtual destructor declared in FUnknown would shift the slots
  // after it by two, because Itanium gives it two entries.
  const Slot slots[] = {
      {"FUnknown::queryInterface", slot_of(&FUnknown::queryInterface), 0},
      {"FUnknown::addRef", slot_of(&FUnknown::addRef), 1},
      {"FUnknown::release", slot_of(&FUnknown::release), 2},
      {"IPluginBase::initialize", slot_of(&IPluginBase::initialize), 3},
      {"IPluginBase::terminate", slot_of(&IPluginBase::terminate), 4},
      {"IPluginFactory::getFactoryInfo", slot_of(&IPluginFactory::getFactoryInfo), 3},
      {"IPluginFactory::countClasses", slot_of(&IPluginFactory::countClasses), 4},
      {"IPluginFactory::getClassInfo", slot_of(&IPluginFactory::getClassInfo), 5},
      {"IPluginFactory::createInstance", slot_of(&IPluginFactory::createInstance), 6},
      {"IPluginFactory2::getClassInfo2", slot_of(&IPluginFactory2::getClassInfo2), 7},
      {"IPluginFactory3::getClassInfoUnicode", slot_of(&IPluginFactory3::getClassInfoUnicode), 8},
      {"IPluginFactory3::setHostContext", slot_of(&IPluginFactory3::setHostContext), 9},
      {"IComponent::getControllerClassId", slot_of(&IComponent::getControllerClassId), 5},
      {"IComponent::setIoMode", slot_of(&IComponent::setIoMode), 6},
      {"IComponent::getBusCount", slot_of(&IComponent::getBusCount), 7},
      {"IComponent::getBusInfo", slot_of(&IComponent::getBusInfo), 8},
      {"IComponent::getRoutingInfo", slot_of(&IComponent::getRoutingInfo), 9},
      {"IComponent::activateBus", slot_of(&IComponent::activateBus), 10},
      {"IComponent::setActive", slot_of(&IComponent::setActive), 11},
      {"IComponent::setState", slot_of(&IComponent::setState), 12},
      {"IComponent::getState", slot_of(&IComponent::getState), 13},
      {"IAudioProcessor::setBusArrangements", slot_of(&IAudioProcessor::setBusArrangements), 3},
      {"IAudioProcessor::getBusArrangement", slot_of(&IAudioProcessor::getBusArrangement), 4},
      {"IAudioProcessor::canProcessSampleSize", slot_of(&IAudioProcessor::canProcessSampleSize), 5},
      {"IAudioProcessor::getLatencySamples", slot_of(&IAudioProcessor::getLatencySamples), 6},
      {"IAudioProcessor::setupProcessing", slot_of(&IAudioProcessor::setupProcessing), 7},
      {"IAudioProcessor::setProcessing", slot_of(&IAudioProcessor::setProcessing), 8},
      {"IAudioProcessor::process", slot_of(&IAudioProcessor::process), 9},
      {"IAudioProcessor::getTailSamples", slot_of(&IAudioProcessor::getTailSamples), 10},
      {"IProcessContextRequirements::get",
       slot_of(&IProcessContextRequirements::getProcessContextRequirements), 3},
      {"IEditController::setComponentState", slot_of(&IEditController::setComponentState), 5},
      {"IEditController::setState", slot_of(&IEditController::setState), 6},
      {"IEditController::getState", slot_of(&IEditController::getState), 7},
      {"IEditController::getParameterCount", slot_of(&IEditController::getParameterCount), 8},
      {"IEditController::getParameterInfo", slot_of(&IEditController::getParameterInfo), 9},
      {"IEditController::getParamStringByValue", slot_of(&IEditController::getParamStringByValue), 10},
      {"IEditController::getParamValueByString", slot_of(&IEditController::getParamValueByString), 11},
      {"IEditController::normalizedParamToPlain", slot_of(&IEditController::normalizedParamToPlain), 12},
      {"IEditController::plainParamToNormalized", slot_of(&IEditController::plainParamToNormalized), 13},
      {"IEditController::getParamNormalized", slot_of(&IEditController::getParamNormalized), 14},
      {"IEditController::setParamNormalized", slot_of(&IEditController::setParamNormalized), 15},
      {"IEditController::setComponentHandler", slot_of(&IEditController::setComponentHandler), 16},
      {"IEditController::createView", slot_of(&IEditController::createView), 17},
      {"IMidiMapping::getMidiControllerAssignment", slot_of(&IMidiMapping::getMidiControllerAssignment), 3},
      {"IUnitInfo::getUnitCount", slot_of(&IUnitInfo::getUnitCount), 3},
      {"IUnitInfo::getUnitInfo", slot_of(&IUnitInfo::getUnitInfo), 4},
      {"IUnitInfo::getProgramListCount", slot_of(&IUnitInfo::getProgramListCount), 5},
      {"IUnitInfo::getProgramListInfo", slot_of(&IUnitInfo::getProgramListInfo), 6},
      {"IUnitInfo::getProgramName", slot_of(&IUnitInfo::getProgramName), 7},
      {"IUnitInfo::getProgramInfo", slot_of(&IUnitInfo::getProgramInfo), 8},
      {"IUnitInfo::hasProgramPitchNames", slot_of(&IUnitInfo::hasProgramPitchNames), 9},
      {"IUnitInfo::getProgramPitchName", slot_of(&IUnitInfo::getProgramPitchName), 10},
      {"IUnitInfo::getSelectedUnit", slot_of(&IUnitInfo::getSelectedUnit), 11},
      {"IUnitInfo::selectUnit", slot_of(&IUnitInfo::selectUnit), 12},
      {"IUnitInfo::getUnitByBus", slot_of(&IUnitInfo::getUnitByBus), 13},
      {"IUnitInfo::setUnitProgramData", slot_of(&IUnitInfo::setUnitProgramData), 14},
      {"INoteExpressionController::getNoteExpressionCount",
       slot_of(&INoteExpressionController::getNoteExpressionCount), 3},
      {"INoteExpressionController::getNoteExpressionInfo",
       slot_of(&INoteExpressionController::getNoteExpressionInfo), 4},
      {"INoteExpressionController::getNoteExpressionStringByValue",
       slot_of(&INoteExpressionController::getNoteExpressionStringByValue), 5},
      {"INoteExpressionController::getNoteExpressionValueByString",
       slot_of(&INoteExpressionController::getNoteExpressionValueByString), 6},
      {"IPlugView::isPlatformTypeSupported", slot_of(&IPlugView::isPlatformTypeSupported), 3},
      {"IPlugView::attached", slot_of(&IPlugView::attached), 4},
      {"IPlugView::removed", slot_of(&IPlugView::removed), 5},
      {"IPlugView::onWheel", slot_of(&IPlugView::onWheel), 6},
      {"IPlugView::onKeyDown", slot_of(&IPlugView::onKeyDown), 7},
      {"IPlugView::onKeyUp", slot_of(&IPlugView::onKeyUp), 8},
      {"IPlugView::getSize", slot_of(&IPlugView::getSize), 9},
      {"IPlugView::onSize", slot_of(&IPlugView::onSize), 10},
      {"IPlugView::onFocus", slot_of(&IPlugView::onFocus), 11},
      {"IPlugView::setFrame", slot_of(&IPlugView::setFrame), 12},
      {"IPlugView::canResize", slot_of(&IPlugView::canResize), 13},
      {"IPlugView::checkSizeConstraint", slot_of(&IPlugView::checkSizeConstraint), 14},
      {"IPlugViewContentScaleSupport::setContentScaleFactor",
       slot_of(&IPlugViewContentScaleSupport::setContentScaleFactor), 3},
      {"IEventHandler::onFDIsSet", slot_of(&IEventHandler::onFDIsSet), 3},
      {"IComponentHandler::beginEdit", slot_of(&IComponentHandler::beginEdit), 3},
      {"IComponentHandler::performEdit", slot_of(&IComponentHandler::performEdit), 4},
      {"IComponentHandler::endEdit", slot_of(&IComponentHandler::endEdit), 5},
      {"IComponentHandler::restartComponent", slot_of(&IComponentHandler::restartComponent), 6},
      {"IPlugFrame::resizeView", slot_of(&IPlugFrame::resizeView), 3},
      {"IRunLoop::registerEventHandler", slot_of(&IRunLoop::registerEventHandler), 3},
      {"IRunLoop::unregisterEventHandler", slot_of(&IRunLoop::unregisterEventHandler), 4},
      {"IRunLoop::registerTimer", slot_of(&IRunLoop::registerTimer), 5},
      {"IRunLoop::unregisterTimer", slot_of(&IRunLoop::unregisterTimer), 6},
      {"IBStream::read", slot_of(&IBStream::read), 3},
      {"IBStream::write", slot_of(&IBStream::write), 4},
      {"IBStream::seek", slot_of(&IBStream::seek), 5},
      {"IBStream::tell", slot_of(&IBStream::tell), 6},
      {"IParameterChanges::getParameterCount", slot_of(&IParameterChanges::getParameterCount), 3},
      {"IParameterChanges::getParameterData", slot_of(&IParameterChanges::getParameterData), 4},
      {"IParameterChanges::addParameterData", slot_of(&IParameterChanges::addParameterData), 5},
      {"IParamValueQueue::getParameterId", slot_of(&IParamValueQueue::getParameterId), 3},
      {"IParamValueQueue::getPointCount", slot_of(&IParamValueQueue::getPointCount), 4},
      {"IParamValueQueue::getPoint", slot_of(&IParamValueQueue::getPoint), 5},
      {"IParamValueQueue::addPoint", slot_of(&IParamValueQueue::addPoint), 6},
      {"IEventList::getEventCount", slot_of(&IEventList::getEventCount), 3},
      {"IEventList::getEvent", slot_of(&IEventList::getEvent), 4},
      {"IEventList::addEvent", slot_of(&IEventList::addEvent), 5},
  };
  // EXPECT_EQ does not stop the loop, so one run lists all displaced functions. Neighbouring rows
  // off by the same amount point to one insertion or removal before them.
  for (const Slot& s : slots) EXPECT_EQ(s.actual, s.expected) << s.name;
}

// Ids are exchanged as raw bytes, so the declared ones must match byte for byte. Written as 32-bit
// words, each word is stored with its high byte first: 0xE831FF31 becomes E8 31 FF 31, where a
// little-endian copy would give 31 FF 31 E8 and a host's request would not match.
TEST(Vst3Abi, IdsAreStoredMostSignificantByteFirstAndComparedInFull) {
  // unsigned char is needed for values such as 0xE8, which a braced list of signed char would
  // reject as narrowing.
  const unsigned char component[16] = {0xE8, 0x31, 0xFF, 0x31, 0xF2, 0xD5, 0x43, 0x01,
                                       0x92, 0x8E, 0xBB, 0xEE, 0x25, 0x69, 0x78, 0x02};
  EXPECT_EQ(std::memcmp(IComponent_iid.bytes, component, 16), 0);
  // Checked separately, as a wrong byte in one declaration leaves the other intact.
  const unsigned char edit[16] = {0xDC, 0xD7, 0xBB, 0xE3, 0x77, 0x42, 0x44, 0x8D,
                                  0xA8, 0x74, 0xAA, 0xCC, 0x97, 0x9C, 0x75, 0x9E};
  EXPECT_EQ(std::memcmp(IEditController_iid.bytes, edit, 16), 0);

  // iid_equal takes the id as plain char. Where char is signed, 0xE8 reads as -24, so comparing it
  // by value with an unsigned byte would fail; this exact copy has to come out equal all the same.
  char id[16];
  std::memcpy(id, IComponent_iid.bytes, 16);
  EXPECT_TRUE(iid_equal(id, IComponent_iid));
  // The byte goes from 0x02 to 0x03. A comparison that covered only the first 8 bytes would still
  // report a match.
  id[15] ^= 1; // only the last byte differs
  EXPECT_FALSE(iid_equal(id, IComponent_iid));
  // A null pointer counts as no match, so it has to be tested for before bytes are read.
  EXPECT_FALSE(iid_equal(nullptr, FUnknown_iid));
}

} // namespace
