#include "bridge/kicad/edit_args.h"

#include <cmath>
#include <iterator>
#include <vector>

#include "common/numbers.h"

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

namespace {

// Member names whose value is a length that cannot be negative.
bool isNonNegativeKey(std::string_view key) {
  for (std::string_view k : {"width", "width_mm", "height", "height_mm", "size", "size_mm", "size_x", "size_y", "drill",
                             "drill_mm", "pad", "pad_mm", "clearance", "clearance_mm"}) {
    if (key == k) return true;
  }
  return false;
}

// Member names whose value is an angle in degrees: any finite value, kept as
// given (a symbol is drawn at the nearest quarter turn, a footprint at the angle).
bool isAngleKey(std::string_view key) {
  for (std::string_view k : {"rotation", "rotation_deg", "angle"})
    if (key == k) return true;
  return false;
}

}  // namespace

bool validateEditNumbers(const json& arguments, std::string& error) {
  error.clear();
  struct Item {
    const json* value;
    std::string place;  // "tracks[0].width"
    std::string key;    // the member name that holds the value (of the enclosing array for elements)
  };
  // No recursion: the depth of the arguments is the caller's. Children are
  // pushed last first, so members are checked in document order and the
  // first bad one is named.
  std::vector<Item> stack;
  auto pushChildren = [&stack](const json& v, const std::string& place, const std::string& key) {
    std::vector<Item> children;
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (place.empty() && it.key() == "timeout_ms") continue;
        children.push_back({&it.value(), place.empty() ? it.key() : place + "." + it.key(), it.key()});
      }
    } else {
      for (std::size_t k = 0; k < v.size(); ++k)
        children.push_back({&v[k], place + "[" + std::to_string(k) + "]", key});
    }
    stack.insert(stack.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  };
  if (arguments.is_object()) pushChildren(arguments, "", "");
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const json& v = *item.value;
    if (v.is_object() || v.is_array()) {
      pushChildren(v, item.place, item.key);
    } else if (v.is_number()) {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        error = "'" + item.place + "' must be a finite number";
      } else if (!isAngleKey(item.key) && std::fabs(d) > kMaxEditMagnitudeMm) {
        error = "'" + item.place + "' is out of range (" + formatDouble(d) + "): at most 10000 mm in magnitude";
      } else if (d < 0 && isNonNegativeKey(item.key)) {
        error = "'" + item.place + "' must not be negative (" + formatDouble(d) + ")";
      }
      if (!error.empty()) return false;
    }
  }
  return true;
}

}  // namespace tesvo::edit_args
