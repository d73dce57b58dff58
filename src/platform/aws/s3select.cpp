// S3 Select: the request XML, and the event stream read on its owner's
// thread while it arrives.
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

#include "platform/aws/aws.h"
#include "platform/aws/eventstream.h"
#include "platform/aws/s3_internal.h"
#include "platform/http/http.h"

namespace sdsync::aws {
namespace {

EventType TypeOf(std::string_view name) {
  if (name == "Records") return EventType::kRecords;
  if (name == "Stats") return EventType::kStats;
  if (name == "Progress") return EventType::kProgress;
  if (name == "Cont") return EventType::kCont;
  if (name == "End") return EventType::kEnd;
  return EventType::kOther;
}

constexpr size_t kReadSize = 256 * 1024;

// One thread owns the stream and makes every call, Close included: the
// body is pulled on that thread, so nothing here is shared.
class Stream : public SelectStream {
 public:
  Stream(std::unique_ptr<http::Client> client, std::unique_ptr<http::Body> body, std::string what,
         std::vector<std::string> secrets)
      : client_(std::move(client)), body_(std::move(body)), what_(std::move(what)), secrets_(std::move(secrets)) {}
  ~Stream() override { Close(); }

  Result<bool> Next(Event* event) override {
    for (;;) {
      if (done_) {
        // An unfinished transfer is dropped with its connection; a finished
        // one left its connection idle in client_, open until Close.
        body_.reset();
        if (end_) return end_;
        return false;
      }
      EventMessage m;
      if (decoder_.Pop(&m)) {
        std::string_view kind = m.Header(":message-type");
        if (kind == "event") {
          event->name = std::string(m.Header(":event-type"));
          event->type = TypeOf(event->name);
          event->payload = std::move(m.payload);
          if (event->type == EventType::kEnd) done_ = true;
          return true;
        }
        if (kind == "error") {
          End(ErrorKind::kOther, "error event " + std::string(m.Header(":error-code")) + ": " +
                                     std::string(m.Header(":error-message")));
          continue;
        }
        if (kind == "exception") {
          End(ErrorKind::kOther,
              "exception " + std::string(m.Header(":exception-type")) + ": " + m.payload.substr(0, 512));
          continue;
        }
        continue;  // a message kind of no meaning here
      }
      if (decoder_.error()) {
        End(decoder_.error().kind(), decoder_.error().message());
        continue;
      }
      if (!buffer_) buffer_ = std::make_unique<char[]>(kReadSize);
      Result<size_t> got = body_->Read(buffer_.get(), kReadSize);
      if (!got.ok()) {
        End(got.error.kind(), "connection failed: " + got.error.message());
        continue;
      }
      if (got.value == 0) {
        End(ErrorKind::kNoResponse,
            decoder_.Partial() ? "response ended inside an event message" : "response ended before the End event");
        continue;
      }
      bytes_received_ += got.value;
      (void)decoder_.Feed(std::string_view(buffer_.get(), got.value));  // a fault stays in decoder_.error()
    }
  }

  void Close() override {
    if (!done_) {
      done_ = true;
      end_ = Error(ErrorKind::kOther, what_ + ": stream closed");
    }
    body_.reset();  // before the client whose handles it uses
    client_.reset();
  }

  uint64_t bytes_received() const override { return bytes_received_; }

 private:
  // The first reason to end wins.
  void End(ErrorKind kind, const std::string& reason) {
    if (done_) return;
    done_ = true;
    end_ = Error(kind, what_ + ": " + http::ServerText(reason, secrets_));
  }

  std::unique_ptr<http::Client> client_;
  std::unique_ptr<http::Body> body_;  // declared after client_: goes first
  std::string what_;
  std::vector<std::string> secrets_;
  EventStreamDecoder decoder_;
  std::unique_ptr<char[]> buffer_;
  bool done_ = false;
  Error end_;  // none after the End event
  uint64_t bytes_received_ = 0;
};

// Appends text escaped for XML character data, control bytes as references.
void AppendEscaped(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&apos;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          *out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        } else {
          *out += c;
        }
    }
  }
}

}  // namespace

std::string SelectRequestXml(const SelectRequest& r) {
  // pugixml builds the tree; its writer leaves CR, LF and TAB raw, so the
  // text of each element is written by AppendEscaped instead.
  pugi::xml_document doc;
  auto root = doc.append_child("SelectObjectContentRequest");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  root.append_child("Expression").append_child(pugi::node_pcdata).set_value(r.expression.c_str());
  root.append_child("ExpressionType").append_child(pugi::node_pcdata).set_value(r.expression_type.c_str());
  auto in = root.append_child("InputSerialization");
  if (r.input == SelectFormat::kCsv) {
    auto csv = in.append_child("CSV");
    csv.append_child("FileHeaderInfo").append_child(pugi::node_pcdata).set_value(r.file_header_info.c_str());
    csv.append_child("RecordDelimiter").append_child(pugi::node_pcdata).set_value(r.record_delimiter.c_str());
    csv.append_child("FieldDelimiter").append_child(pugi::node_pcdata).set_value(r.field_delimiter.c_str());
  } else {
    in.append_child("JSON").append_child("Type").append_child(pugi::node_pcdata).set_value("DOCUMENT");
  }
  auto out = root.append_child("OutputSerialization");
  out.append_child(r.output == SelectFormat::kCsv ? "CSV" : "JSON").append_child(pugi::node_pcdata);

  // Written by hand so the exact bytes of each value (NUL aside) survive.
  std::string xml;
  struct Writer {
    static void Node(std::string* x, pugi::xml_node n) {
      if (n.type() == pugi::node_pcdata) {
        AppendEscaped(x, n.value());
        return;
      }
      *x += "<";
      *x += n.name();
      for (auto a : n.attributes()) {
        *x += " ";
        *x += a.name();
        *x += "=\"";
        AppendEscaped(x, a.value());
        *x += "\"";
      }
      *x += ">";
      for (auto c : n.children()) Node(x, c);
      *x += "</";
      *x += n.name();
      *x += ">";
    }
  };
  Writer::Node(&xml, root);
  return xml;
}

Result<std::unique_ptr<SelectStream>> SelectObjectContent(const S3Client& client, const SelectRequest& request) {
  S3Call call;
  call.what = "S3 SelectObjectContent s3://" + request.bucket + "/" + request.key;
  call.method = "POST";
  call.query = {{"select", ""}, {"select-type", "2"}};
  call.content_type = "application/xml";
  call.body = SelectRequestXml(request);
  Result<S3Response> sent = SendS3Request(client, request.bucket, request.key, call);
  if (!sent.ok()) return sent.error;
  return std::unique_ptr<SelectStream>(std::make_unique<Stream>(
      std::move(sent.value.client), std::move(sent.value.body), call.what, std::move(sent.value.secrets)));
}

Result<size_t> SelectRecords::Read(char* buf, size_t n) {
  while (offset_ == event_.payload.size()) {
    if (ended_) {
      if (end_) return end_;
      return size_t{0};
    }
    Take();
    if (!ended_ && event_.type != EventType::kRecords) event_.payload.clear();
  }
  const size_t take = std::min(n, event_.payload.size() - offset_);
  std::memcpy(buf, event_.payload.data() + offset_, take);
  offset_ += take;
  return take;
}

void SelectRecords::Take() {
  event_.payload.clear();
  offset_ = 0;
  Result<bool> next = stream_.Next(&event_);
  if (next.value) return;
  ended_ = true;
  end_ = std::move(next.error);
  event_.payload.clear();
}

Error SelectRecords::Finish() {
  while (!ended_) Take();
  event_.payload.clear();
  offset_ = 0;
  return end_;
}

}  // namespace sdsync::aws
