/*
 * Parses YAML with yaml-cpp and copies the node tree recursively into ordered JSON. Both entry
 * points lead to to_data, which walks maps and sequences and, in the typed reading, hands plain
 * scalars to plain_scalar. Keys and values are repaired to valid UTF-8 on the way.
 */
#include "store/base/yaml_data.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "store/base/text.h"

namespace korv::yaml_data {

namespace {

bool one_of(const std::string& written, const std::array<const char*, 3>& spellings) {
  for (const char* spelling : spellings) {
    if (written == spelling) return true;
  }
  return false;
}

bool is_integer(const std::string& written) {
  std::size_t start = (!written.empty() && (written[0] == '-' || written[0] == '+')) ? 1 : 0;
  if (start == written.size()) return false;
  for (std::size_t i = start; i < written.size(); ++i) {
    if (written[i] < '0' || written[i] > '9') return false;
  }
  return true;
}

Data to_data(const YAML::Node& node, Scalars scalars) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Data out = Data::object();
      for (const auto& entry : node) {
        // Keys stay text in both readings: an unquoted 1 or yes is the key "1" or "yes". If two
        // keys are equal after the repair, the later value replaces the earlier.
        out[text::sanitize_utf8(entry.first.as<std::string>())] = to_data(entry.second, scalars);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      Data out = Data::array();
      for (const auto& entry : node) out.push_back(to_data(entry, scalars));
      return out;
    }
    case YAML::NodeType::Scalar: {
      std::string written = text::sanitize_utf8(node.Scalar());
      // yaml-cpp tags a quoted or block scalar "!" and a plain one "?".
      if (scalars == Scalars::text || node.Tag() != "?") return written;
      // A scalar with an explicit tag, such as !!int 5, does not get here and stays text.
      return plain_scalar(written);
    }
    default:
      // A key without a value, as in "a:", is null in both readings.
      return nullptr;
  }
}

}  // namespace

Data plain_scalar(const std::string& written) {
  if (one_of(written, {"true", "True", "TRUE"}) || one_of(written, {"yes", "Yes", "YES"}) ||
      one_of(written, {"on", "On", "ON"})) {
    return true;
  }
  if (one_of(written, {"false", "False", "FALSE"}) || one_of(written, {"no", "No", "NO"}) ||
      one_of(written, {"off", "Off", "OFF"})) {
    return false;
  }
  if (written == "~" || one_of(written, {"null", "Null", "NULL"})) return nullptr;
  if (is_integer(written)) {
    // strtoll reports overflow through errno and does not clear it on success. Base 10 reads 007
    // as 7, while 99999999999999999999 overflows and stays text.
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(written.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return number;
  }
  return written;
}

Data parse(const std::string& yaml_text, Scalars scalars) {
  return to_data(YAML::Load(yaml_text), scalars);
}

Data load_file(const std::filesystem::path& path, Scalars scalars) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // A file that cannot be opened leaves the text empty, which parses to null instead of raising an
  // error.
  bytes << in.rdbuf();
  return parse(bytes.str(), scalars);
}

}  // namespace korv::yaml_data
