# Writes the message catalogues as one C++ source: cmake -DCATALOG_DIR=<dir> -DOUTPUT=<file> -P embed_catalogs.cmake
# Each i18n/locales/<tag>.json becomes one entry of MESSAGE_CATALOGS, its text kept verbatim; the
# entries are put in the order of SUPPORTED_LOCALES at compile time, which also rejects unknown tags.
if(NOT CATALOG_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "CATALOG_DIR and OUTPUT are required")
endif()

set(delimiter "parlino_catalog")
file(GLOB catalogs ${CATALOG_DIR}/*.json)
list(SORT catalogs)

# Each text is a named array so that its length is known without scanning it at compile time.
set(texts "")
set(entries "")
set(index 0)
foreach(catalog ${catalogs})
  get_filename_component(tag ${catalog} NAME_WE)
  file(READ ${catalog} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${catalog} contains the raw-string delimiter")
  endif()
  string(APPEND texts "constexpr char kText${index}[] = R\"${delimiter}(${text})${delimiter}\";\n")
  string(APPEND entries "    {\"${tag}\", std::string_view(kText${index}, sizeof(kText${index}) - 1)},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated from i18n/locales by tools/embed_catalogs.cmake; do not edit.
#include \"locale/catalogs.h\"

#include <algorithm>
#include <array>

#include \"locale/locale.h\"

namespace parlino::locale {

namespace {
${texts}
constexpr MessageCatalog kFiles[] = {
${entries}};

constexpr std::size_t rank(std::string_view tag) {
  return static_cast<std::size_t>(std::ranges::find(SUPPORTED_LOCALES, tag) - SUPPORTED_LOCALES.begin());
}

constexpr auto ordered() {
  static_assert(std::size(kFiles) == SUPPORTED_LOCALES.size(), \"one catalogue per supported locale\");
  std::array<MessageCatalog, std::size(kFiles)> out{};
  for (const auto& file : kFiles) {
    const std::size_t at = rank(file.tag);
    if (at == SUPPORTED_LOCALES.size() || !out[at].tag.empty()) throw \"catalogue tag is not a supported locale\";
    out[at] = file;
  }
  return out;
}

constexpr auto kCatalogs = ordered();
}  // namespace

const std::span<const MessageCatalog> MESSAGE_CATALOGS = kCatalogs;

}  // namespace parlino::locale
")

file(WRITE ${OUTPUT} "${source}")
