'use strict';
// The model-provider simulator read by the official OpenAI and Anthropic SDKs: a streamed
// answer with text and a tool call comes out of each SDK the same, whatever the chunk
// boundaries and line ends; each fault is the error the SDK reports; Gemini's stream and the
// request log are read directly.
const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const http = require('http');
const path = require('path');
const { spawn } = require('child_process');
const OpenAI = require('openai');
const Anthropic = require('@anthropic-ai/sdk');

function adminCall(port, method, target, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target,
      headers: { 'content-type': 'application/json' } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(text ? JSON.parse(text) : null));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

const TEXT = 'The cluster has three pods; let me list them.';
const TOOL = { name: 'list_resources', arguments: { kind: 'Pod', namespace: 'default', limit: 50,
  labels: { app: 'web, "quoted"' } } };

describe('model-provider simulator', { timeout: 60000 }, () => {
  let child;
  let sim;
  const queue = (answers) => adminCall(sim.adminPort, 'POST', '/answers', answers);
  const requests = async () => (await adminCall(sim.adminPort, 'GET', '/requests')).items;

  before(async () => {
    child = spawn(process.execPath, [path.join(__dirname, '..', 'providers.js')],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    sim = await new Promise((resolve) => {
      let buf = '';
      child.stdout.on('data', (d) => {
        buf += d;
        const i = buf.indexOf('\n');
        if (i >= 0) resolve(JSON.parse(buf.slice(0, i)));
      });
    });
  });
  after(async () => {
    const exited = new Promise((r) => child.on('exit', r));
    child.stdin.end();
    assert.equal(await exited, 0);
  });
  beforeEach(() => adminCall(sim.adminPort, 'POST', '/reset'));

  const openai = (baseURL = `${sim.url}/v1`) => new OpenAI({ apiKey: 'sk-test-openai', baseURL, maxRetries: 0 });
  const anthropic = () => new Anthropic({ apiKey: 'sk-ant-test', baseURL: sim.url, maxRetries: 0 });
  const tools = [{ name: TOOL.name, description: 'Lists resources', inputSchema: { type: 'object' } }];

  async function viaOpenAI(client = openai(), options = {}) {
    const stream = client.chat.completions.stream({ model: 'gpt-test', stream: true,
      messages: [{ role: 'user', content: 'list pods' }],
      tools: tools.map((t) => ({ type: 'function', function: { name: t.name, description: t.description, parameters: t.inputSchema } })),
      ...options });
    const deltas = [];
    stream.on('content', (delta) => deltas.push(delta));
    const done = await stream.finalChatCompletion();
    const message = done.choices[0].message;
    return { deltas, text: message.content, finish: done.choices[0].finish_reason, usage: done.usage,
      calls: (message.tool_calls || []).map((c) => ({ id: c.id, name: c.function.name, input: JSON.parse(c.function.arguments) })) };
  }

  async function viaAnthropic(client = anthropic()) {
    const stream = client.messages.stream({ model: 'claude-test', max_tokens: 4096,
      messages: [{ role: 'user', content: 'list pods' }],
      tools: tools.map((t) => ({ name: t.name, description: t.description, input_schema: t.inputSchema })) });
    const deltas = [];
    stream.on('text', (delta) => deltas.push(delta));
    const done = await stream.finalMessage();
    return { deltas, text: done.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
      thinking: done.content.filter((b) => b.type === 'thinking').map((b) => b.thinking).join(''),
      finish: done.stop_reason, usage: done.usage,
      calls: done.content.filter((b) => b.type === 'tool_use').map((b) => ({ id: b.id, name: b.name, input: b.input })) };
  }

  const deliveries = [
    { name: 'one event a write' },
    { name: 'three-byte pieces', chunkBytes: 3 },
    { name: 'CRLF line ends', crlf: true },
    { name: 'CRLF in seven-byte pieces', crlf: true, chunkBytes: 7 },
  ];
  for (const delivery of deliveries) {
    test(`both SDKs read the same text and tool call: ${delivery.name}`, async () => {
      const { name, ...faults } = delivery;
      const answer = { text: TEXT, toolCalls: [TOOL], usage: { input: 42, output: 17 }, ...faults };
      await queue([answer, answer]);
      const a = await viaOpenAI(openai(), { stream_options: { include_usage: true } });
      const b = await viaAnthropic();
      for (const got of [a, b]) {
        assert.equal(got.text, TEXT);
        assert.equal(got.deltas.join(''), TEXT);
        assert.ok(got.deltas.length > 3, 'the text arrives in several deltas');
        assert.deepEqual(got.calls.map(({ name: n, input }) => ({ name: n, arguments: input })), [TOOL]);
      }
      assert.equal(a.finish, 'tool_calls');
      assert.equal(b.finish, 'tool_use');
      assert.deepEqual([a.usage.prompt_tokens, a.usage.completion_tokens], [42, 17]);
      assert.deepEqual([b.usage.input_tokens, b.usage.output_tokens], [42, 17]);
    });
  }

  test('several tool calls, given ids, a thinking block and a text-only answer', async () => {
    const calls = [{ id: 'call-1', name: 'get_resource', arguments: { kind: 'Pod', name: 'a' } },
      { id: 'call-2', name: 'list_events', arguments: {} }];
    await queue([{ toolCalls: calls }, { toolCalls: calls, thinking: 'Two reads first.' },
      { text: 'Done.' }, { text: 'Done.' }]);
    const a = await viaOpenAI();
    const b = await viaAnthropic();
    for (const got of [a, b]) {
      assert.deepEqual(got.calls, calls.map((c) => ({ id: c.id, name: c.name, input: c.arguments })));
    }
    assert.equal(a.text, null);
    assert.equal(b.thinking, 'Two reads first.');
    const c = await viaOpenAI();
    const d = await viaAnthropic();
    assert.deepEqual([c.text, c.finish, c.calls], ['Done.', 'stop', []]);
    assert.deepEqual([d.text, d.finish, d.calls], ['Done.', 'end_turn', []]);
  });

  test('requests are recorded with their headers and bodies; a base address keeps its prefix', async () => {
    await queue([{ text: 'one' }, { text: 'two' }, { text: 'three' }]);
    await viaOpenAI();
    await viaAnthropic();
    await viaOpenAI(openai(`${sim.url}/compat/v1///`));
    const [o, an, compat] = await requests();
    assert.deepEqual([o.path, o.format, o.model], ['/v1/chat/completions', 'openai', 'gpt-test']);
    assert.equal(o.headers.authorization, 'Bearer sk-test-openai');
    assert.equal(o.body.stream, true);
    assert.deepEqual(o.body.messages, [{ role: 'user', content: 'list pods' }]);
    assert.deepEqual([an.path, an.format], ['/v1/messages', 'anthropic']);
    // This SDK sends its key as a bearer token; x-api-key is taken as well (see the key test).
    assert.equal(an.headers.authorization, 'Bearer sk-ant-test');
    assert.match(an.headers['anthropic-version'], /^\d{4}-\d{2}-\d{2}$/);
    assert.equal(an.body.tools[0].name, TOOL.name);
    assert.equal(compat.format, 'openai');
    assert.match(compat.path, /^\/compat\/v1\/+chat\/completions$/);
  });

  test('answers for a model wait for a request naming it', async () => {
    await queue([{ model: 'claude-test', text: 'for claude' }, { text: 'for anyone' }]);
    assert.equal((await viaOpenAI()).text, 'for anyone');
    assert.equal((await viaAnthropic()).text, 'for claude');
  });

  const statusFaults = [
    { status: 401, message: 'Incorrect API key provided.', openai: OpenAI.AuthenticationError, anthropic: Anthropic.AuthenticationError },
    { status: 429, message: 'Rate limit reached.', retryAfter: 7, openai: OpenAI.RateLimitError, anthropic: Anthropic.RateLimitError },
    { status: 500, message: 'The server had an error.', openai: OpenAI.InternalServerError, anthropic: Anthropic.InternalServerError },
  ];
  for (const fault of statusFaults) {
    test(`status ${fault.status} is the SDKs' error with its message and headers`, async () => {
      const answer = { status: fault.status, message: fault.message, retryAfter: fault.retryAfter };
      await queue([answer, answer]);
      for (const [read, kind] of [[() => viaOpenAI(), fault.openai], [() => viaAnthropic(), fault.anthropic]]) {
        await assert.rejects(read(), (err) => {
          assert.ok(err instanceof kind, `${err.constructor.name} is ${kind.name}`);
          assert.equal(err.status, fault.status);
          assert.ok(err.message.includes(fault.message), err.message);
          assert.equal(err.headers.get('retry-after'), fault.retryAfter === undefined ? null : String(fault.retryAfter));
          return true;
        });
      }
      const [o, an] = await requests();
      assert.equal(o.format, 'openai');
      assert.equal(an.format, 'anthropic');
    });
  }

  test('a required key refuses the others with 401 in each format', async () => {
    await adminCall(sim.adminPort, 'PUT', '/keys', { keys: ['sk-right'] });
    await queue([{ text: 'let in' }]);
    await assert.rejects(viaOpenAI(), OpenAI.AuthenticationError);
    await assert.rejects(viaAnthropic(), Anthropic.AuthenticationError);
    const right = new OpenAI({ apiKey: 'sk-right', baseURL: `${sim.url}/v1`, maxRetries: 0 });
    assert.equal((await viaOpenAI(right)).text, 'let in');
    const byHeader = (key) => fetch(`${sim.url}/v1/messages`, { method: 'POST',
      headers: { 'x-api-key': key, 'anthropic-version': '2023-06-01', 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'm', max_tokens: 1, stream: true, messages: [] }) });
    const refused = await byHeader('sk-wrong');
    assert.equal(refused.status, 401);
    assert.equal((await refused.json()).error.type, 'authentication_error');
    await queue([{ text: 'by header' }]);
    const taken = await byHeader('sk-right');
    assert.equal(taken.status, 200);
    assert.match(await taken.text(), /event: message_stop/);
    const recorded = (await requests()).at(-1);
    assert.deepEqual(recorded.rawHeaders.filter((h, i) => i % 2 === 0 && /^(x-api-key|anthropic-version)$/.test(h)),
      ['x-api-key', 'anthropic-version'], 'header order is recorded');
  });

  test('an error event inside the stream is the error the SDKs report', async () => {
    await queue([{ text: 'partial', streamError: 'Overloaded mid-answer' },
      { text: 'partial', streamError: 'Overloaded mid-answer' }]);
    await assert.rejects(viaOpenAI(), (err) => err.message.includes('Overloaded mid-answer'));
    await assert.rejects(viaAnthropic(), (err) => err.message.includes('Overloaded mid-answer'));
  });

  test('a stream cut in the middle of an event fails in both SDKs', async () => {
    await queue([{ text: TEXT, toolCalls: [TOOL], cutAfter: 4 }, { text: TEXT, toolCalls: [TOOL], cutAfter: 4 }]);
    await assert.rejects(viaOpenAI(), Error);
    await assert.rejects(viaAnthropic(), Error);
  });

  test('a stalled stream keeps what came and ends only when the reader aborts', async () => {
    await queue([{ text: TEXT, stallAfter: 2 }, { text: TEXT, stallAfter: 4 }]);
    for (const [start, abortError] of [
      [(signal, onText) => openai().chat.completions.stream({ model: 'm', stream: true, messages: [] }, { signal }).on('content', onText).finalChatCompletion(), OpenAI.APIUserAbortError],
      [(signal, onText) => anthropic().messages.stream({ model: 'm', max_tokens: 10, messages: [] }, { signal }).on('text', onText).finalMessage(), Anthropic.APIUserAbortError],
    ]) {
      const controller = new AbortController();
      const seen = [];
      const reading = start(controller.signal, (t) => { seen.push(t); controller.abort(); });
      await assert.rejects(reading, abortError);
      assert.deepEqual(seen, ['The ']);
    }
  });

  test('Gemini streams text and functionCall parts with CRLF line ends', async () => {
    await queue({ text: 'Listing pods.', toolCalls: [TOOL, { name: 'list_events', arguments: {} }], usage: { input: 3, output: 4 } });
    const res = await fetch(`${sim.url}/v1beta/models/gemini-test:streamGenerateContent?alt=sse`, {
      method: 'POST', headers: { 'content-type': 'application/json', 'x-goog-api-key': 'g-key' },
      body: JSON.stringify({ contents: [{ role: 'user', parts: [{ text: 'list pods' }] }] }) });
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^text\/event-stream/);
    const body = await res.text();
    assert.ok(body.includes('\r\n\r\n'));
    const docs = body.split('\r\n\r\n').filter(Boolean).map((e) => JSON.parse(e.replace(/^data: /, '')));
    const parts = docs.flatMap((d) => d.candidates[0].content.parts);
    assert.equal(parts.filter((p) => p.text).map((p) => p.text).join(''), 'Listing pods.');
    assert.deepEqual(parts.filter((p) => p.functionCall).map((p) => p.functionCall),
      [{ name: TOOL.name, args: TOOL.arguments }, { name: 'list_events', args: {} }]);
    assert.equal(docs.at(-1).candidates[0].finishReason, 'STOP');
    assert.equal(docs.at(-1).usageMetadata.totalTokenCount, 7);
    const [recorded] = await requests();
    assert.deepEqual([recorded.format, recorded.model, recorded.query.alt], ['gemini', 'gemini-test', 'sse']);
    assert.equal(recorded.headers['x-goog-api-key'], 'g-key');
  });

  test('Gemini thought parts and thought signatures', async () => {
    await queue({ thinking: 'Pods first.', text: 'Two words', toolCalls: [TOOL], signatures: true, crlf: false });
    const res = await fetch(`${sim.url}/v1beta/models/g:streamGenerateContent?alt=sse`, { method: 'POST', body: '{}' });
    const body = await res.text();
    assert.ok(!body.includes('\r'));
    const parts = body.split('\n\n').filter(Boolean)
      .flatMap((e) => JSON.parse(e.slice('data: '.length)).candidates[0].content.parts);
    assert.deepEqual(parts[0], { text: 'Pods first.', thought: true });
    assert.equal(parts[1].text, 'Two ');
    assert.ok(parts[1].thoughtSignature);
    assert.deepEqual(parts[2], { text: 'words' });
    assert.ok(parts[3].functionCall && parts[3].thoughtSignature);
  });

  test('an answer that never comes ends when the SDK times out', async () => {
    await queue({ hang: true, text: 'never' });
    const client = new OpenAI({ apiKey: 'k', baseURL: `${sim.url}/v1`, maxRetries: 0, timeout: 200 });
    await assert.rejects(client.chat.completions.create({ model: 'm', stream: true, messages: [] }),
      OpenAI.APIConnectionTimeoutError);
  });

  test('Gemini error bodies, plain and in an array', async () => {
    await queue([{ status: 429, message: 'Quota exceeded.', retryAfter: 3 },
      { status: 400, message: 'Bad schema.', errorArray: true }]);
    const call = () => fetch(`${sim.url}/v1beta/models/g:streamGenerateContent?alt=sse`,
      { method: 'POST', body: '{}' });
    const first = await call();
    assert.equal(first.status, 429);
    assert.equal(first.headers.get('retry-after'), '3');
    assert.deepEqual(await first.json(), { error: { code: 429, message: 'Quota exceeded.', status: 'RESOURCE_EXHAUSTED' } });
    const second = await call();
    assert.equal(second.status, 400);
    assert.equal((await second.json())[0].error.message, 'Bad schema.');
  });

  test('model lists in each provider format', async () => {
    await adminCall(sim.adminPort, 'PUT', '/models', { models: ['m-1', 'm-2'] });
    const ids = (await openai().models.list()).data.map((m) => m.id);
    assert.deepEqual(ids, ['m-1', 'm-2']);
    const anthropicIds = [];
    for await (const m of anthropic().models.list()) anthropicIds.push(m.id);
    assert.deepEqual(anthropicIds, ['m-1', 'm-2']);
    const gemini = await (await fetch(`${sim.url}/v1beta/models?pageSize=200`)).json();
    assert.deepEqual(gemini.models.map((m) => m.name), ['models/m-1', 'models/m-2']);
  });

  test('no queued answer, an unknown path and a non-streamed request are errors', async () => {
    await assert.rejects(viaOpenAI(), (err) => err.status === 503);
    await assert.rejects(viaAnthropic(), (err) => err.status === 503 && err instanceof Anthropic.APIError);
    const unknown = await fetch(`${sim.url}/v2/other`, { method: 'POST' });
    assert.equal(unknown.status, 404);
    await queue({ text: 'kept' });
    await assert.rejects(openai().chat.completions.create({ model: 'm', messages: [] }), (err) => err.status === 400);
    assert.equal((await adminCall(sim.adminPort, 'GET', '/answers')).items.length, 1);
  });
});
