'use strict';
// The model-provider simulator: the streaming HTTP APIs of the chat-completions providers
// (OpenAI, xAI and any OpenAI-compatible base address), Anthropic Messages and Google Gemini,
// answering from a queue of scripted answers, recording every request it receives, and
// injecting faults (error statuses in each provider's own error format, cut and stalled
// streams, events split across arbitrary chunk boundaries, CRLF line ends).
//
// A scripted answer (POST /answers on the admin port, one object or an array) is:
//   text         a text, streamed word by word, or an array of the deltas to stream
//   thinking     a thinking text (Anthropic thinking block, Gemini thought part)
//   signatures   Gemini: the first text part and every functionCall part carry a
//                thoughtSignature, as thinking models send them
//   toolCalls    [{id?, name, arguments}]: arguments an object, or a text sent as it stands
//                (for broken arguments); streamed in fragments of `argumentChunk` characters
//   usage        {input, output} token counts
//   model        answers only a request for this model (else any request)
//   status       an error status instead of a stream (401, 429, 500...), with `message`,
//                `retryAfter` (seconds, as the retry-after header), `errorArray` (the error
//                body wrapped in an array, as Gemini sends some) or `errorBody` (a literal body)
//   streamError  an error event with this message after the answer's events
//   raw          a literal stream body instead of the built events
//   cutAfter     sends this many events and half of the next one, then drops the connection
//   stallAfter   sends this many events, then nothing more (the connection stays open)
//   chunkBytes   writes the stream in pieces of this many bytes instead of one event a write
//   crlf         line ends "\r\n" (Gemini's default) or "\n" (the others' default)
//   delayMs      waits before the answer's head
//   hang         never answers (no head, the connection stays open)
//   pieceDelayMs waits between written pieces (default: one turn of the event loop)
// With no answer queued a request gets a 503 in its provider's format.
const http = require('http');
const https = require('https');
const crypto = require('crypto');

const MAX_BODY_BYTES = 16 * 1024 * 1024;

const STATUS_TYPES = {
  400: { openai: 'invalid_request_error', anthropic: 'invalid_request_error', gemini: 'INVALID_ARGUMENT' },
  401: { openai: 'invalid_request_error', anthropic: 'authentication_error', gemini: 'UNAUTHENTICATED' },
  403: { openai: 'invalid_request_error', anthropic: 'permission_error', gemini: 'PERMISSION_DENIED' },
  404: { openai: 'invalid_request_error', anthropic: 'not_found_error', gemini: 'NOT_FOUND' },
  429: { openai: 'rate_limit_exceeded', anthropic: 'rate_limit_error', gemini: 'RESOURCE_EXHAUSTED' },
  500: { openai: 'server_error', anthropic: 'api_error', gemini: 'INTERNAL' },
  503: { openai: 'server_error', anthropic: 'overloaded_error', gemini: 'UNAVAILABLE' },
};

function statusType(status, format) {
  const known = STATUS_TYPES[status] || STATUS_TYPES[status >= 500 ? 500 : 400];
  return known[format];
}

// The error body each provider sends with an error status or in an error event.
function errorDocument(format, status, message, options = {}) {
  let doc;
  if (format === 'anthropic') doc = { type: 'error', error: { type: statusType(status, format), message } };
  else if (format === 'gemini') doc = { error: { code: status, message, status: statusType(status, format) } };
  else doc = { error: { message, type: statusType(status, format), param: null, code: null } };
  return options.errorArray ? [doc] : doc;
}

function words(text) {
  if (Array.isArray(text)) return text;
  if (!text) return [];
  return text.match(/\S+\s*|\s+/g);
}

function fragments(text, size) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out.length ? out : [''];
}

function argumentText(call) {
  return typeof call.arguments === 'string' ? call.arguments : JSON.stringify(call.arguments ?? {});
}

function sseEvent(data, eventName) {
  const lines = [];
  if (eventName) lines.push(`event: ${eventName}`);
  lines.push(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}`);
  return lines.join('\n') + '\n\n';
}

function usageOf(answer) {
  return { input: answer.usage?.input ?? 10, output: answer.usage?.output ?? 5 };
}

// --- chat completions (OpenAI, xAI, OpenAI-compatible) --------------------------------------

function chatEvents(answer, request, ids) {
  const id = `chatcmpl-${ids.next()}`;
  const created = Math.floor(Date.now() / 1000);
  const model = request.model || 'model';
  const includeUsage = !!request.stream_options?.include_usage;
  const chunk = (delta, finishReason = null) => {
    const c = { id, object: 'chat.completion.chunk', created, model, system_fingerprint: null,
      choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }] };
    if (includeUsage) c.usage = null;
    return sseEvent(c);
  };
  const events = [chunk({ role: 'assistant', content: '', refusal: null })];
  for (const piece of words(answer.text)) events.push(chunk({ content: piece }));
  (answer.toolCalls || []).forEach((call, index) => {
    const callId = call.id || `call_${ids.next()}`;
    events.push(chunk({ tool_calls: [{ index, id: callId, type: 'function',
      function: { name: call.name, arguments: '' } }] }));
    for (const part of fragments(argumentText(call), answer.argumentChunk || 8))
      events.push(chunk({ tool_calls: [{ index, function: { arguments: part } }] }));
  });
  if (answer.streamError)
    events.push(sseEvent(errorDocument('openai', 500, answer.streamError)));
  events.push(chunk({}, answer.toolCalls?.length ? 'tool_calls' : 'stop'));
  if (includeUsage) {
    const u = usageOf(answer);
    events.push(sseEvent({ id, object: 'chat.completion.chunk', created, model,
      system_fingerprint: null, choices: [],
      usage: { prompt_tokens: u.input, completion_tokens: u.output, total_tokens: u.input + u.output } }));
  }
  events.push(sseEvent('[DONE]'));
  return events;
}

// --- Anthropic Messages --------------------------------------------------------------------

function anthropicEvents(answer, request, ids) {
  const u = usageOf(answer);
  const events = [sseEvent({ type: 'message_start', message: { id: `msg_${ids.next()}`,
    type: 'message', role: 'assistant', content: [], model: request.model || 'model',
    stop_reason: null, stop_sequence: null,
    usage: { input_tokens: u.input, output_tokens: 1 } } }, 'message_start')];
  let index = 0;
  const block = (start, deltas) => {
    events.push(sseEvent({ type: 'content_block_start', index, content_block: start }, 'content_block_start'));
    for (const delta of deltas)
      events.push(sseEvent({ type: 'content_block_delta', index, delta }, 'content_block_delta'));
    events.push(sseEvent({ type: 'content_block_stop', index }, 'content_block_stop'));
    index++;
  };
  if (answer.thinking) {
    block({ type: 'thinking', thinking: '', signature: '' }, [
      ...words(answer.thinking).map((thinking) => ({ type: 'thinking_delta', thinking })),
      { type: 'signature_delta', signature: `sig-${ids.next()}` }]);
  }
  events.push(sseEvent({ type: 'ping' }, 'ping'));
  if (answer.text !== undefined && answer.text !== null)
    block({ type: 'text', text: '' }, words(answer.text).map((text) => ({ type: 'text_delta', text })));
  for (const call of answer.toolCalls || []) {
    block({ type: 'tool_use', id: call.id || `toolu_${ids.next()}`, name: call.name, input: {} },
      [{ type: 'input_json_delta', partial_json: '' },
        ...fragments(argumentText(call), answer.argumentChunk || 8)
          .map((partial) => ({ type: 'input_json_delta', partial_json: partial }))]);
  }
  if (answer.streamError)
    events.push(sseEvent(errorDocument('anthropic', 500, answer.streamError), 'error'));
  events.push(sseEvent({ type: 'message_delta',
    delta: { stop_reason: answer.toolCalls?.length ? 'tool_use' : 'end_turn', stop_sequence: null },
    usage: { output_tokens: u.output } }, 'message_delta'));
  events.push(sseEvent({ type: 'message_stop' }, 'message_stop'));
  return events;
}

// --- Google Gemini ---------------------------------------------------------------------------

function geminiEvents(answer, request, ids, model) {
  const u = usageOf(answer);
  const chunk = (parts, finish) => {
    const candidate = { content: { parts, role: 'model' }, index: 0 };
    if (finish) candidate.finishReason = 'STOP';
    const doc = { candidates: [candidate], modelVersion: model, responseId: `resp-${ids.next()}` };
    if (finish) {
      doc.usageMetadata = { promptTokenCount: u.input, candidatesTokenCount: u.output,
        totalTokenCount: u.input + u.output };
    }
    return sseEvent(doc);
  };
  const signature = () => (answer.signatures ? { thoughtSignature: `sig-${ids.next()}` } : {});
  const parts = [];
  if (answer.thinking) parts.push([{ text: answer.thinking, thought: true }]);
  words(answer.text).forEach((piece, i) => parts.push([{ text: piece, ...(i === 0 ? signature() : {}) }]));
  const calls = (answer.toolCalls || []).map((call) => {
    let args = call.arguments ?? {};
    if (typeof args === 'string') {
      try { args = JSON.parse(args); } catch { /* a broken text stays a text */ }
    }
    return { functionCall: { name: call.name, args }, ...signature() };
  });
  if (calls.length) parts.push(calls);
  if (!parts.length) parts.push([{ text: '' }]);
  const events = parts.map((p, i) => chunk(p, i === parts.length - 1 && !answer.streamError));
  if (answer.streamError) events.push(sseEvent(errorDocument('gemini', 500, answer.streamError)));
  return events;
}

// --- the server ------------------------------------------------------------------------------

const GEMINI_PATH = /^(.*)\/v1beta\/models\/([^/:]+):streamGenerateContent$/;

function route(method, pathname) {
  if (method === 'POST' && pathname.endsWith('/chat/completions'))
    return { format: 'openai', prefix: pathname.slice(0, -'/chat/completions'.length) };
  if (method === 'POST' && pathname.endsWith('/v1/messages'))
    return { format: 'anthropic', prefix: pathname.slice(0, -'/v1/messages'.length) };
  const gemini = method === 'POST' && GEMINI_PATH.exec(pathname);
  if (gemini) return { format: 'gemini', prefix: gemini[1], model: decodeURIComponent(gemini[2]) };
  if (method === 'GET' && pathname.endsWith('/v1beta/models')) return { format: 'gemini', models: true };
  if (method === 'GET' && pathname.endsWith('/models')) return { format: 'openai', models: true };
  return null;
}

function modelList(format, headers, models) {
  if (format === 'gemini') {
    return { models: models.map((id) => ({ name: `models/${id}`, displayName: id,
      supportedGenerationMethods: ['generateContent', 'streamGenerateContent'] })) };
  }
  if (headers['anthropic-version'] !== undefined) {
    return { data: models.map((id) => ({ id, type: 'model', display_name: id,
      created_at: '2025-01-01T00:00:00Z' })), has_more: false,
    first_id: models[0] ?? null, last_id: models[models.length - 1] ?? null };
  }
  return { object: 'list', data: models.map((id) => ({ id, object: 'model', created: 1735689600,
    owned_by: 'system' })) };
}

function presentedKey(format, headers, url) {
  if (headers['x-api-key'] !== undefined) return headers['x-api-key'];
  if (headers['x-goog-api-key'] !== undefined) return headers['x-goog-api-key'];
  if (format === 'gemini' && url.searchParams.has('key')) return url.searchParams.get('key');
  const auth = headers.authorization || '';
  return auth.startsWith('Bearer ') ? auth.slice(7) : null;
}

class ProviderSimulator {
  constructor(options = {}) {
    this.options = options;
    this.answers = [];
    this.requests = [];
    this.keys = null; // null: any key is taken
    this.models = ['model-a', 'model-b'];
    this.open = new Set(); // open connections, ended on stop (stalled answers among them)
    let counter = 0;
    this.ids = { next: () => crypto.randomBytes(6).toString('hex') + String(++counter) };
    this.onShutdown = null;
  }

  async start() {
    const handler = (req, res) => this.serve(req, res);
    this.server = this.options.key
      ? https.createServer({ key: this.options.key, cert: this.options.cert }, handler)
      : http.createServer(handler);
    this.server.on('connection', (socket) => {
      this.open.add(socket);
      socket.on('close', () => this.open.delete(socket));
    });
    this.server.on('clientError', (err, socket) => { if (socket.writable) socket.destroy(); });
    this.adminServer = http.createServer((req, res) => this.admin(req, res));
    await new Promise((r) => this.server.listen(this.options.port || 0, '127.0.0.1', r));
    await new Promise((r) => this.adminServer.listen(this.options.adminPort || 0, '127.0.0.1', r));
    const scheme = this.options.key ? 'https' : 'http';
    this.port = this.server.address().port;
    this.adminPort = this.adminServer.address().port;
    this.url = `${scheme}://127.0.0.1:${this.port}`;
    this.adminUrl = `http://127.0.0.1:${this.adminPort}`;
  }

  async stop() {
    for (const socket of this.open) socket.destroy();
    await Promise.all([this.server, this.adminServer].map((s) => new Promise((r) => {
      if (!s.listening) return r();
      s.close(() => r());
      s.closeAllConnections?.();
    })));
  }

  takeAnswer(model) {
    const at = this.answers.findIndex((a) => a.model === undefined || a.model === model);
    return at < 0 ? null : this.answers.splice(at, 1)[0];
  }

  serve(req, res) {
    const url = new URL(req.url, 'http://providers.test');
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY_BYTES) { req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = text;
      try { body = text ? JSON.parse(text) : null; } catch { /* recorded as text */ }
      const found = route(req.method, url.pathname);
      const entry = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams),
        headers: req.headers, rawHeaders: req.rawHeaders, body, format: found?.format ?? null,
        prefix: found?.prefix ?? null, model: found?.model ?? body?.model ?? null };
      this.requests.push(entry);
      if (!found) return this.sendJson(res, 404, errorDocument('openai', 404, `no route for ${req.method} ${url.pathname}`));
      const key = presentedKey(found.format, req.headers, url);
      if (this.keys && !this.keys.includes(key)) {
        return this.sendJson(res, 401, errorDocument(found.format, 401,
          found.format === 'anthropic' ? 'invalid x-api-key' : 'Incorrect API key provided.'));
      }
      if (found.models) return this.sendJson(res, 200, modelList(found.format, req.headers, this.models));
      if (found.format !== 'gemini' && body?.stream !== true) {
        return this.sendJson(res, 400, errorDocument(found.format, 400, 'only streamed answers are simulated'));
      }
      const answer = this.takeAnswer(entry.model);
      if (!answer) return this.sendJson(res, 503, errorDocument(found.format, 503, 'no scripted answer is queued'));
      if (answer.hang) return undefined;
      const go = () => this.answer(found, answer, body || {}, entry.model, res);
      if (answer.delayMs) setTimeout(go, answer.delayMs);
      else go();
    });
  }

  sendJson(res, status, value, headers = {}) {
    const text = typeof value === 'string' ? value : JSON.stringify(value);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers });
    res.end(text);
  }

  answer(found, answer, request, model, res) {
    const { format } = found;
    if (answer.status) {
      const headers = {};
      if (answer.retryAfter !== undefined) headers['retry-after'] = String(answer.retryAfter);
      if (format === 'openai') headers['x-request-id'] = `req_${this.ids.next()}`;
      if (format === 'anthropic') headers['request-id'] = `req_${this.ids.next()}`;
      const body = answer.errorBody !== undefined ? answer.errorBody
        : errorDocument(format, answer.status, answer.message || `simulated status ${answer.status}`, answer);
      return this.sendJson(res, answer.status, body, headers);
    }
    let events;
    if (answer.raw !== undefined) events = [answer.raw];
    else if (format === 'anthropic') events = anthropicEvents(answer, request, this.ids);
    else if (format === 'gemini') events = geminiEvents(answer, request, this.ids, model);
    else events = chatEvents(answer, request, this.ids);
    const crlf = answer.crlf ?? format === 'gemini';
    if (crlf && answer.raw === undefined) events = events.map((e) => e.replace(/\n/g, '\r\n'));
    res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache' });
    res.flushHeaders();
    this.pump(res, events, answer);
  }

  // Writes the events piece by piece with the answer's faults.
  pump(res, events, answer) {
    let pieces = events;
    let cut = false;
    if (answer.cutAfter !== undefined) {
      const next = events[answer.cutAfter] || '';
      pieces = [...events.slice(0, answer.cutAfter), next.slice(0, Math.max(1, Math.floor(next.length / 2)))];
      cut = true;
    } else if (answer.stallAfter !== undefined) {
      pieces = events.slice(0, answer.stallAfter);
    }
    if (answer.chunkBytes) pieces = fragments(pieces.join(''), answer.chunkBytes);
    const wait = (f) => (answer.pieceDelayMs ? setTimeout(f, answer.pieceDelayMs) : setImmediate(f));
    let i = 0;
    const step = () => {
      if (res.destroyed) return;
      if (i < pieces.length) {
        res.write(pieces[i++]);
        wait(step);
        return;
      }
      if (cut) wait(() => res.socket?.destroy());
      else if (answer.stallAfter === undefined) res.end();
      // A stalled answer stays open until the client goes or the simulator stops.
    };
    step();
  }

  admin(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const reply = (status, value) => this.sendJson(res, status, value ?? {});
      let body = null;
      try {
        body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : null;
      } catch (e) {
        return reply(400, { error: `bad JSON: ${e.message}` });
      }
      const key = `${req.method} ${req.url}`;
      switch (key) {
        case 'POST /answers':
          this.answers.push(...(Array.isArray(body) ? body : [body]));
          return reply(200, { queued: this.answers.length });
        case 'GET /answers': return reply(200, { items: this.answers });
        case 'DELETE /answers': this.answers = []; return reply(200);
        case 'GET /requests': return reply(200, { items: this.requests });
        case 'DELETE /requests': this.requests = []; return reply(200);
        case 'PUT /keys': this.keys = body?.keys ?? null; return reply(200);
        case 'PUT /models': this.models = body?.models ?? []; return reply(200);
        case 'POST /reset':
          this.answers = []; this.requests = []; this.keys = null;
          return reply(200);
        case 'POST /shutdown':
          reply(200);
          if (this.onShutdown) setImmediate(this.onShutdown);
          return undefined;
        default: return reply(404, { error: `unknown admin request ${key}` });
      }
    });
  }
}

module.exports = { ProviderSimulator, errorDocument };
