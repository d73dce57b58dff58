// One run of the S3 inventory job: each configured object is read with S3
// Select, its Records payloads pulled straight into the decoding on the
// job's thread, and the key's target files written from the records.
#include "s3exporter/s3exporter.h"

#include <memory>
#include <vector>

#include "targets/targets.h"
#include "platform/aws/aws.h"
#include "platform/log/log.h"
#include "s3exporter/decode.h"
#include "telemetry/telemetry.h"

namespace sdsync {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An inventory that could not be read whole must not empty the monitoring
// server's view: the key's files keep their last good content.
void KeepTargetFiles(const S3Key& key) {
  for (const TargetFile& file : key.Targets) LogTargetsKept(file);
}

// Metrics and the -debug entry of one object read.
void ReportObject(const std::string& object, uint64_t bytes, const DecodedInventory& inventory) {
  const uint64_t records = inventory.ok() ? inventory.value.size() : 0;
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

void S3Targets(Config config) {
  telemetry::Run run(telemetry::Source::kS3);
  Result<aws::AwsConfig> loaded = aws::LoadDefaultConfig();
  if (!loaded.ok()) {
    run.End(telemetry::Outcome::kFailed);
    LogFatal(loaded.error);
  }
  aws::S3Client client = aws::NewS3Client(loaded.value, CheckIfEnvVar(config.S3.Region));
  client.on_response = [](const std::string& url, int status, const std::string& text) {
    telemetry::ResponseSeen(telemetry::Source::kS3, url, status, text);
  };
  // Written only when every key's files were written from its whole object.
  bool all_written = true;

  // Every stream stays open until the run ends, then they close last opened
  // first: a stream (and the connection it holds) belongs to the run, not to
  // its key, so the connections go together at the run's end, in one fixed
  // order whatever each key did. Each stream has its own client, so one held
  // open never delays a later key. Owned by this thread; nothing else
  // closes them.
  std::vector<std::unique_ptr<aws::SelectStream>> streams;
  for (const S3Key& key : config.S3.Key) {
    const std::string format = CheckIfFileIsInvalid(key.Name);
    if (format == "unsupported") {
      LogError("Unsupported file format: ", key.Name);
      all_written = false;
      continue;
    }

    aws::SelectRequest request;
    request.bucket = CheckIfEnvVar(config.S3.Bucket);
    request.key = key.Folder + "/" + key.Name;
    request.expression = "SELECT * FROM S3Object";
    request.expression_type = "SQL";
    if (format == "csv") {
      request.input = request.output = aws::SelectFormat::kCsv;
      request.field_delimiter = key.FDelimiter;
      request.record_delimiter = key.RDelimiter;
    } else {
      request.input = request.output = aws::SelectFormat::kJson;
    }

    Result<std::unique_ptr<aws::SelectStream>> response = aws::SelectObjectContent(client, request);
    if (!response.ok()) {
      LogError("Failed to get contents: ", response.error);
      KeepTargetFiles(key);
      all_written = false;
      continue;
    }
    aws::SelectStream& stream = *response.value;
    streams.push_back(std::move(response.value));

    // Decoded on this thread while the body arrives; whatever the decoder
    // leaves unread is then taken too, so the delivery's end is known and
    // nothing of the transfer stays pending.
    aws::SelectRecords records(stream);
    DecodedInventory inventory = format == "csv" ? DecodeCSVInventory(records) : DecodeJSONInventory(records);
    const Error delivery = records.Finish();
    ReportObject(request.key, stream.bytes_received(), inventory);

    // The one place that decides a key's outcome: an object not read whole
    // keeps its files; otherwise they are written from its records.
    if (!inventory.ok()) LogError(inventory.error.message());
    if (delivery) LogError("Failed to read contents: ", delivery);
    if (!inventory.ok() || delivery) {
      KeepTargetFiles(key);
      all_written = false;
      continue;
    }
    for (const TargetFile& file : key.Targets) all_written &= CreateTargetFile(inventory.value, file);
  }
  for (auto it = streams.rbegin(); it != streams.rend(); ++it) (*it)->Close();
  run.End(all_written ? telemetry::Outcome::kWritten : telemetry::Outcome::kKept);
}

}  // namespace sdsync
