// Reads the resources of a program file the way the system does, for the Wine tests.
//
// usage: resource_check PROGRAM [DUMP_FOLDER]
//
// For each resource the window program carries: found by type and name, found by type,
// name and language 0x0418, filed under that one language. The swapped lookup (type
// "TESTFILE", name "EXEFILE") must find nothing. Every image of the icon group must be
// there in the same language with the size the group gives. One line per finding on
// standard output:
//   resource TYPE NAME language LLLL size N
//   icon ID width W height H bits B size N language LLLL
//   swapped TESTFILE EXEFILE none
// With DUMP_FOLDER each resource's bytes go to DUMP_FOLDER\TYPE.NAME (icon images as
// 3.ID). Exit code 0 when everything was found as described, 1 otherwise (each failure
// on standard error), 2 for a wrong command line or a program that cannot be read.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr WORD kLanguage = 0x0418;
constexpr WORD kIconImage = 3;   // RT_ICON
constexpr WORD kIconGroup = 14;  // RT_GROUP_ICON
constexpr WORD kManifest = 24;   // RT_MANIFEST

// A resource type or name: a text or a number.
struct Id {
  std::string text;
  WORD number = 0;
  LPCSTR get() const { return text.empty() ? MAKEINTRESOURCEA(number) : text.c_str(); }
  std::string shown() const { return text.empty() ? std::to_string(number) : text; }
};

struct Carried {
  Id type;
  Id name;
};

const Carried kCarried[] = {
    {{"EXEFILE"}, {"TESTFILE"}},
    {{"PIFFILE"}, {"TESTFILE2"}},
    {{"", kManifest}, {"", 1}},
    {{"", kIconGroup}, {"MAINICON"}},
};

#pragma pack(push, 2)
struct GroupHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
struct GroupEntry {
  BYTE width;
  BYTE height;
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

class Checker {
 public:
  Checker(HMODULE module, std::string dump_folder)
      : module_(module), dump_folder_(std::move(dump_folder)) {}

  bool failed() const { return failed_; }

  void check_carried(const Carried& resource) {
    const HRSRC found = ::FindResourceA(module_, resource.name.get(), resource.type.get());
    if (found == nullptr) {
      fail("no resource " + label(resource.type, resource.name) + " by type and name");
      return;
    }
    const WORD language = only_language(resource.type, resource.name);
    const HRSRC in_language =
        ::FindResourceExA(module_, resource.type.get(), resource.name.get(), kLanguage);
    if (in_language != found) {
      fail("resource " + label(resource.type, resource.name) +
           " is not the one found in language 0418");
    }
    const std::string bytes = read(found);
    std::printf("resource %s %s language %04X size %zu\n", resource.type.shown().c_str(),
                resource.name.shown().c_str(), language, bytes.size());
    dump(resource.type, resource.name, bytes);
    if (resource.type.number == kIconGroup) check_icon_group(bytes);
  }

  void check_swapped() {
    const bool found = ::FindResourceA(module_, "EXEFILE", "TESTFILE") != nullptr ||
                       ::FindResourceExA(module_, "TESTFILE", "EXEFILE", kLanguage) != nullptr;
    if (found) fail("the swapped lookup (type TESTFILE, name EXEFILE) found a resource");
    std::printf("swapped TESTFILE EXEFILE %s\n", found ? "found" : "none");
  }

 private:
  static std::string label(const Id& type, const Id& name) {
    return "type " + type.shown() + " name " + name.shown();
  }

  void fail(const std::string& what) {
    std::fprintf(stderr, "resource_check: %s\n", what.c_str());
    failed_ = true;
  }

  std::string read(HRSRC resource) {
    const DWORD size = ::SizeofResource(module_, resource);
    const HGLOBAL loaded = ::LoadResource(module_, resource);
    const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (bytes == nullptr) return "";
    return std::string(static_cast<const char*>(bytes), size);
  }

  // The resource's one language; a failure when it is filed under several or another.
  WORD only_language(const Id& type, const Id& name) {
    std::vector<WORD> languages;
    ::EnumResourceLanguagesA(
        module_, type.get(), name.get(),
        [](HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR list) -> BOOL {
          reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&languages));
    if (languages.size() != 1 || languages[0] != kLanguage) {
      fail("resource " + label(type, name) + " has " + std::to_string(languages.size()) +
           " languages, not just 0418");
    }
    return languages.empty() ? 0 : languages[0];
  }

  void check_icon_group(const std::string& group) {
    GroupHeader header{};
    if (group.size() < sizeof header) {
      fail("the icon group is shorter than its header");
      return;
    }
    group.copy(reinterpret_cast<char*>(&header), sizeof header);
    if (header.type != 1 || group.size() != sizeof header + header.count * sizeof(GroupEntry)) {
      fail("the icon group's header does not match its size");
      return;
    }
    for (WORD i = 0; i < header.count; ++i) {
      GroupEntry entry{};
      group.copy(reinterpret_cast<char*>(&entry), sizeof entry, sizeof header + i * sizeof entry);
      check_icon_image(entry);
    }
  }

  void check_icon_image(const GroupEntry& entry) {
    const Id type{"", kIconImage};
    const Id name{"", entry.id};
    const HRSRC found = ::FindResourceExA(module_, type.get(), name.get(), kLanguage);
    if (found == nullptr) {
      fail("icon image " + name.shown() + " is missing in language 0418");
      return;
    }
    const WORD language = only_language(type, name);
    const std::string bytes = read(found);
    if (bytes.size() != entry.bytes) {
      fail("icon image " + name.shown() + " is " + std::to_string(bytes.size()) +
           " bytes, its group says " + std::to_string(entry.bytes));
    }
    // A width or height of 0 stands for 256.
    std::printf("icon %u width %u height %u bits %u size %zu language %04X\n", entry.id,
                entry.width == 0 ? 256u : entry.width, entry.height == 0 ? 256u : entry.height,
                entry.bits, bytes.size(), language);
    dump(type, name, bytes);
  }

  void dump(const Id& type, const Id& name, const std::string& bytes) {
    if (dump_folder_.empty()) return;
    const std::string path = dump_folder_ + "\\" + type.shown() + "." + name.shown();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool written =
        file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file != nullptr && std::fclose(file) != 0) fail("cannot close " + path);
    if (!written) fail("cannot write " + path);
  }

  HMODULE module_;
  std::string dump_folder_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: resource_check PROGRAM [DUMP_FOLDER]\n");
    return 2;
  }
  const HMODULE module =
      ::LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    std::fprintf(stderr, "resource_check: cannot load %s as a data file (error %lu)\n", argv[1],
                 ::GetLastError());
    return 2;
  }
  Checker checker(module, argc == 3 ? argv[2] : "");
  for (const Carried& resource : kCarried) checker.check_carried(resource);
  checker.check_swapped();
  ::FreeLibrary(module);
  return checker.failed() ? 1 : 0;
}
