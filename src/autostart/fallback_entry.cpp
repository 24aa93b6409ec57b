#include "autostart/fallback_entry.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace parlino::autostart::fallback_entry {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fallback_entry_body(std::string_view executable, std::string_view argument) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{}</string>\n"
      "\t\t<string>{}</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>LimitLoadToSessionType</key>\n"
      "\t<string>Aqua</string>\n"
      "</dict>\n"
      "</plist>\n",
      kLabel, xml_escape(utf8::lossy(executable)), xml_escape(argument));
}

}  // namespace parlino::autostart::fallback_entry
