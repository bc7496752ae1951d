#pragma once
// nlohmann::json and the parser, lexer and serializer behind parse() and
// dump(), declared as instantiated elsewhere: common/json_instances.cpp
// instantiates them once for the whole tree. Without these declarations
// every file that parses or writes a value tree compiles and emits its own
// copy of some thousand functions, which took a quarter of a sanitized test
// file's compile time. The build includes this header ahead of every file
// through the precompiled headers (CMakeLists.txt); a file that includes
// <nlohmann/json.hpp> alone still builds, with its own copies.

#include <string>

#include <nlohmann/json.hpp>

#define QUORVEX_JSON_INSTANCES(declare)                                                        \
  NLOHMANN_JSON_NAMESPACE_BEGIN                                                                \
  declare class basic_json<>;                                                                  \
  namespace detail {                                                                           \
  declare class serializer<basic_json<>>;                                                      \
  declare class json_ref<basic_json<>>;                                                        \
  declare class iter_impl<const basic_json<>>;                                                 \
  declare class json_sax_dom_parser<basic_json<>>;                                             \
  declare class json_sax_dom_callback_parser<basic_json<>>;                                    \
  declare class lexer<basic_json<>, iterator_input_adapter<const char*>>;                      \
  declare class parser<basic_json<>, iterator_input_adapter<const char*>>;                     \
  declare class lexer<basic_json<>, iterator_input_adapter<std::string::const_iterator>>;      \
  declare class parser<basic_json<>, iterator_input_adapter<std::string::const_iterator>>;     \
  declare class output_string_adapter<char, std::string>;                                      \
  }                                                                                            \
  NLOHMANN_JSON_NAMESPACE_END

QUORVEX_JSON_INSTANCES(extern template)
