// The process environment, read one way everywhere: an entry's name is the
// text before its first '=', entries without one are skipped, and of two
// entries with the same name the first counts, as getenv() has it.
#pragma once

#include <unistd.h>

#include <optional>
#include <string_view>

namespace sdsync::env {

// Calls f(name, value) for each entry in order.
template <class F>
void ForEachEntry(F&& f) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos) f(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

// The value of the first entry named name; none when there is none (an
// entry set to the empty text is found). A name holding '=' or NUL
// therefore never matches.
inline std::optional<std::string_view> Find(std::string_view name) {
  std::optional<std::string_view> found;
  ForEachEntry([&](std::string_view k, std::string_view v) {
    if (!found && k == name) found = v;
  });
  return found;
}

// As Find, empty when there is none.
inline std::string_view Lookup(std::string_view name) { return Find(name).value_or(std::string_view()); }

}  // namespace sdsync::env
