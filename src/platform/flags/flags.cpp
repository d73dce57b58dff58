// Option parsing and the usage listing. The parsing rules and the texts of
// the usage and of every error are part of the command line's contract.
#include "platform/flags/flags.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>

namespace sdsync::flags {
namespace {

// Matching is exact: mixed forms such as "tRUE", words such as "yes" and the empty text all return
// false, and *out then keeps its earlier value.
bool ParseBool(std::string_view v, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return *out = false, true;
  }
  return false;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// byte there does not start a valid sequence.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t min;
  if (b0 < 0x80) {
    *r = b0;
    // ASCII needs no further check. A lone continuation byte (0x80 to 0xBF) and the lead bytes
    // 0xC0 and 0xC1, which could only spell values below 0x80, reach the last branch and give 0.
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, *r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, *r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, *r = b0 & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[i + 1] onwards; a sequence cut off by the end of the
  // text counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *r = (*r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 a three-byte sequence
  // must reach. The upper bound is still needed because F4 90 80 80 gives 0x110000, and surrogates
  // are not characters.
  if (*r < min || *r > 0x10FFFF || (*r >= 0xD800 && *r <= 0xDFFF)) return 0;
  return n;
}

// Non-ASCII characters that are not shown as they are: controls, format
// characters, separators other than the ASCII blank, private use and
// non-characters.
bool IsPrintable(char32_t r) {
  static const struct {
    char32_t lo, hi;
  } kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& h : kHidden) {
    if (r >= h.lo && r <= h.hi) return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = DecodeRune(s, i, &r);
    // Only the one bad byte is consumed, so decoding resumes right after it: byte E9 followed by
    // "a" comes out as \xe9a.
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r < 0x80) {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        // The remaining controls, 0x7F included, take two hex digits: 0x01 becomes \x01.
        default:
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
      }
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      const int digits = r < 0x10000 ? 4 : 8;
      out += digits == 4 ? "\\u" : "\\U";
      for (int k = digits - 1; k >= 0; --k) out += kHex[(r >> (4 * k)) & 0xF];
    }
    i += n;
  }
  out += '"';
  return out;
}

FlagSet::FlagSet(std::string name, bool program) : name_(std::move(name)), program_(program) {}

// Looking the name up creates an empty slot, so a non-null one means the name was taken. Each Flag
// has its own heap allocation, which keeps the pointers given out by Bool and String valid as the
// map grows.
FlagSet::Flag& FlagSet::Define(const std::string& name, const std::string& usage) {
  auto& slot = formal_[name];
  if (slot) {
    // A programming error: two parts of the program claim one option.
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  slot = std::make_unique<Flag>();
  slot->name = name;
  slot->usage = usage;
  return *slot;
}

// The pointer leads to the live value that Parse overwrites. def_value keeps the default as text,
// so the usage shows the same default after parsing.
bool* FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
  Flag& f = Define(name, usage);
  f.is_bool = true;
  f.bool_value = value;
  f.def_value = value ? "true" : "false";
  return &f.bool_value;
}

std::string* FlagSet::String(const std::string& name, const std::string& value, const std::string& usage) {
  Flag& f = Define(name, usage);
  f.string_value = value;
  f.def_value = value;
  return &f.string_value;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() && !program_ ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; it is shown unquoted.
    std::string usage = f->usage;
    std::string value_name = f->is_bool ? "" : "string";
    // Only the first pair counts: "read `file` first" gives the value name file and the text "read
    // file first". A lone back quote stays as written.
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter option without a value name fits on one line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (f->is_bool) {
      if (f->def_value != "false") line += " (default " + f->def_value + ")";
    } else if (!f->def_value.empty()) {
      line += " (default " + Quote(f->def_value) + ")";
    }
    out += line + "\n";
  }
  return out;
}

// Short writes continue with what is left. Any error but an interrupted call drops the remainder
// without a report; Fail's caller still gets the message in the returned Error.
void FlagSet::Write(std::string_view text) {
  if (fd_ < 0) {
    captured_.append(text);
    return;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Error FlagSet::Fail(std::string message) {
  Write(message + "\n" + Usage());
  return Error(ErrorKind::kConfig, std::move(message));
}

// Options take effect as they are met, so those before a bad one keep their new values when an
// error is returned.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  help_requested_ = false;
  Error err;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument and a lone "-" are non-options and end the parsing without being consumed.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;  // the terminator is consumed
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = Fail("bad flag syntax: " + s);
      break;
    }
    ++i;
    bool has_value = false;
    std::string value;
    // The first '=' splits, so -a=b=c gives a the value "b=c", and -a= counts as having a value,
    // an empty one.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
      // Reached only for undefined names: a set that defines its own "h" or "help" gets that
      // option instead.
      if (name == "help" || name == "h") {
        Write(Usage());
        help_requested_ = true;
        err = Error(ErrorKind::kConfig, "flag: help requested");
      } else {
        err = Fail("flag provided but not defined: -" + name);
      }
      break;
    }
    Flag& f = *it->second;
    if (f.is_bool) {
      // A boolean never takes the next argument: in "-v false", v becomes true and "false" is left
      // as the first non-option.
      if (!has_value) {
        f.bool_value = true;
      } else if (!ParseBool(value, &f.bool_value)) {
        err = Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
        break;
      }
      continue;
    }
    // The next argument is taken whatever it looks like: "-o -x" sets o to "-x".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      err = Fail("flag needs an argument: -" + name);
      break;
    }
    f.string_value = value;
  }
  // Runs after errors too. A badly formed option is still at i and so heads the rest, while an
  // unknown one has already been passed.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return err;
}

// Built on the first call, so callers need not care about the order in which static objects are
// initialized.
FlagSet& CommandLine() {
  // glibc keeps argument zero exactly as the process was invoked.
  static FlagSet set(program_invocation_name, true);
  return set;
}

}  // namespace sdsync::flags
