// The reference side of the differential credentials test: the official
// provider chain resolves credentials from this process's environment, then
// signs one S3 Select request to the loopback fake, which records the
// identity it saw. Prints one JSON line: {"ok": true} or {"ok": false, "error": ...}.
import { fromNodeProviderChain } from "@aws-sdk/credential-providers";
import { SignatureV4 } from "@smithy/signature-v4";
import { Hash } from "@smithy/hash-node";

const [endpoint, region, bucket, key] = process.argv.slice(2);
const body =
  '<SelectObjectContentRequest xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
  "<Expression>SELECT * FROM S3Object</Expression><ExpressionType>SQL</ExpressionType>" +
  "<InputSerialization><CSV><FileHeaderInfo>USE</FileHeaderInfo></CSV></InputSerialization>" +
  "<OutputSerialization><CSV/></OutputSerialization></SelectObjectContentRequest>";

try {
  const provider = fromNodeProviderChain();
  const credentials = await provider({ callerClientConfig: { region: async () => region } });
  const url = new URL(`${endpoint}/${bucket}/${key}`);
  const signer = new SignatureV4({
    credentials, region, service: "s3", sha256: Hash.bind(null, "sha256"), uriEscapePath: false,
  });
  const payloadHash = new Hash("sha256");
  payloadHash.update(body);
  const hex = Buffer.from(await payloadHash.digest()).toString("hex");
  const signed = await signer.sign({
    method: "POST", protocol: url.protocol, hostname: url.hostname, port: Number(url.port),
    path: url.pathname, query: { select: "", "select-type": "2" },
    headers: { host: url.host, "x-amz-content-sha256": hex, "content-type": "application/xml" }, body,
  });
  const res = await fetch(`${url.origin}${url.pathname}?select&select-type=2`,
                          { method: "POST", headers: signed.headers, body });
  await res.arrayBuffer();
  console.log(JSON.stringify({ ok: res.status === 200, status: res.status }));
} catch (e) {
  console.log(JSON.stringify({ ok: false, error: `${e.name}: ${e.message}`.slice(0, 300) }));
}
