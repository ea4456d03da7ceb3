// The window program's OS operations on Linux: a private temporary folder, files written
// without following links, processes from /proc, and the flasher started directly (never
// through a shell) on a pseudo-terminal that a console host window shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frontend/core/frontend_platform.h"
#include "frontend/platform/make_frontend_platform.h"

namespace quillon {

// The words a parameter text gives a program: split at blanks and tabs, nothing else
// (no quotes, no shell).
std::vector<std::string> parameter_words(const std::string& parameters);

// Removes the files beside `path` whose names differ from its name in ASCII letter case
// alone ("FLASHER.exe" beside "flasher.EXE"): on Windows they would be one file. A
// variant that cannot be removed stays.
void remove_case_variants(const std::string& path);

class LinuxFrontendPlatform : public FrontendPlatform {
 public:
  // `console_host`: a program that, run as `console_host --console-host --fd N --title T`,
  // shows the pseudo-terminal whose master is fd N (the window program itself).
  LinuxFrontendPlatform(EmbeddedLookup embedded, std::string console_host);

  // $TMPDIR (else /tmp) / quillon-<uid>/, made with mode 0700 and checked on every call
  // to be a real folder of this user that nobody else may enter.
  TempFolderAnswer temp_folder() override;
  std::optional<std::string> embedded_file(const std::string& type,
                                           const std::string& name) override;
  void create_file(const std::string& path, const std::string& bytes, bool program) override;
  bool file_exists(const std::string& path) override;
  int copy_file(const std::string& from, const std::string& to) override;
  bool delete_file(const std::string& path) override;
  // From /proc: the executable's path (also of a file deleted since), or, where that is
  // not ours to read, the process's short name.
  std::vector<std::string> process_executables() override;
  // Exactly the program file, once its case variants are gone (a name given in another
  // case, as on Windows, is not looked for).
  std::unique_ptr<RunningProgram> start_program(const std::string& program,
                                                const std::string& parameters,
                                                const std::string& folder) override;
  std::string error_text(int error_code) override;
  std::vector<std::string> port_lines() override;

 private:
  EmbeddedLookup embedded_;
  std::string console_host_;
};

}  // namespace quillon
