/*
 * Compiles the JSON classes of three document types into one object file. Each line answers an
 * `extern template` line of the header, which keeps other sources from instantiating that class;
 * one declared there but dropped here can leave them with unresolved symbols.
 */
#include "core/json_templates.h"

namespace nlohmann::detail {

template class serializer<json>;
// The input adapter is part of the type, so pointers and std::string iterators each need their own
// lexer and parser.
template class lexer<json, iterator_input_adapter<const char*>>;
template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<json, iterator_input_adapter<const char*>>;
template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
template class json_sax_dom_parser<json>;
template class json_sax_dom_callback_parser<json>;

template class serializer<ordered_json>;
template class lexer<ordered_json, iterator_input_adapter<const char*>>;
template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<ordered_json, iterator_input_adapter<const char*>>;
template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
template class json_sax_dom_parser<ordered_json>;
template class json_sax_dom_callback_parser<ordered_json>;

// OrderedJson has to stay distinct from ordered_json: as an alias, it would instantiate the same
// classes twice, which is ill-formed.
template class serializer<parlino::OrderedJson>;
template class lexer<parlino::OrderedJson, iterator_input_adapter<const char*>>;
template class lexer<parlino::OrderedJson, iterator_input_adapter<std::string::const_iterator>>;
template class parser<parlino::OrderedJson, iterator_input_adapter<const char*>>;
template class parser<parlino::OrderedJson, iterator_input_adapter<std::string::const_iterator>>;
template class json_sax_dom_parser<parlino::OrderedJson>;
template class json_sax_dom_callback_parser<parlino::OrderedJson>;

}  // namespace nlohmann::detail
