// The files the window program carries inside itself, as Qt resources filed under
// ":/<type>/<name>": the flasher ("EXEFILE", "TESTFILE"), its settings file ("PIFFILE",
// "TESTFILE2") and the program icon.
#pragma once

#include <optional>
#include <string>

namespace quillon {

// The bytes of the embedded file, byte for byte; nullopt when there is none.
std::optional<std::string> embedded_resource(const std::string& type, const std::string& name);

inline constexpr const char* kIconResource = ":/quillon.ico";

}  // namespace quillon
