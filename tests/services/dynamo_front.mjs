// DynamoDB for the database client tests: npm dynalite (in memory) behind a front of ours.
//   node dynamo_front.mjs [PAGE]
// prints "FRONT_PORT DYNALITE_PORT" once both listen on 127.0.0.1.
//
// The front checks the SigV4 signature of every DynamoDB request against the fixture keys below
// and answers 403 InvalidSignatureException when it does not match. dynalite has no PartiQL, so
// the front answers ExecuteStatement of `SELECT * FROM "t"` itself by paging a dynalite scan,
// PAGE items a page (60 by default); every other request goes on to dynalite unchanged.
// It also plays the credential endpoints the client may use: the instance metadata service
// (IMDSv2 under /latest/) and a container credential endpoint at /container-credentials, each
// handing out its own temporary keys.
// GET /log answers the DynamoDB operations received so far, one "Target statement" per line.
import crypto from 'node:crypto';
import http from 'node:http';
import dynalite from 'dynalite';

const PAGE = Number(process.argv[2] || 60);
const REGION = 'us-east-1';
const KEYS = {
  AKIDVELMORAFIXTURE: { secret: 'velmora/fixture+secret', token: '' },
  ASIAVELMORAIMDS: { secret: 'imds/fixture+secret', token: 'imds-session-token' },
  ASIAVELMORATASK: { secret: 'task/fixture+secret', token: 'task-session-token' },
};
const IMDS_TOKEN = 'imds-api-token';
const CONTAINER_AUTH = 'container-auth-token';
const ROLE = 'velmora-fixture-role';

const log = [];

function sha256(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}
function hmac(key, data) {
  return crypto.createHmac('sha256', key).update(data).digest();
}

// Recomputes the signature from what arrived; null when it matches, else the reason.
function checkSignature(req, body) {
  const auth = req.headers.authorization || '';
  const m =
    /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(
      auth,
    );
  if (!m) return 'malformed Authorization header';
  const [, akid, date, region, service, signedList, signature] = m;
  const key = KEYS[akid];
  if (!key) return 'unknown access key ' + akid;
  if (region !== REGION || service !== 'dynamodb') return 'wrong scope ' + region + '/' + service;
  if ((req.headers['x-amz-security-token'] || '') !== key.token) return 'wrong session token';
  const stamp = req.headers['x-amz-date'] || '';
  if (!stamp.startsWith(date)) return 'date outside the scope';
  const signed = signedList.split(';');
  for (const required of ['host', 'x-amz-date', 'x-amz-target']) {
    if (!signed.includes(required)) return required + ' is not signed';
  }
  const headers = signed
    .map(
      (h) =>
        h +
        ':' +
        String(req.headers[h] ?? '')
          .trim()
          .replace(/\s+/g, ' ') +
        '\n',
    )
    .join('');
  const [path] = req.url.split('?');
  const canonical = ['POST', path, '', headers, signedList, sha256(body)].join('\n');
  const scope = `${date}/${region}/${service}/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', stamp, scope, sha256(canonical)].join('\n');
  let k = hmac('AWS4' + key.secret, date);
  k = hmac(k, region);
  k = hmac(k, service);
  k = hmac(k, 'aws4_request');
  const want = crypto.createHmac('sha256', k).update(toSign).digest('hex');
  return want === signature ? null : 'signature mismatch';
}

function send(res, status, obj, type = 'application/x-amz-json-1.0') {
  const text = typeof obj === 'string' ? obj : JSON.stringify(obj);
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function forward(port, req, body) {
  return new Promise((resolve, reject) => {
    const headers = {
      ...req.headers,
      host: '127.0.0.1:' + port,
      'content-length': Buffer.byteLength(body),
    };
    const out = http.request(
      { host: '127.0.0.1', port, method: req.method, path: req.url, headers },
      (r) => {
        const chunks = [];
        r.on('data', (c) => chunks.push(c));
        r.on('end', () =>
          resolve({ status: r.statusCode, headers: r.headers, body: Buffer.concat(chunks) }),
        );
      },
    );
    out.on('error', reject);
    out.end(body);
  });
}

function metadata(req, res) {
  if (req.url === '/latest/api/token') {
    if (req.method !== 'PUT' || !req.headers['x-aws-ec2-metadata-token-ttl-seconds']) {
      return send(res, 400, 'token requests are PUT with a TTL', 'text/plain');
    }
    return send(res, 200, IMDS_TOKEN, 'text/plain');
  }
  if (req.headers['x-aws-ec2-metadata-token'] !== IMDS_TOKEN) {
    return send(res, 401, 'IMDSv2 token missing', 'text/plain');
  }
  const base = '/latest/meta-data/iam/security-credentials/';
  if (req.url === base) return send(res, 200, ROLE + '\n', 'text/plain');
  if (req.url === base + ROLE) {
    return send(res, 200, credentials('ASIAVELMORAIMDS'), 'application/json');
  }
  return send(res, 404, 'not found', 'text/plain');
}

function credentials(akid) {
  return {
    Code: 'Success',
    AccessKeyId: akid,
    SecretAccessKey: KEYS[akid].secret,
    Token: KEYS[akid].token,
    Expiration: new Date(Date.now() + 6 * 3600 * 1000).toISOString(),
  };
}

const engine = dynalite({ createTableMs: 0, deleteTableMs: 0, updateTableMs: 0 });
engine.listen(0, '127.0.0.1', () => {
  const enginePort = engine.address().port;
  const front = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      try {
        if (req.url.startsWith('/latest/')) return metadata(req, res);
        if (req.url === '/container-credentials') {
          if (req.headers.authorization !== CONTAINER_AUTH)
            return send(res, 401, 'no', 'text/plain');
          return send(res, 200, credentials('ASIAVELMORATASK'), 'application/json');
        }
        if (req.url === '/log' && req.method === 'GET')
          return send(res, 200, log.join('\n'), 'text/plain');
        const why = checkSignature(req, body);
        if (why) {
          return send(res, 403, {
            __type: 'com.amazon.coral.service#InvalidSignatureException',
            message:
              'The request signature we calculated does not match the signature you provided: ' +
              why,
          });
        }
        const target = String(req.headers['x-amz-target'] || '');
        const input = body.length ? JSON.parse(body.toString('utf8')) : {};
        log.push(target + (input.Statement ? ' ' + input.Statement : ''));
        const select = /^SELECT \* FROM "([^"]+)"$/.exec(input.Statement || '');
        if (target.endsWith('.ExecuteStatement') && select) {
          const scan = { TableName: select[1], Limit: PAGE };
          if (input.NextToken)
            scan.ExclusiveStartKey = JSON.parse(
              Buffer.from(input.NextToken, 'base64').toString('utf8'),
            );
          const r = await forward(
            enginePort,
            {
              ...req,
              url: '/',
              headers: { ...req.headers, 'x-amz-target': 'DynamoDB_20120810.Scan' },
            },
            JSON.stringify(scan),
          );
          if (r.status !== 200) return send(res, r.status, r.body.toString('utf8'));
          const page = JSON.parse(r.body.toString('utf8'));
          const answer = { Items: page.Items || [] };
          if (page.LastEvaluatedKey)
            answer.NextToken = Buffer.from(JSON.stringify(page.LastEvaluatedKey)).toString(
              'base64',
            );
          return send(res, 200, answer);
        }
        const r = await forward(enginePort, req, body);
        res.writeHead(r.status, {
          'Content-Type': r.headers['content-type'] || 'application/x-amz-json-1.0',
        });
        res.end(r.body);
      } catch (err) {
        send(res, 500, {
          __type: 'com.amazonaws.dynamodb.v20120810#InternalServerError',
          message: String(err),
        });
      }
    });
  });
  front.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${front.address().port} ${enginePort}\n`);
  });
});
