/*
 * Puts a Content-Type header in front of a raw body, lets GMime parse the result and copies each
 * part into plain strings. One part that cannot be read as a form field rejects the whole form, so
 * callers get all parts or none.
 */
#include "support/multipart.h"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace parlino::test {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

// Takes ownership of a GLib-allocated string: copies it, then frees it. Null gives an empty
// string.
std::string owned_gstring(char* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::optional<std::string> mime_part_bytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  // A part without content is a valid empty field, not a failure.
  if (!content) return std::string();
  GObjectRef<GMimeStream> sink(g_mime_stream_mem_new());
  // Writing through the wrapper undoes the transfer encoding: a base64 part "aGk=" comes out as
  // "hi".
  if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return std::nullopt;
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace

std::optional<std::vector<ReceivedPart>> read_form(std::string_view content_type, std::string_view body) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { g_mime_init(); });

  std::string message = "Content-Type: " + std::string(content_type) + "\r\n\r\n";
  message.append(body);
  GObjectRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObjectRef<GMimeObject> root(g_mime_parser_construct_part(parser.get(), nullptr));
  if (!root || !GMIME_IS_MULTIPART(root.get())) return std::nullopt;
  GMimeContentType* type = g_mime_object_get_content_type(root.get());
  if (!g_mime_content_type_is_type(type, "multipart", "form-data")) return std::nullopt;

  std::vector<ReceivedPart> parts;
  GMimeMultipart* multipart = GMIME_MULTIPART(root.get());
  for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
    // Borrowed from the multipart, so it is not unreferenced here.
    GMimeObject* object = g_mime_multipart_get_part(multipart, i);
    // A nested multipart is not a GMimePart and ends the read.
    if (!GMIME_IS_PART(object)) return std::nullopt;
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    if (!disposition) return std::nullopt;
    ReceivedPart part;
    const char* name = g_mime_content_disposition_get_parameter(disposition, "name");
    if (!name) return std::nullopt;
    part.name = name;
    if (const char* file = g_mime_content_disposition_get_parameter(disposition, "filename")) part.file_name = file;
    // Parameters are dropped: "text/plain; charset=utf-8" becomes "text/plain".
    part.content_type = owned_gstring(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object)));
    auto data = mime_part_bytes(GMIME_PART(object));
    if (!data) return std::nullopt;
    part.data = std::move(*data);
    parts.push_back(std::move(part));
  }
  return parts;
}

// The result points into the vector and is valid only while that stays alive and unchanged.
const ReceivedPart* find_part(const std::vector<ReceivedPart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace parlino::test
