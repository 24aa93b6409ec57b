# Writes the message catalogues as one C++ source: cmake -DCATALOG_DIR=<dir> -DOUTPUT=<file> -P embed_catalogs.cmake
# Each i18n/locales/<tag>.json becomes one entry of MESSAGE_CATALOGS, its text kept verbatim.
if(NOT CATALOG_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "CATALOG_DIR and OUTPUT are required")
endif()

set(delimiter "parlino_catalog")
file(GLOB catalogs ${CATALOG_DIR}/*.json)
list(SORT catalogs)

set(entries "")
foreach(catalog ${catalogs})
  get_filename_component(tag ${catalog} NAME_WE)
  file(READ ${catalog} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${catalog} contains the raw-string delimiter")
  endif()
  string(APPEND entries "    {\"${tag}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()

set(source "// Generated from i18n/locales by tools/embed_catalogs.cmake; do not edit.
#include \"locale/catalogs.h\"

namespace parlino::locale {

namespace {
constexpr MessageCatalog kCatalogs[] = {
${entries}};
}  // namespace

const std::span<const MessageCatalog> MESSAGE_CATALOGS = kCatalogs;

}  // namespace parlino::locale
")

file(WRITE ${OUTPUT} "${source}")
