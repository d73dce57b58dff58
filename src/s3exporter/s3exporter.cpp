// One run of the S3 inventory job: each configured object is read with S3
// Select, its event stream pumped through a pipe into the decoding, and the
// key's target files written from the records.
#include "s3exporter/s3exporter.h"

#include <memory>
#include <thread>
#include <vector>

#include "targets/targets.h"
#include "platform/aws/aws.h"
#include "platform/log/log.h"
#include "platform/pipe/pipe.h"
#include "s3exporter/decode.h"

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

// Copies the Records payloads into the pipe in arrival order, then signals
// the end of the data. A write fails only once the reader has stopped; the
// rest of the stream is still consumed so its end can be judged.
void Pump(aws::SelectStream& stream, pipe::Pipe& out) {
  aws::Event event;
  while (stream.Next(&event)) {
    if (event.type == aws::EventType::kRecords) (void)out.Write(event.payload);
  }
  out.CloseWrite();
}

}  // namespace

std::string CheckIfFileIsInvalid(std::string_view name) {
  if (EndsWith(name, ".csv")) return "csv";
  if (EndsWith(name, ".json")) return "json";
  return "unsupported";
}

void S3Targets(Config config) {
  Result<aws::AwsConfig> loaded = aws::LoadDefaultConfig();
  if (!loaded.ok()) LogFatal(loaded.error);
  const aws::S3Client client = aws::NewS3Client(loaded.value, CheckIfEnvVar(config.S3.Region));

  // Streams stay open until the run ends, then close last opened first.
  std::vector<std::unique_ptr<aws::SelectStream>> streams;
  for (const S3Key& key : config.S3.Key) {
    const std::string format = CheckIfFileIsInvalid(key.Name);
    if (format == "unsupported") {
      LogError("Unsupported file format: ", key.Name);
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
      continue;
    }
    aws::SelectStream& stream = *response.value;
    streams.push_back(std::move(response.value));

    pipe::Pipe pipe;
    std::thread pump(Pump, std::ref(stream), std::ref(pipe));
    DecodedInventory inventory = format == "csv" ? DecodeCSVInventory(pipe) : DecodeJSONInventory(pipe);
    pipe.CloseRead();  // the decoding may stop early; release the pump
    pump.join();

    if (stream.ended() != aws::StreamEnd::kEndEvent) {
      LogError("Failed to read contents: ", stream.error());
      KeepTargetFiles(key);
      continue;
    }
    if (inventory.unreadable) {
      KeepTargetFiles(key);
      continue;
    }
    for (const TargetFile& file : key.Targets) CreateTargetFile(inventory.records, file);
  }
  for (auto it = streams.rbegin(); it != streams.rend(); ++it) (*it)->Close();
}

}  // namespace sdsync
