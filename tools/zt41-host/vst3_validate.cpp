// zt41-host validate BUNDLE.vst3: opens the bundle's library as a VST3 host
// does (ModuleEntry with the dlopen handle, GetPluginFactory, ModuleExit) and
// checks the factory and its class records. The plug-in instance itself is not
// driven here.
#include "commands.hpp"

#include "hostwire/wrapper/vst3/abi.hpp"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace zt41_host {
namespace {

namespace abi = hostwire::wrapper::vst3::abi;

int failures = 0;
void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::cout << "FAIL " << what << "\n";
  }
}

const char* id_of(const abi::Iid& iid) { return reinterpret_cast<const char*>(iid.bytes); }

void check_factory(abi::IPluginFactory* f) {
  void* obj = nullptr;
  check(f->queryInterface(id_of(abi::IPluginFactory3_iid), &obj) == abi::kResultOk && obj == f,
        "the factory answers IPluginFactory3 with its own table");
  if (obj != nullptr) check(f->release() == 1, "queryInterface added one reference");
  obj = f;
  check(f->queryInterface(id_of(abi::IComponent_iid), &obj) == abi::kNoInterface && obj == nullptr,
        "the factory refuses a foreign id with null");
  auto* f3 = static_cast<abi::IPluginFactory3*>(f);

  abi::PFactoryInfo fi{};
  check(f->getFactoryInfo(&fi) == abi::kResultOk, "getFactoryInfo");
  check(fi.flags == abi::kUnicode, "factory flags kUnicode");
  check(fi.vendor[sizeof fi.vendor - 1] == 0 && fi.email[sizeof fi.email - 1] == 0, "factory texts terminated");
  check(f->getFactoryInfo(nullptr) == abi::kInvalidArgument, "getFactoryInfo(null) refused");
  check(f->countClasses() == 1, "one class");

  abi::PClassInfo c1{};
  abi::PClassInfo2 c2{};
  abi::PClassInfoW cw{};
  check(f->getClassInfo(0, &c1) == abi::kResultOk, "getClassInfo(0)");
  check(f3->getClassInfo2(0, &c2) == abi::kResultOk, "getClassInfo2(0)");
  check(f3->getClassInfoUnicode(0, &cw) == abi::kResultOk, "getClassInfoUnicode(0)");
  check(f->getClassInfo(1, &c1) == abi::kInvalidArgument && f3->getClassInfo2(1, &c2) == abi::kInvalidArgument &&
            f3->getClassInfoUnicode(1, &cw) == abi::kInvalidArgument,
        "index 1 refused");
  check(std::strcmp(c1.category, "Audio Module Class") == 0 && c1.cardinality == abi::kManyInstances,
        "class category and cardinality");
  check(std::memcmp(c1.cid, c2.cid, 16) == 0 && std::memcmp(c1.cid, cw.cid, 16) == 0, "one class id in all records");
  check(c2.classFlags == abi::kSimpleModeSupported && std::strcmp(c2.sdkVersion, "VST 3.6.14") == 0,
        "class flags and SDK version");
  check(std::strcmp(c1.name, c2.name) == 0 && c1.name[0] != 0, "class name");
  check(std::u16string(cw.sdkVersion) == u"VST 3.6.14", "UTF-16 SDK version");
  check(f3->setHostContext(nullptr) == abi::kResultOk, "setHostContext");

  char foreign[16];
  std::memcpy(foreign, c1.cid, 16);
  foreign[15] ^= 1;
  obj = f;
  check(f->createInstance(foreign, id_of(abi::IComponent_iid), &obj) == abi::kInvalidArgument && obj == nullptr,
        "createInstance refuses a foreign class id");
  check(f->createInstance(nullptr, id_of(abi::IComponent_iid), &obj) == abi::kInvalidArgument,
        "createInstance refuses a null class id");
  check(f->createInstance(c1.cid, id_of(abi::IComponent_iid), nullptr) == abi::kInvalidArgument,
        "createInstance refuses a null out pointer");
}

} // namespace

bool is_vst3_bundle(const std::string& path) {
  return std::filesystem::path(path).extension() == ".vst3";
}

int validate_vst3(const std::string& bundle) {
  const std::filesystem::path dir(bundle);
  const std::filesystem::path so =
      dir / "Contents" / "x86_64-linux" / (dir.stem().string() + ".so");
  void* handle = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::cerr << so.string() << ": " << dlerror() << "\n";
    return 1;
  }
  using EntryFn = bool (*)(void*);
  using ExitFn = bool (*)();
  using FactoryFn = abi::IPluginFactory* (*)();
  auto entry = reinterpret_cast<EntryFn>(dlsym(handle, "ModuleEntry"));
  auto exit = reinterpret_cast<ExitFn>(dlsym(handle, "ModuleExit"));
  auto get_factory = reinterpret_cast<FactoryFn>(dlsym(handle, "GetPluginFactory"));
  if (entry == nullptr || exit == nullptr || get_factory == nullptr) {
    std::cerr << so.string() << ": missing ModuleEntry, ModuleExit or GetPluginFactory\n";
    dlclose(handle);
    return 1;
  }
  check(entry(handle), "ModuleEntry returns true");
  abi::IPluginFactory* a = get_factory();
  abi::IPluginFactory* b = get_factory();
  check(a != nullptr && b != nullptr && a != b, "each GetPluginFactory call gives its own factory");
  if (a != nullptr) {
    check_factory(a);
    check(a->release() == 0, "the factory is freed by its last release");
  }
  if (b != nullptr) check(b->release() == 0, "the second factory is freed by its last release");
  check(exit(), "ModuleExit returns true");
  dlclose(handle);
  std::cout << (failures == 0 ? "ok   " : "     ") << "VST3 entry points and factory\n";
  return failures == 0 ? 0 : 1;
}

} // namespace zt41_host
