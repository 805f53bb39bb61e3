'use strict';
// The log-store simulators read through the official Elasticsearch and OpenSearch clients: the
// same searches (bool queries, a date histogram with sub-aggregations, the root identity
// document, field capabilities) and error answers come back as the clients' typed results, so
// the simulators speak the services' own format. Loki's answers are checked over plain HTTP.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { spawn } = require('child_process');
const { Client: ElasticClient, errors: elasticErrors } = require('@elastic/elasticsearch');
const { Client: OpenSearchClient, errors: openSearchErrors } = require('@opensearch-project/opensearch');
const { CertificateAuthority } = require('../lib/certs');

function startStore(options) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, '..', 'logstores.js'), JSON.stringify(options)],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    child.stdout.once('data', (d) => resolve({ child, ...JSON.parse(String(d)) }));
    child.once('error', reject);
  });
}

function admin(store, method, target, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: store.admin, method, path: target,
      headers: { 'content-type': 'application/json' } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(text ? JSON.parse(text) : null));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

const seeded = [
  { time: '2024-05-01T08:00:10Z', fields: { kubernetes: { namespace_name: 'shop', pod_name: 'web-1' }, log: { level: 'warn' } }, line: 'disk warning' },
  { time: '2024-05-01T08:00:20Z', fields: { kubernetes: { namespace_name: 'shop', pod_name: 'web-2' } }, line: 'error: out of disk' },
  { time: '2024-05-01T08:02:00Z', fields: { kubernetes: { namespace_name: 'auth', pod_name: 'api-0' } }, line: 'token refreshed' },
];

const search = {
  size: 10,
  sort: [{ '@timestamp': { order: 'desc' } }],
  track_total_hits: 11,
  query: { bool: { filter: [
    { range: { '@timestamp': { gte: '2024-05-01T08:00:00Z', lte: '2024-05-01T09:00:00Z', format: 'strict_date_optional_time' } } },
    { term: { 'kubernetes.namespace_name': 'shop' } },
  ], must: [], must_not: [{ match_phrase: { message: 'healthz' } }] } },
};

const volume = {
  size: 0,
  query: search.query,
  aggs: { t: { date_histogram: { field: '@timestamp', fixed_interval: '60s', min_doc_count: 1 },
    aggs: { level: { terms: { field: 'log.level', size: 10 } },
      words: { filter: { bool: { must_not: [{ exists: { field: 'log.level' } }] } },
        aggs: { w: { filters: { filters: { error: { query_string: { query: 'error OR fatal', default_field: 'message' } },
          warn: { query_string: { query: 'warn OR warning', default_field: 'message' } } }, other_bucket_key: 'info' } } } } } } },
};

function checkAnswers(name, makeClient, errors, distribution) {
  describe(`${name} through its official client`, () => {
    let store;
    let client;
    before(async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velor-store-'));
      const ca = new CertificateAuthority(dir);
      ca.server();
      store = await startStore({ kind: name === 'Elasticsearch' ? 'elasticsearch' : 'openSearch',
        tls: { key: path.join(dir, 'server.key'), cert: path.join(dir, 'server.crt') } });
      await admin(store, 'POST', '/lines', seeded);
      client = makeClient(`https://127.0.0.1:${store.port}`, ca.ca.cert);
    });
    after(() => { store.child.kill(); });

    test('the root identity document', async () => {
      const info = await client.info();
      const body = info.body || info;
      assert.match(body.version.number, /^\d+\.\d+\.\d+$/);
      assert.equal(body.version.distribution, distribution);
    });

    test('a bool query gives typed hits, newest first, with the total', async () => {
      const answer = await client.search({ index: 'logs-*', body: search, ...(name === 'Elasticsearch' ? {} : {}) });
      const body = answer.body || answer;
      assert.equal(body.hits.total.value, 2);
      assert.equal(body.hits.total.relation, 'eq');
      assert.deepEqual(body.hits.hits.map((h) => h._source.kubernetes.pod_name), ['web-2', 'web-1']);
      assert.equal(body.hits.hits[0]._source['@timestamp'], '2024-05-01T08:00:20.000Z');
    });

    test('a date histogram with level and word buckets', async () => {
      const answer = await client.search({ index: 'logs-*', body: volume });
      const body = answer.body || answer;
      const buckets = body.aggregations.t.buckets;
      assert.equal(buckets.length, 1);
      assert.equal(buckets[0].key, Date.parse('2024-05-01T08:00:00Z'));
      assert.equal(buckets[0].doc_count, 2);
      assert.deepEqual(buckets[0].level.buckets, [{ key: 'warn', doc_count: 1 }]);
      assert.equal(buckets[0].words.doc_count, 1);
      assert.deepEqual(Object.fromEntries(Object.entries(buckets[0].words.w.buckets).map(([k, v]) => [k, v.doc_count])),
        { error: 1, warn: 0, info: 0 });
    });

    test('field capabilities of the known log fields', async () => {
      const answer = await client.fieldCaps({ index: 'logs-*', fields: 'kubernetes.*,@timestamp' });
      const body = answer.body || answer;
      assert.deepEqual(Object.keys(body.fields).sort(), ['@timestamp', 'kubernetes.namespace_name', 'kubernetes.pod_name']);
      assert.equal(body.fields['kubernetes.pod_name'].keyword.type, 'keyword');
    });

    test('error answers become the client\'s response errors', async () => {
      await assert.rejects(client.search({ index: 'logs-*', body: { query: { nonsense: {} } } }), (e) => {
        assert.ok(e instanceof errors.ResponseError);
        assert.equal(e.statusCode || e.meta.statusCode, 400);
        const body = e.body || e.meta.body;
        assert.equal(body.error.root_cause[0].type, 'parsing_exception');
        return true;
      });
      for (const status of [401, 403, 429, 500]) {
        await admin(store, 'POST', '/faults', { path: '/logs-*/_search', status, times: 1 });
        await assert.rejects(client.search({ index: 'logs-*', body: search }), (e) => {
          assert.equal(e.statusCode || e.meta.statusCode, status);
          assert.equal((e.body || e.meta.body).error.root_cause[0].reason, `simulated ${status}`);
          return true;
        });
      }
    });
  });
}

checkAnswers('Elasticsearch',
  (node, ca) => new ElasticClient({ node, tls: { ca }, maxRetries: 0 }),
  elasticErrors, undefined);
checkAnswers('OpenSearch',
  (node, ca) => new OpenSearchClient({ node, ssl: { ca }, maxRetries: 0 }),
  openSearchErrors, 'opensearch');

describe('Loki over HTTP', () => {
  let store;
  before(async () => {
    store = await startStore({ kind: 'loki' });
    await admin(store, 'POST', '/lines', [
      { time: '2024-05-01T08:00:10Z', labels: { namespace: 'shop', pod: 'web-1' }, line: 'a' },
      { time: '2024-05-01T08:00:20Z', labels: { namespace: 'auth', pod: 'api-0' }, line: 'b' },
    ]);
  });
  after(() => { store.child.kill(); });
  const get = (target) => fetch(`http://127.0.0.1:${store.port}${target}`).then(async (r) => ({ status: r.status, text: await r.text() }));

  test('streams, matrix, labels and an error of the query language', async () => {
    const range = 'start=1714550400000000000&end=1714554000000000000';
    const lines = JSON.parse((await get(`/loki/api/v1/query_range?query=${encodeURIComponent('{namespace=~".+"}')}&limit=1&direction=backward&${range}`)).text);
    assert.equal(lines.status, 'success');
    assert.equal(lines.data.resultType, 'streams');
    assert.deepEqual(lines.data.result, [{ stream: { namespace: 'auth', pod: 'api-0' }, values: [['1714550420000000000', 'b']] }]);
    const matrix = JSON.parse((await get(`/loki/api/v1/query_range?query=${encodeURIComponent('sum by (namespace) (count_over_time({pod=~".+"}[1m]))')}&step=60&${range}`)).text);
    assert.equal(matrix.data.resultType, 'matrix');
    assert.equal(matrix.data.result.length, 2);
    assert.deepEqual(JSON.parse((await get('/loki/api/v1/label/namespace/values')).text).data, ['auth', 'shop']);
    const refused = await get(`/loki/api/v1/query_range?query=nonsense&${range}`);
    assert.equal(refused.status, 400);
    assert.match(refused.text, /parse error/);
  });
});
