// Reads a multipart/form-data body as a server would, with GMime: the tests' and the development
// service's view of what a client sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlino::test {

struct ReceivedPart {
  std::string name;                      // the Content-Disposition's "name"
  std::optional<std::string> file_name;  // its "filename"
  std::string content_type;              // type/subtype
  std::string data;
};

// The parts in order; none when the content type is not multipart/form-data or the body does not
// parse as one.
std::optional<std::vector<ReceivedPart>> read_form(std::string_view content_type, std::string_view body);

// The first part of that name; null when none.
const ReceivedPart* find_part(const std::vector<ReceivedPart>& parts, std::string_view name);

}  // namespace parlino::test
