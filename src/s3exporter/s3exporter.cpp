// One run of the S3 inventory job: each configured object is read with S3
// Select (or, with select: no, with GetObject and turned into the same text
// here), pulled straight into the decoding on the job's thread, and the key's
// target files written from the records.
#include "s3exporter/s3exporter.h"

#include <memory>
#include <vector>

#include "config/request_limit.h"
#include "targets/targets.h"
#include "platform/aws/aws.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"
#include "platform/text/cut.h"
#include "s3exporter/decode.h"
#include "s3exporter/select_csv.h"
#include "telemetry/telemetry.h"

namespace sdsync::s3 {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An inventory that could not be read whole must not empty the monitoring
// server's view: the key's files keep their last good content.
void KeepTargetFiles(const S3Key& key) {
  for (const TargetFile& file : key.Targets) LogTargetsKept(file);
}

// A key's decoded records and how its delivery ended (no error: whole).
struct KeyContents {
  DecodedInventory inventory;
  Error delivery;
  uint64_t bytes = 0;  // body bytes received
};

// The key's object through S3 Select. Here and in GetContents the stream
// (its connection and all) is closed when the function returns.
Result<KeyContents> SelectContents(const aws::S3Client& client, const std::string& bucket, const S3Key& key,
                                   const std::string& format) {
  aws::SelectRequest request;
  request.bucket = bucket;
  request.key = key.Folder + "/" + key.Name;
  request.expression = "SELECT * FROM S3Object";
  request.expression_type = "SQL";
  if (format == "csv") {
    request.input = request.output = aws::SelectFormat::kCsv;
    request.file_header_info = "USE";  // the first line names the columns
    request.field_delimiter = key.FDelimiter;
    request.record_delimiter = key.RDelimiter;
  } else {
    request.input = request.output = aws::SelectFormat::kJson;
  }
  Result<std::unique_ptr<aws::SelectStream>> response = aws::SelectObjectContent(client, request);
  if (!response.ok()) return std::move(response.error);
  aws::SelectStream& stream = *response.value;

  // Decoded on this thread while the body arrives; whatever the decoder
  // leaves unread is then taken too, so the delivery's end is known and
  // nothing of the transfer stays pending.
  aws::SelectRecords records(stream);
  KeyContents contents;
  if (format == "csv") {
    TextOnly text(records);
    contents.inventory = DecodeCSVInventory(text);
  } else {
    contents.inventory = DecodeJSONInventory(records);
  }
  contents.delivery = records.Finish();
  contents.bytes = stream.bytes_received();
  return contents;
}

// The object itself: CSV turned into the text S3 Select would have returned,
// JSON read as the document it is; then the same decoding.
Result<KeyContents> GetContents(const aws::S3Client& client, const std::string& bucket, const S3Key& key,
                                const std::string& format) {
  Result<std::unique_ptr<aws::ObjectStream>> response = aws::GetObject(client, bucket, key.Folder + "/" + key.Name);
  if (!response.ok()) return std::move(response.error);
  aws::ObjectStream& stream = *response.value;

  KeyContents contents;
  // Stored compressed (or otherwise encoded): its bytes are no inventory
  // text, and the body is not read.
  const std::string& encoding = stream.content_encoding();
  if (!encoding.empty() && !text::EqualFoldAscii(encoding, "identity")) {
    contents.inventory = Error(ErrorKind::kDecode, std::string(format == "csv" ? "Failed to read CSV file: "
                                                                                : "Failed to read JSON file: ") +
                                                       "the object is stored with Content-Encoding " +
                                                       text::CutForLog(encoding) + ", which is not decoded");
    return contents;
  }
  if (format == "csv") {
    TextOnly raw(stream);
    SelectCsvSource text(raw, key.FDelimiter, key.RDelimiter);
    contents.inventory = DecodeCSVInventory(text);
  } else {
    contents.inventory = DecodeJSONInventory(stream);
  }
  contents.delivery = stream.Finish();
  contents.bytes = stream.bytes_received();
  return contents;
}

// Metrics and the -debug entry of one object read: the records decoded,
// those before a broken transfer included.
void ReportObject(const std::string& object, uint64_t bytes, const DecodedInventory& inventory) {
  const uint64_t records = inventory.value.size();
  telemetry::BytesReceived(telemetry::Source::kS3, bytes);
  telemetry::RecordsRead(telemetry::Source::kS3, records);
  if (DebugLogging()) {
    LogDebug("S3 object read: ", object, " bytes ", std::to_string(bytes), " records ", std::to_string(records));
  }
}

}  // namespace

std::string CheckIfFileIsInvalid(std::string_view name) {
  if (EndsWith(name, ".csv")) return "csv";
  if (EndsWith(name, ".json")) return "json";
  return "unsupported";
}

RunOutcome S3Targets(Config config) {
  ContentBuffer content;  // every file of the run is encoded into the same memory
  Result<aws::AwsConfig> loaded = aws::LoadDefaultConfig();
  if (!loaded.ok()) return RunOutcome::Fatal(std::move(loaded.error));
  aws::S3Client client = aws::NewS3Client(loaded.value, CheckIfEnvVar(config.S3.Region));
  client.request_time_limit_ms = RequestTimeLimitMs();
  client.on_response = [](const std::string& url, int status, const std::string& text) {
    telemetry::ResponseSeen(telemetry::Source::kS3, url, status, text);
  };
  const std::string bucket = CheckIfEnvVar(config.S3.Bucket);
  // Written only when every key's files were written from its whole object.
  RunOutcome outcome;

  // Each key's stream (its own client and connection) is closed as soon as
  // its object is read: held until the run ends, as they once were, every
  // key kept about three descriptors, and a few hundred keys ran out of
  // them. Nothing of one key's transfer is needed by the next.
  for (const S3Key& key : config.S3.Key) {
    const std::string format = CheckIfFileIsInvalid(key.Name);
    if (format == "unsupported") {
      LogError("Unsupported file format: ", key.Name);
      outcome.Keep();
      continue;
    }

    Result<KeyContents> read = config.S3.Select ? SelectContents(client, bucket, key, format)
                                                : GetContents(client, bucket, key, format);
    if (!read.ok()) {
      LogError("Failed to get contents: ", read.error);
      KeepTargetFiles(key);
      outcome.Keep();
      continue;
    }
    const DecodedInventory& inventory = read.value.inventory;
    const Error& delivery = read.value.delivery;
    ReportObject(key.Folder + "/" + key.Name, read.value.bytes, inventory);

    // The one place that decides a key's outcome: an object not read whole
    // keeps its files; otherwise they are written from its records. A
    // transfer that broke off is the one entry: the decoder only passed it
    // on.
    if (delivery) {
      LogError("Failed to read contents: ", delivery);
    } else if (!inventory.ok()) {
      LogError(inventory.error.message());
    }
    if (!inventory.ok() || delivery) {
      KeepTargetFiles(key);
      outcome.Keep();
      continue;
    }
    for (const TargetFile& file : key.Targets) outcome.Add(CreateTargetFile(inventory.value, file));
  }
  return outcome;
}

}  // namespace sdsync::s3
