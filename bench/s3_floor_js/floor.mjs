// The floor's fetch: the official JavaScript S3 client sends the S3 Select
// request S3Targets sends for the benchmark's key, decodes the whole event
// stream and drops the Records payloads. Prints the seconds from the request
// to the End event and the payload bytes, as JSON.
import { S3Client, SelectObjectContentCommand } from "@aws-sdk/client-s3";

const env = process.env;
const client = new S3Client({
  region: env.S3_BENCH_REGION,
  endpoint: env.AWS_ENDPOINT_URL,
  forcePathStyle: true,
  credentials: { accessKeyId: env.AWS_ACCESS_KEY_ID, secretAccessKey: env.AWS_SECRET_ACCESS_KEY },
});
const t0 = performance.now();
const out = await client.send(new SelectObjectContentCommand({
  Bucket: env.S3_BENCH_BUCKET,
  Key: env.S3_BENCH_KEY,
  Expression: "SELECT * FROM S3Object",
  ExpressionType: "SQL",
  InputSerialization: { CSV: { FileHeaderInfo: "USE", FieldDelimiter: ",", RecordDelimiter: "\n" } },
  OutputSerialization: { CSV: {} },
}));
let bytes = 0;
let ended = false;
for await (const event of out.Payload) {
  if (event.Records) bytes += event.Records.Payload.length;
  if (event.End) ended = true;
}
if (!ended) throw new Error("the stream ended before its End event");
console.log(JSON.stringify({ seconds: (performance.now() - t0) / 1000, records_bytes: bytes }));
