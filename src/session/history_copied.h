// The notice that a history result was copied, sent by the pages' copy command to the dictation
// controller.
#pragma once

#include <cstdint>
#include <string>

namespace parlino::session {

struct HistoryResultCopied {
  std::string session_id;
  std::string text;
  std::uint64_t account_revision = 0;
};

}  // namespace parlino::session
