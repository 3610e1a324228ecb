/*
 * Formats printf-style text from a counted list of typed arguments. FormatText passes its list to
 * FormatTextSpan, which copies plain text and, for each conversion, collects flags, width and
 * precision into a new spec and takes the next argument. Numbers go through snprintf with a length
 * modifier chosen here to match the value passed, while text is cut and padded by hand. A
 * conversion that is unknown or has no argument left stays in the output as written.
 */
#include "platform/text_format.h"

#include <algorithm>
#include <cstdio>

namespace zql {

namespace {

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

// A double loses its fraction, and text counts as 0, which is what %p prints for a text argument.
int64_t AsSigned(const FormatArg& a) {
  const auto& v = a.value();
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  return 0;
}

}  // namespace

std::string FormatTextSpan(std::string_view fmt, const FormatArg* args, size_t count, size_t maxLength) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  // One conversion can still carry out past the limit; the resize at the end trims it.
  while (i < fmt.size() && out.size() < maxLength) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    // Keeps the position of the percent sign so the whole conversion can be copied back if it
    // turns out to be text.
    size_t start = i++;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::string spec = "%";
    while (i < fmt.size() && IsFlag(fmt[i])) spec += fmt[i++];
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') spec += fmt[i++];
    if (i < fmt.size() && fmt[i] == '.') {
      spec += fmt[i++];
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') spec += fmt[i++];
    }
    // length modifiers carry no meaning here: every argument knows its own width
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L' || fmt[i] == 'z' || fmt[i] == 'j' ||
                              fmt[i] == 't' || fmt[i] == 'q')) {
      ++i;
    }
    if (i < fmt.size() && fmt.substr(i, 3) == "I64") i += 3;
    if (i >= fmt.size()) {  // a conversion cut off at the end is text
      out += fmt.substr(start);
      break;
    }
    char conv = fmt[i++];
    std::string_view literal = fmt.substr(start, i - start);
    // With n not listed, %n is plain text and writes nothing through an argument. A * is not
    // listed either, so %*d also stays as written.
    bool known = std::string_view("diuxXocsSfFeEgGp").find(conv) != std::string_view::npos;
    // A conversion kept as text uses up no argument; the next known one gets it.
    if (!known || next >= count) {
      out += literal;
      continue;
    }
    const FormatArg& arg = args[next++];
    const auto& v = arg.value();
    char buf[512];
    int n = 0;
    switch (conv) {
      case 'd':
      case 'i': {
        // Text under a numeric conversion is copied whole, without width or precision. The
        // continue skips the append after the switch, since buf holds nothing.
        if (auto s = std::get_if<std::string>(&v)) {
          out += *s;
          continue;
        }
        // The value is passed as long long, so the spec must say so: %5d becomes %5lld.
        spec += "lld";
        n = std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<long long>(AsSigned(arg)));
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        if (auto s = std::get_if<std::string>(&v)) {
          out += *s;
          continue;
        }
        spec += "ll";
        spec += conv;
        unsigned long long u = 0;
        if (auto p = std::get_if<int64_t>(&v)) {
          // a negative int prints as the 32-bit value the programs always showed
          u = (*p < 0 && *p >= INT32_MIN) ? static_cast<uint32_t>(*p) : static_cast<unsigned long long>(*p);
        } else if (auto q = std::get_if<uint64_t>(&v)) {
          u = *q;
        } else if (auto d = std::get_if<double>(&v)) {
          u = static_cast<unsigned long long>(*d);
        }
        n = std::snprintf(buf, sizeof buf, spec.c_str(), u);
        break;
      }
      case 'c': {
        if (auto s = std::get_if<std::string>(&v)) {
          out += s->empty() ? std::string() : s->substr(0, 1);
          continue;
        }
        spec += 'c';
        // Only the low byte is kept, so 321 prints as 65, the letter A.
        n = std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<int>(static_cast<unsigned char>(AsSigned(arg))));
        break;
      }
      case 's':
      case 'S': {
        std::string text;
        if (auto s = std::get_if<std::string>(&v)) {
          text = *s;
        } else if (auto p = std::get_if<int64_t>(&v)) {
          text = std::to_string(*p);
        } else if (auto q = std::get_if<uint64_t>(&v)) {
          text = std::to_string(*q);
        } else {
          text = std::to_string(std::get<double>(v));
        }
        spec += 's';
        // width and precision still apply; the text itself is data, never a format
        std::string padded;
        size_t precision = std::string::npos;
        size_t dot = spec.find('.');
        size_t width = 0;
        // The spec holds only flags, digits and a dot after the percent sign, so a minus can only
        // be the left-align flag.
        bool left = spec.find('-') != std::string::npos;
        {
          size_t k = 1;
          while (k < spec.size() && IsFlag(spec[k])) ++k;
          while (k < spec.size() && spec[k] >= '0' && spec[k] <= '9') width = width * 10 + static_cast<size_t>(spec[k++] - '0');
        }
        if (dot != std::string::npos) {
          // A dot without digits means precision 0, so %.s prints nothing.
          precision = 0;
          for (size_t k = dot + 1; k < spec.size() && spec[k] >= '0' && spec[k] <= '9'; ++k) {
            precision = precision * 10 + static_cast<size_t>(spec[k] - '0');
          }
        }
        if (precision < text.size()) text.resize(precision);
        // Bounds the padding before it is allocated, as the width comes straight from the format.
        width = std::min(width, maxLength);
        if (text.size() < width) {
          std::string fill(width - text.size(), ' ');
          text = left ? text + fill : fill + text;
        }
        out += text;
        continue;
      }
      case 'p': {
        // Ignores the collected spec, so flags and width have no effect: 255 prints as FF.
        n = std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(AsSigned(arg)));
        break;
      }
      default: {  // floating point
        double d = 0;
        if (auto p = std::get_if<double>(&v)) d = *p;
        else if (auto q = std::get_if<int64_t>(&v)) d = static_cast<double>(*q);
        else if (auto r = std::get_if<uint64_t>(&v)) d = static_cast<double>(*r);
        spec += conv;
        n = std::snprintf(buf, sizeof buf, spec.c_str(), d);
        break;
      }
    }
    // snprintf returns the length it wanted, which can exceed buf; the copy then stops at 511
    // characters, before the closing zero. A negative result adds nothing.
    if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
  }
  if (out.size() > maxLength) out.resize(maxLength);
  return out;
}

std::string FormatText(std::string_view format, std::initializer_list<FormatArg> args, size_t maxLength) {
  return FormatTextSpan(format, args.begin(), args.size(), maxLength);
}

}  // namespace zql
