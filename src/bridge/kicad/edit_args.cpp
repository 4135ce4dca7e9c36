#include "bridge/kicad/edit_args.h"

namespace tesvo::edit_args {

const json* firstPresent(const json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (const json* v = findMember(obj, key)) return v;
  return nullptr;
}

std::string text(const json& obj, std::initializer_list<std::string_view> keys, std::string_view fallback) {
  const json* v = firstPresent(obj, keys);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->get_ref<const std::string&>();
}

double number(const json& obj, std::initializer_list<std::string_view> keys, double fallback) {
  const json* v = firstPresent(obj, keys);
  if (v == nullptr) return fallback;
  std::optional<double> d = asNumber(*v);
  return d ? *d : fallback;
}

const json* array(const json& obj, std::string_view key) {
  const json* v = findMember(obj, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

}  // namespace tesvo::edit_args
