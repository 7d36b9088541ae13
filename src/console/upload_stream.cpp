#include "console/upload_stream.h"


#include <exception>
#include <stdexcept>

#include "console/http_server.h"
#include "console/multipart.h"
#include "store/requests/request_models.h"
#include "store/base/upload_sink.h"

namespace korv::console {

ServerUploadBody::ServerUploadBody(std::string content_type, BodyStream& stream,
                                   std::optional<std::uint64_t> declared_length)
    : content_type_(std::move(content_type)), stream_(stream), declared_length_(declared_length) {}

std::optional<std::string> ServerUploadBody::read_whole(std::size_t max_bytes) {
  if (consumed_) throw std::logic_error("the upload body was already read");
  // Whatever is left unread stays so: past the route's limit nothing more is taken in.
  consumed_ = true;
  if (declared_length_ && *declared_length_ > max_bytes) return std::nullopt;
  std::string body;
  for (std::string_view piece = stream_.read(); !piece.empty(); piece = stream_.read()) {
    if (piece.size() > max_bytes - body.size()) return std::nullopt;
    body.append(piece);
  }
  return body;
}

void ServerUploadBody::read_parts(const std::function<PartReceiver(const UploadPart&)>& open) {
  if (consumed_) throw std::logic_error("the upload body was already read");
  consumed_ = true;
  if (!is_multipart_form(content_type_)) {
    // No parts: the route then reports its missing fields.
    while (!stream_.read().empty()) {
    }
    return;
  }
  const auto boundary = multipart_boundary(content_type_);
  if (!boundary) {
    while (!stream_.read().empty()) {
    }
    raise_http(400, UPLOAD_BODY_UNREADABLE);
  }
  // A failing receiver must not stop the reading halfway: the rest of the body would be taken
  // for the next request of the connection. The error waits until the body has been read past.
  std::exception_ptr failure;
  PartReceiver current;
  MultipartParser parser(
      *boundary,
      [&](const UploadPart& part) {
        current = nullptr;
        if (failure) return;
        try {
          current = open(part);
        } catch (...) {
          failure = std::current_exception();
        }
      },
      [&](std::string_view chunk) {
        if (failure || !current) return;
        try {
          current(chunk);
        } catch (...) {
          failure = std::current_exception();
          current = nullptr;
        }
      });
  bool malformed = false;
  for (std::string_view piece = stream_.read(); !piece.empty(); piece = stream_.read()) {
    if (malformed) continue;
    try {
      parser.feed(piece);
    } catch (const MultipartError&) {
      malformed = true;
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (malformed || !parser.done()) raise_http(400, UPLOAD_BODY_UNREADABLE);
}

void ServerUploadBody::skip_rest() {
  if (consumed_) return;
  consumed_ = true;
  std::size_t skipped = 0;
  for (std::string_view piece = stream_.read(); !piece.empty(); piece = stream_.read()) {
    skipped += piece.size();
    if (skipped > UPLOAD_SKIP_MAX_BYTES) return;  // the server closes the connection instead
  }
}

std::vector<UploadedFile> parse_multipart_form(const std::string& content_type, std::string_view body) {
  const auto boundary = multipart_boundary(content_type);
  if (!boundary) raise_http(400, UPLOAD_BODY_UNREADABLE);
  std::vector<UploadedFile> files;
  MultipartParser parser(
      *boundary, [&](const UploadPart& part) { files.push_back({part.name, part.filename, part.content_type, {}}); },
      [&](std::string_view chunk) { files.back().content.append(chunk); });
  try {
    parser.feed(body);
    parser.finish();
  } catch (const MultipartError&) {
    raise_http(400, UPLOAD_BODY_UNREADABLE);
  }
  return files;
}

void BufferedUploadBody::read_parts(const std::function<PartReceiver(const UploadPart&)>& open) {
  for (const auto& part : parts_) {
    PartReceiver receiver = open(part.header);
    if (receiver && !part.content.empty()) receiver(part.content);
  }
}

std::optional<std::string> BufferedUploadBody::read_whole(std::size_t max_bytes) {
  std::string body;
  for (const auto& part : parts_) body += part.content;
  if (body.size() > max_bytes) return std::nullopt;
  return body;
}

std::optional<std::string> StreamedForm::field(const std::string& name) const {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

StreamedForm read_streamed_form(UploadBody& body, const std::string& file_field,
                                const std::function<UploadSink&()>& open_sink,
                                const std::vector<std::string>& required_fields) {
  StreamedForm form;
  body.read_parts([&](const UploadPart& part) -> UploadBody::PartReceiver {
    if (part.name == file_field) {
      if (form.file) return nullptr;
      form.file = part;
      UploadSink& sink = open_sink();
      return [&sink](std::string_view chunk) { sink.write(chunk); };
    }
    if (form.fields.count(part.name) != 0) return nullptr;
    std::string& value = form.fields[part.name];
    return [&value](std::string_view chunk) {
      if (value.size() + chunk.size() > UPLOAD_FORM_FIELD_MAX_BYTES) raise_http(413, UPLOAD_FORM_FIELD_TOO_LARGE);
      value.append(chunk);
    };
  });

  schemas::Failures missing;
  auto require = [&missing](const std::string& name) {
    missing.push_back(schemas::Failure{"missing", {schemas::LocPart{std::string("body")}, schemas::LocPart{name}}, "Field required"});
  };
  // A form field sent empty counts as not sent, as the request models read forms.
  for (const auto& name : required_fields) {
    const auto it = form.fields.find(name);
    if (it == form.fields.end() || it->second.empty()) require(name);
  }
  if (!form.file) require(file_field);
  if (!missing.empty()) throw schemas::RequestValidationError(std::move(missing));
  return form;
}

}  // namespace korv::console
