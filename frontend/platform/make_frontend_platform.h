// The window program's OS operations for the OS it is built for. Each OS's platform file
// defines the factory, so that the Qt program names no OS (the Win32 program is Windows'
// own and makes its platform directly).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frontend/core/frontend_platform.h"

namespace quillon {

// A file the program carries, by type and name; nullopt when there is none.
using EmbeddedLookup =
    std::function<std::optional<std::string>(const std::string& type, const std::string& name)>;

// `program`: the window program's own file, which the platform may start again (as the
// console window that shows the flasher).
std::unique_ptr<FrontendPlatform> make_frontend_platform(EmbeddedLookup embedded,
                                                         std::string program);

}  // namespace quillon
