#include "console/upload_stream.h"

#include <httplib.h>

#include <exception>
#include <stdexcept>

#include "store/requests/request_models.h"
#include "store/base/upload_sink.h"

namespace korv::console {

ServerUploadBody::ServerUploadBody(const httplib::Request& request, const httplib::ContentReader* reader)
    : request_(request), reader_(reader) {}

void ServerUploadBody::read_parts(const std::function<PartReceiver(const UploadPart&)>& open) {
  if (consumed_) throw std::logic_error("the upload body was already read");
  consumed_ = true;
  if (reader_ == nullptr) return;
  const httplib::ContentReader& reader = *reader_;
  if (!request_.is_multipart_form_data()) {
    // No parts: the route then reports its missing fields.
    if (!reader([](const char*, std::size_t) { return true; })) raise_http(400, UPLOAD_BODY_UNREADABLE);
    return;
  }
  // A failing receiver must not stop the reading halfway: the rest of the body would be taken
  // for the next request of the connection. The error waits until the body has been read past.
  std::exception_ptr failure;
  PartReceiver current;
  const bool read = reader(
      [&](const httplib::MultipartFormData& header) {
        current = nullptr;
        if (failure) return true;
        try {
          current = open(UploadPart{header.name, header.filename, header.content_type});
        } catch (...) {
          failure = std::current_exception();
        }
        return true;
      },
      [&](const char* data, std::size_t length) {
        if (failure || !current) return true;
        try {
          current(std::string_view(data, length));
        } catch (...) {
          failure = std::current_exception();
          current = nullptr;
        }
        return true;
      });
  if (failure) std::rethrow_exception(failure);
  if (!read) raise_http(400, UPLOAD_BODY_UNREADABLE);
}

void ServerUploadBody::skip_rest() {
  if (consumed_ || reader_ == nullptr) return;
  consumed_ = true;
  // The library reads a multipart body only through the part-wise form.
  const auto ignore = [](const char*, std::size_t) { return true; };
  if (request_.is_multipart_form_data()) {
    (*reader_)([](const httplib::MultipartFormData&) { return true; }, ignore);
  } else {
    (*reader_)(ignore);
  }
}

void BufferedUploadBody::read_parts(const std::function<PartReceiver(const UploadPart&)>& open) {
  for (const auto& part : parts_) {
    PartReceiver receiver = open(part.header);
    if (receiver && !part.content.empty()) receiver(part.content);
  }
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
