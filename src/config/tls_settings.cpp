#include "config/tls_settings.h"

namespace bvm {

bool tls_alpn_read(const rapidjson::Value& v, std::vector<std::string>* out) {
  if (!v.IsArray() || v.Size() > 16) return false;
  for (const auto& name : v.GetArray()) {
    if (!name.IsString() || name.GetStringLength() == 0 || name.GetStringLength() > 255) {
      return false;
    }
    out->emplace_back(name.GetString(), name.GetStringLength());
  }
  return true;
}

}  // namespace bvm
