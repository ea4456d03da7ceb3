// The window program's OS operations on Windows: the user's temporary folder, the
// program's own resources, files, the process list, and the flasher started through the
// shell in a console window of its own.
#pragma once

#include <string>

#include "frontend/core/frontend_platform.h"

namespace quillon {

// The system's text for an error code, without its trailing blanks, control characters
// and periods; "System error N" when the system has none.
std::string system_error_text(unsigned long error_code);

class Win32FrontendPlatform : public FrontendPlatform {
 public:
  // Paths are UTF-8, and reach the system through its wide-character calls.
  // The folder GetTempPathW names. A failure, or a path that does not fit in 260
  // characters, is a problem with an empty path: nothing is written then.
  TempFolderAnswer temp_folder() override;
  // A resource of this program's module, looked up by name and type in any language.
  std::optional<std::string> embedded_file(const std::string& type,
                                           const std::string& name) override;
  // Created for exclusive reading and writing, replacing a file of that name; `program`
  // changes nothing (the file's extension makes it runnable).
  void create_file(const std::string& path, const std::string& bytes, bool program) override;
  bool file_exists(const std::string& path) override;
  int copy_file(const std::string& from, const std::string& to) override;
  bool delete_file(const std::string& path) override;
  // The executable file name of every process in a Toolhelp snapshot; none when the
  // snapshot cannot be taken.
  std::vector<std::string> process_executables() override;
  // Through the shell ("open"), owned by the active window, shown normally; the process
  // handle is waited on in steps and closed when the wait is over.
  std::unique_ptr<RunningProgram> start_program(const std::string& program,
                                                const std::string& parameters,
                                                const std::string& folder) override;
  std::string error_text(int error_code) override;
  std::vector<std::string> port_lines() override;
};

}  // namespace quillon
