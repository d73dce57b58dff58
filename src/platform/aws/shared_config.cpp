// Shared config and credentials files. Lines the format does not allow make
// the whole load fail, naming the file and line, rather than being skipped.
#include "platform/aws/shared_config_internal.h"

#include "platform/io/read_file.h"
#include "platform/text/ascii.h"

namespace sdsync::aws {
namespace {

// Turns the text of an INI-like file into profile, services and SSO session maps that callers
// query by key. LoadSharedFile reads the file and hands its text to ParseSharedFile, which walks
// it line by line, carrying the open section and the last key from one line to the next. Results
// are merged into the caller's SharedConfig, so the order in which files are loaded decides which
// value stays. A failed parse leaves in place whatever was stored before the bad line.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The text before an inline comment: '#' or ';' at the start or after a blank.
std::string_view StripComment(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if ((s[i] == '#' || s[i] == ';') && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) return Trim(s.substr(0, i));
  return s;
}

}  // namespace

// A missing key and an empty value both come back as "". The match is exact, so callers pass keys
// in lower case, as the parser stores them.
std::string Profile::Get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

std::string Profile::Sub(const std::string& section, const std::string& key) const {
  auto it = sub.find(section);
  if (it == sub.end()) return "";
  auto v = it->second.find(key);
  return v == it->second.end() ? "" : v->second;
}

Error ParseSharedFile(std::string_view text, std::string_view path, SharedFileKind kind, SharedConfig* into) {
  Profile* current = nullptr;  // null: outside any section, or in one that is ignored
  bool in_section = false;
  std::string last_key;        // the property an indented line belongs to
  int line_no = 0;
  auto fail = [&](const char* what) {
    return Error(ErrorKind::kDecode, "failed to load shared " + std::string(kind == SharedFileKind::kConfig ? "config" : "credentials") +
                 " file " + std::string(path) + ": line " + std::to_string(line_no) + ": " + what);
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    std::string_view line = StripComment(Trim(raw));
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Taken from raw because Trim has removed the indent from line; a non-empty line guarantees
    // that raw has a front.
    bool indented = raw.front() == ' ' || raw.front() == '\t';
    if (line.front() == '[') {
      if (line.back() != ']') return fail("section header without closing bracket");
      std::string name(Trim(line.substr(1, line.size() - 2)));
      if (name.empty()) return fail("empty section name");
      in_section = true;
      // Without this, an indented line under the new header would attach to a key of the previous
      // section.
      last_key.clear();
      current = nullptr;
      if (kind == SharedFileKind::kCredentials) {
        // operator[] reopens an existing entry, so repeated sections and later files merge key by
        // key. Map nodes stay put, so current remains valid as entries are added.
        current = &into->profiles[name];
      } else if (name == "default") {
        current = &into->profiles[name];
      } else if (name.starts_with("profile ") || name.starts_with("profile\t")) {
        std::string prof(Trim(std::string_view(name).substr(8)));
        if (prof.empty()) return fail("empty profile name");
        current = &into->profiles[prof];
      } else if (name.starts_with("services ")) {
        current = &into->services[std::string(Trim(std::string_view(name).substr(9)))];
      } else if (name.starts_with("sso-session ")) {
        current = &into->sso_sessions[std::string(Trim(std::string_view(name).substr(12)))];
      }
      continue;
    }
    if (!in_section) return fail("property outside any section");
    size_t eq = line.find('=');
    if (indented && !last_key.empty()) {
      if (current == nullptr) continue;
      // An empty value opens a sub-section: "s3 =" and then "  addressing_style = path" sets
      // sub["s3"]["addressing_style"]. After "a = 1", an indented "2" makes the value "1\n2"
      // instead.
      if (current->values[last_key].empty()) {
        if (eq == std::string_view::npos) return fail("sub-section line without '='");
        current->sub[last_key][text::LowerAscii(Trim(line.substr(0, eq)))] = std::string(Trim(line.substr(eq + 1)));
      } else {
        current->values[last_key].append("\n").append(line);
      }
      continue;
    }
    if (eq == std::string_view::npos) return fail("line is neither a section nor a key = value pair");
    std::string key = text::LowerAscii(Trim(line.substr(0, eq)));
    if (key.empty()) return fail("empty key");
    // Set in ignored sections too, so that their indented lines are recognised and skipped rather
    // than failing for lack of '='.
    last_key = key;
    if (current != nullptr) current->values[key] = std::string(Trim(line.substr(eq + 1)));
  }
  return Ok();
}

Error LoadSharedFile(const std::string& path, SharedFileKind kind, SharedConfig* into) {
  Result<std::string> text = io::ReadFile(path, kMaxFileBytes, io::IfMissing::kEmpty);
  if (!text.ok()) return text.error;
  return ParseSharedFile(text.value, path, kind, into);
}

}  // namespace sdsync::aws
