#include "frontend/qt/embedded_files.h"

#include <QFile>

namespace quillon {

std::optional<std::string> embedded_resource(const std::string& type, const std::string& name) {
  // Read through QFile: resources may be stored compressed.
  QFile file(QString::fromStdString(":/" + type + "/" + name));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace quillon
