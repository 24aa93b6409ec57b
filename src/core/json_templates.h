// The JSON parser, lexer and serializer of the document types in use, compiled once in
// json_templates.cpp instead of in every source that parses or writes JSON: about two seconds of
// compile time and 180 kB of code each. Every target's precompiled header includes this file.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/ordered_json.h"

namespace nlohmann::detail {

extern template class serializer<json>;
extern template class lexer<json, iterator_input_adapter<const char*>>;
extern template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<json, iterator_input_adapter<const char*>>;
extern template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class json_sax_dom_parser<json>;
extern template class json_sax_dom_callback_parser<json>;

extern template class serializer<ordered_json>;
extern template class lexer<ordered_json, iterator_input_adapter<const char*>>;
extern template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<ordered_json, iterator_input_adapter<const char*>>;
extern template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
extern template class json_sax_dom_parser<ordered_json>;
extern template class json_sax_dom_callback_parser<ordered_json>;

extern template class serializer<parlino::OrderedJson>;
extern template class lexer<parlino::OrderedJson, iterator_input_adapter<const char*>>;
extern template class lexer<parlino::OrderedJson, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<parlino::OrderedJson, iterator_input_adapter<const char*>>;
extern template class parser<parlino::OrderedJson, iterator_input_adapter<std::string::const_iterator>>;
extern template class json_sax_dom_parser<parlino::OrderedJson>;
extern template class json_sax_dom_callback_parser<parlino::OrderedJson>;

}  // namespace nlohmann::detail
