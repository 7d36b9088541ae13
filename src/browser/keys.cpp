#include "browser/keys.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <map>

#include "browser/errors.h"

namespace korv::browser {
namespace {

struct KeyDefinition {
  std::string key;
  std::string code;
  int key_code;
  std::string text;
};

const std::map<std::string, KeyDefinition>& named_keys() {
  static const std::map<std::string, KeyDefinition> keys = {
      {"Enter", {"Enter", "Enter", 13, "\r"}},
      {"Tab", {"Tab", "Tab", 9, ""}},
      {"Escape", {"Escape", "Escape", 27, ""}},
      {"Backspace", {"Backspace", "Backspace", 8, ""}},
      {"Delete", {"Delete", "Delete", 46, ""}},
      {"ArrowUp", {"ArrowUp", "ArrowUp", 38, ""}},
      {"ArrowDown", {"ArrowDown", "ArrowDown", 40, ""}},
      {"ArrowLeft", {"ArrowLeft", "ArrowLeft", 37, ""}},
      {"ArrowRight", {"ArrowRight", "ArrowRight", 39, ""}},
      {"Home", {"Home", "Home", 36, ""}},
      {"End", {"End", "End", 35, ""}},
      {"PageUp", {"PageUp", "PageUp", 33, ""}},
      {"PageDown", {"PageDown", "PageDown", 34, ""}},
      {"Space", {" ", "Space", 32, " "}},
  };
  return keys;
}

KeyDefinition definition(const std::string& key) {
  auto it = named_keys().find(key);
  if (it != named_keys().end()) return it->second;
  if (key.size() == 1 && std::isprint(static_cast<unsigned char>(key[0]))) {
    char c = key[0];
    char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string code;
    if (std::isalpha(static_cast<unsigned char>(c))) code = std::string("Key") + upper;
    if (std::isdigit(static_cast<unsigned char>(c))) code = std::string("Digit") + c;
    int key_code = std::isalnum(static_cast<unsigned char>(c)) ? upper : 0;
    return {key, code, key_code, key};
  }
  throw BrowserError("Unknown key: \"" + key + "\"");
}

}  // namespace

std::vector<nlohmann::json> key_events(const std::string& key) {
  KeyDefinition d = definition(key);
  nlohmann::json down = {{"type", d.text.empty() ? "rawKeyDown" : "keyDown"},
                         {"key", d.key},
                         {"code", d.code},
                         {"windowsVirtualKeyCode", d.key_code},
                         {"nativeVirtualKeyCode", d.key_code}};
  if (!d.text.empty()) {
    down["text"] = d.text;
    down["unmodifiedText"] = d.text;
  }
  nlohmann::json up = {{"type", "keyUp"},
                       {"key", d.key},
                       {"code", d.code},
                       {"windowsVirtualKeyCode", d.key_code},
                       {"nativeVirtualKeyCode", d.key_code}};
  return {down, up};
}

}  // namespace korv::browser
